/*
 * Checks the generated-address commands from three sides: making random addresses, moving them
 * into a contact list, and writing them out as files. The generator tests need no database and can
 * replace the random source with fixed draws. The move and export tests share the MoveGenerated
 * fixture and read their results back with plain SQL or from the written file. The last test turns
 * to contact templates and contact exports, which choose format and folder by other rules.
 */
#include "commands/audience/generated_emails.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>

#include "audience_fixture.hpp"
#include "commands/audience/bulk_contacts.hpp"
#include "commands/audience/contact_exports.hpp"

namespace quillmarsh::test {
namespace {

// The trailing false leaves verification out, which is why the results carry the detail
// "Verification was not requested."
Result<std::vector<models::GeneratedEmail>> generate(std::uint64_t count, const std::string& domain) {
  return commands::generate_random_emails({count, domain, false});
}

TEST(GenerateRandomEmails, CountAndDomainRules) {
  struct Case {
    std::uint64_t count;
    std::string domain;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {0, "example.com", "Generate between 1 and 5,000 email addresses at a time."},
           {5001, "bad", "Generate between 1 and 5,000 email addresses at a time."},
           {1, "nodot", "Enter a valid email domain, such as example.com."},
           {1, "a b.com", "Enter a valid email domain, such as example.com."},
           {1, "a/b.com", "Enter a valid email domain, such as example.com."},
           {1, "a\\b.com", "Enter a valid email domain, such as example.com."},
           {1, "a@b.com", "Enter a valid email domain, such as example.com."},
           {1, "@@@", "Enter a valid email domain, such as example.com."},
       }) {
    EXPECT_EQ(generate(c.count, c.domain).error(), c.error) << c.count << " " << c.domain;
  }
  // Spaces, leading @ signs and capitals are tidied up rather than refused: this input becomes
  // mail.example.org.
  auto one = generate(1, "  @@Mail.Example.ORG ");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_TRUE((*one)[0].email.ends_with("@mail.example.org")) << (*one)[0].email;
  EXPECT_EQ((*one)[0].verification_status, "unverified");
  EXPECT_EQ((*one)[0].verification_detail, "Verification was not requested.");
}

TEST(GenerateRandomEmails, FiveThousandDistinctAddressesOfTheEightForms) {
  auto made = generate(5000, "example.com");
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->size(), 5000u);
  std::set<std::string> distinct;
  // Seven alternatives cover eight forms, because alexadams and aadams both match the plain [a-z]+
  // branch. Numbers run from 1 to 9999 without a leading zero.
  const std::regex form(
      "([a-z]+\\.[a-z]+|[a-z]+|[a-z]+_[a-z]+|[a-z]+\\.[a-z]+[1-9][0-9]{0,3}|[a-z]+[1-9][0-9]{0,3}|"
      "[a-z]+_[1-9][0-9]{0,3}|[a-z]\\.[a-z]+\\.[1-9][0-9]{0,3})@example\\.com");
  for (const auto& e : *made) {
    distinct.insert(e.email);
    EXPECT_TRUE(std::regex_match(e.email, form)) << e.email;
  }
  EXPECT_EQ(distinct.size(), 5000u);
}

TEST(GenerateRandomEmails, FormsFollowTheTopThreeBits) {
  // Given name 0 (alex), surname 0 (adams), number 1, then the form bits.
  for (std::uint32_t bits = 0; bits < 8; ++bits) {
    // The form is read from the top three bits of the fourth draw: 5 << 29 is 2684354560, binary
    // 101 followed by 29 zeros, and picks entry 5, alexa1.
    std::vector<std::uint32_t> draws{0, 0, 0, bits << 29};
    std::size_t next = 0;
    // The lambda holds draws and next by reference, and both start afresh for each form. The
    // modulo lets a fifth draw begin the same four again instead of reading past the end.
    commands::RandomSource random = [&] { return draws[next++ % draws.size()]; };
    auto made = commands::generate_random_emails({1, "x.co", false}, random);
    ASSERT_TRUE(made.has_value());
    static const char* expected[] = {"alex.adams", "alexadams", "alex_adams", "aadams",
                                     "alex.adams1", "alexa1",   "alex_1",     "a.adams.1"};
    EXPECT_EQ((*made)[0].email, std::string(expected[bits]) + "@x.co");
  }
}

class MoveGenerated : public AudienceTest {};

TEST_F(MoveGenerated, AddsOnceReusesLiveContactsAndSkipsBadAddresses) {
  const auto list = make_list("Tests");
  const auto existing = add_contact(make_list("Other"), "kai.tan@example.com");
  // Four entries give a count of 2: new.one is counted once despite its repeat, kai.tan is a live
  // contact that gets reused, and the last is no address and is skipped without failing the call.
  auto moved = commands::move_generated_emails_to_list(
      database(), {{"new.one@example.com", "new.one@example.com", "kai.tan@example.com", "not an address"}, list,
                   " Lab test "});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(scalar("SELECT consent_source FROM contacts WHERE id = " + std::to_string(existing)), "Lab test");
  EXPECT_EQ(scalar("SELECT verification_status || '|' || verification_detail || '|' || consent || '|' || status "
                   "FROM contacts WHERE email = 'new.one@example.com'"),
            "risky|Generated address; mailbox ownership is not confirmed.|unknown|subscribed");
  // The address is already in the list, so the move succeeds with 0. The -1 fallback keeps an
  // error from passing as that 0.
  auto again = commands::move_generated_emails_to_list(database(), {{"new.one@example.com"}, list, "x"});
  EXPECT_EQ(again.value_or(-1), 0);
}

// A contact the user deleted stays deleted: moving its address makes a new contact instead.
TEST_F(MoveGenerated, ADeletedContactIsNotBroughtBack) {
  const auto list = make_list("Tests");
  const auto deleted = add_contact(list, "gone@example.com");
  ASSERT_TRUE(commands::delete_contacts(database(), {deleted}).has_value());
  auto moved = commands::move_generated_emails_to_list(database(), {{"gone@example.com"}, list, "Lab"});
  EXPECT_EQ(moved.value_or(-1), 1);
  EXPECT_EQ(scalar("SELECT status FROM contacts WHERE id = " + std::to_string(deleted)), "deleted");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE contact_id = " + std::to_string(deleted)), "0");
  // The deleted row and the new one hold the same address, so a uniqueness rule on contacts has to
  // leave deleted rows out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE email = 'gone@example.com' AND status = 'subscribed'"), "1");
}

TEST_F(MoveGenerated, Refusals) {
  EXPECT_EQ(commands::move_generated_emails_to_list(database(), {{}, 1, "x"}).error(),
            "Select generated email addresses to move.");
  EXPECT_EQ(commands::move_generated_emails_to_list(database(), {{"a@b.co"}, 1, "  "}).error(),
            "Record a lawful consent source before adding generated addresses to contacts.");
  EXPECT_EQ(commands::move_generated_emails_to_list(database(), {{"a@b.co"}, 999, "x"}).error(),
            "Create or select a contact list first.");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "0");
}

TEST_F(MoveGenerated, ExportAsCsvOrPlainList) {
  const auto folder = database().path().parent_path();
  models::ExportGeneratedEmailsInput input{
      {{"a@x.co", "risky", "d, one"}, {"b@x.co", "risky", ""}, {"c@x.co", "risky", ""}}, "txt",
      (folder / "g").string()};
  auto txt = commands::export_generated_emails(database(), input);
  ASSERT_TRUE(txt.has_value()) << txt.error();
  std::stringstream text;
  text << std::ifstream(*txt).rdbuf();
  // The plain list separates addresses with newlines and has none after the last, unlike the CSV,
  // which ends each row with one.
  EXPECT_EQ(text.str(), "a@x.co\nb@x.co\nc@x.co");
  input.format = "csv";
  auto csv = commands::export_generated_emails(database(), input);
  ASSERT_TRUE(csv.has_value()) << csv.error();
  std::stringstream rows;
  rows << std::ifstream(*csv).rdbuf();
  EXPECT_EQ(rows.str(),
            "email,verification_status,verification_detail\na@x.co,risky,\"d, one\"\nb@x.co,risky,\nc@x.co,risky,\n");
  // The format is matched by case here, whereas export_contact_template accepts "TXT".
  input.format = "CSV";
  EXPECT_EQ(commands::export_generated_emails(database(), input).error(), "Choose TXT or CSV export format.");
  // The format is still the refused "CSV", so the message expected next shows that an empty
  // selection is checked first.
  input.emails.clear();
  EXPECT_EQ(commands::export_generated_emails(database(), input).error(),
            "Generate at least one email address before exporting.");
}

TEST_F(MoveGenerated, ContactTemplateAndExportFormats) {
  const auto folder = database().path().parent_path();
  EXPECT_EQ(commands::export_contact_template(database(), "", std::nullopt).error(),
            "Contact templates support CSV or TXT format.");
  EXPECT_EQ(commands::export_contacts(database(), std::nullopt, std::string("xlsx"), std::nullopt).error(),
            "Contact exports support CSV or TXT format.");
  auto path = commands::export_contact_template(database(), "TXT", std::nullopt);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(std::filesystem::path(*path), folder / "exports" / "quillmarsh-contact-template.txt");
  std::stringstream text;
  text << std::ifstream(*path).rdbuf();
  EXPECT_TRUE(text.str().starts_with("__custom_fields_schema\tfirst_name\t")) << text.str();
  EXPECT_NE(text.str().find("\n[]\tAlex\tTan\tAlex Tan\t"), std::string::npos) << text.str();
  // A phone number is written as stored: only what a spreadsheet would run as a formula is guarded.
  EXPECT_NE(text.str().find("\t+6591234567\t"), std::string::npos) << text.str();

  const auto list = make_list("Empty");
  // With neither a format nor an extension given, the export falls back to CSV and adds .csv to
  // the path. An empty list still produces the header line, hence the single newline.
  auto empty = commands::export_contacts(database(), list, std::nullopt, (folder / "none").string());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  std::stringstream header;
  header << std::ifstream(*empty).rdbuf();
  const std::string written = header.str();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_TRUE(empty->ends_with("none.csv"));
}

}  // namespace
}  // namespace quillmarsh::test
