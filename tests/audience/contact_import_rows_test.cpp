// Awkward files through the import, each under every duplicate policy, compared with the stored
// rows and answers the row-at-a-time import gave for them.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <unordered_map>

#include "audience_fixture.hpp"
#include "commands/audience/contact_import.hpp"

namespace quillmarsh::test {
namespace {

// The rows mix line endings, blank lines, quoted line breaks, short rows and one with cells beyond
// the header. Blank lines take no row number: the address with the size "big" is reported as row 3
// although an empty line stands before it. The phone-only row carries the number of the contact
// stored in SetUp, and the first and last rows carry its address.
constexpr const char* kAwkward =
    "email,first_name,last_name,display_name,phone,country,country_code,consent,size,colour,tier,notes\r\n"
    "Mixed@EXAMPLE.com,Ann,\"Lee, Jr.\",,+65 9123 4567,Singapore,sg,opt_in,12,red,Gold,\"said \"\"hi\"\"\"\r\n"
    "\r\n"
    "fresh@example.com,Bo,Chan,Bo the Great,,Japan,JP,maybe,big,,Silver,\"two\nlines\"\r\n"
    "\n"
    "FRESH@example.com,Bob,,,,,,opt_out,,blue,,\n"
    ",,,,+6591234567,,,,7,,,phone only\n"
    "gone@example.com,Del,,,,Narnia,NA,,,,,\n"
    "bad-address,Cy,,,,,,,,,,,extra,cells,beyond,the,header\n"
    "short@example.com,Di\n"
    "'=formula@example.com,'=SUM(A1),,,,,,,,,,\n"
    "  spaced@example.com  ,  Ed  ,  Fox  ,,,,,,  3  ,,,\n"
    ",,,,,,,,,,,\n"
    "mixed@example.com,,,,,,,,,green,,again\n";

// The answer of one import with three tables flattened to text, so a test can compare the complete
// stored state with a literal.
struct Dump {
  models::ImportResult result;
  std::string contacts;
  std::string members;
  std::string fields;
};

// What to do with a row that matches a contact, and with a column that has no definition.
struct Policy {
  const char* duplicate_action;
  const char* unknown_action;
};

// One row of the policy table: the two policies and the exact texts that answer() and run() must
// give for them.
struct Expected {
  Policy policy;
  const char* answer;
  const char* contacts;
  const char* members;
  const char* fields;
};

// Serves both kinds of test. TEST_P runs once per entry of the policy table, while the TEST_F
// tests have no parameter and must not call GetParam().
class ContactImportRows : public AudienceTest, public ::testing::WithParamInterface<Expected> {
 protected:
  // Leaves contact 1, on the list, and contact 2, which is deleted. Imported contacts therefore
  // start at id 3, and the tests below select them with id > 2.
  void SetUp() override {
    AudienceTest::SetUp();
    list_ = make_list("Imported");
    auto form = AudienceTest::form(list_, "mixed@example.com");
    form.phone = "+6591234567";
    form.display_name = "Chosen";
    form.display_name_custom = true;
    ASSERT_TRUE(save(form).has_value());
    // Has no WHERE and must run while contact 1 is the only one. The capitals are put back by SQL
    // so that the import has to match a stored address without regard to case.
    exec("UPDATE contacts SET email = 'Mixed@Example.com', custom_fields = '{\"size\":1,\"tier\":\"Bronze\"}'");
    exec("INSERT INTO contacts (email, status, consent_source) VALUES ('gone@example.com', 'deleted', 'x')");
    // Only "size" is defined beforehand, so "colour" and "tier" are the unknown columns the
    // policies deal with.
    exec("INSERT INTO contact_custom_fields (label, field_key, field_type) VALUES ('Size', 'size', 'number')");
  }

  // Updates matches and creates unknown fields unless a test says otherwise. continue_on_errors
  // keeps its default, which refuses a file with row errors, so tests that expect such rows set it
  // themselves.
  models::ImportContactsInput input(const std::string& content) const {
    models::ImportContactsInput in;
    in.list_id = list_;
    in.filename = "file.csv";
    in.content = content;
    in.consent_source = "Fair";
    in.duplicate_action = "update";
    in.unknown_field_action = "create";
    return in;
  }

  Dump run(const std::string& duplicate_action, const std::string& unknown_action) {
    auto in = input(kAwkward);
    in.duplicate_action = duplicate_action;
    in.unknown_field_action = unknown_action;
    // The mapping is passed under every policy. The expected rows for "create" still hold colour
    // and tier apart, and those for "map" add neither.
    in.field_mappings = {{"colour", "tier"}};
    in.continue_on_errors = true;
    auto result = commands::import_contacts(database(), in);
    EXPECT_TRUE(result.has_value()) << result.error();
    Dump dump;
    // A failed import leaves an empty result here, so the comparison goes on and shows the
    // difference.
    dump.result = result.value_or(models::ImportResult{});
    // quote() tells NULL from an empty string and keeps blanks visible. The inner query sorts by
    // id, so each contact has a fixed line in the text.
    dump.contacts = scalar(
        "SELECT group_concat(line, char(10)) FROM (SELECT id || '|' || quote(email) || '|' || quote(first_name) || '|' || "
        "quote(last_name) || '|' || quote(display_name) || '|' || display_name_custom || '|' || quote(phone) || '|' || "
        "quote(country) || '|' || quote(country_code) || '|' || quote(consent) || '|' || quote(notes) || '|' || "
        "quote(custom_fields) || '|' || quote(verification_status) || '|' || quote(verification_detail) || '|' || "
        "quote(consent_source) || '|' || status AS line FROM contacts ORDER BY id)");
    // Pairs of list and contact in sorted order, which shows who is on the list but not when they
    // were added.
    dump.members = scalar("SELECT group_concat(list_id || ':' || contact_id, ' ') FROM "
                          "(SELECT * FROM list_contacts ORDER BY list_id, contact_id)");
    dump.fields = scalar("SELECT group_concat(field_key || ':' || label || ':' || field_type, ' ') FROM "
                         "(SELECT * FROM contact_custom_fields ORDER BY id)");
    return dump;
  }

  std::int64_t list_ = 0;
};

// The six counts in the order imported, updated, duplicates, invalid, skipped and risky, then one
// line per message. "6 4 4 2 0 0" thus means six new contacts and four updated.
std::string answer(const models::ImportResult& r) {
  std::string text = std::to_string(r.imported) + " " + std::to_string(r.updated) + " " +
                     std::to_string(r.duplicates) + " " + std::to_string(r.invalid) + " " +
                     std::to_string(r.skipped) + " " + std::to_string(r.risky);
  for (const auto& m : r.messages) text += "\n" + m;
  return text;
}

// What the import stored and answered for the awkward file, policy by policy.
const Expected kExpected[] = {
    {{"update", "create"},
     R"(6 4 4 2 0 0
Row 3: Size must be a valid number. The invalid custom value was left empty.)",
     R"(1|'mixed@example.com'|'Ann'|'Lee, Jr.'|'Chosen'|0|'+6591234567'|'Singapore'|'SG'|'opt_in'|'again'|'{"colour":"green","size":null,"tier":"Gold"}'|'unknown'|'Verification was disabled when the contact was saved.'|'Signed up at the fair'|subscribed
2|'gone@example.com'|''|''|''|0|''|''|''|'unknown'|''|'{}'|'unknown'|''|'x'|deleted
3|'fresh@example.com'|'Bob'|'Chan'|'Bo the Great'|0|''|'Japan'|'JP'|'opt_out'|'two
lines'|'{"colour":"blue","size":null,"tier":"Silver"}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
4|'gone@example.com'|'Del'|''|'Del'|0|''|'Narnia'|'NA'|'unknown'|''|'{"colour":"","size":null,"tier":""}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
5|'bad-address'|'Cy'|''|'Cy'|0|''|''|''|'unknown'|''|'{"colour":"","size":null,"tier":""}'|'incomplete'|'The imported email format is invalid.'|'Fair'|subscribed
6|'short@example.com'|'Di'|''|'Di'|0|''|''|''|'unknown'|''|'{"colour":"","size":null,"tier":""}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
7|'=formula@example.com'|'=SUM(A1)'|''|'=SUM(A1)'|0|''|''|''|'unknown'|''|'{"colour":"","size":null,"tier":""}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
8|'spaced@example.com'|'Ed'|'Fox'|'Ed Fox'|0|''|''|''|'unknown'|''|'{"colour":"","size":3.0,"tier":""}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed)",
     "1:1 1:3 1:4 1:5 1:6 1:7 1:8", "size:Size:number colour:colour:text tier:tier:text"},
    {{"skip", "reject"},
     R"(6 0 4 2 4 0
Row 3: Size must be a valid number. The invalid custom value was left empty.)",
     R"(1|'Mixed@Example.com'|'Ada'|'Lovelace'|'Chosen'|1|'+6591234567'|''|''|'opt_in'|''|'{"size":1,"tier":"Bronze"}'|'unknown'|'Verification was disabled when the contact was saved.'|'Signed up at the fair'|subscribed
2|'gone@example.com'|''|''|''|0|''|''|''|'unknown'|''|'{}'|'unknown'|''|'x'|deleted
3|'fresh@example.com'|'Bo'|'Chan'|'Bo the Great'|1|''|'Japan'|'JP'|'unknown'|'two
lines'|'{}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
4|'gone@example.com'|'Del'|''|'Del'|0|''|'Narnia'|'NA'|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
5|'bad-address'|'Cy'|''|'Cy'|0|''|''|''|'unknown'|''|'{"size":null}'|'incomplete'|'The imported email format is invalid.'|'Fair'|subscribed
6|'short@example.com'|'Di'|''|'Di'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
7|'=formula@example.com'|'=SUM(A1)'|''|'=SUM(A1)'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
8|'spaced@example.com'|'Ed'|'Fox'|'Ed Fox'|0|''|''|''|'unknown'|''|'{"size":3.0}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed)",
     "1:1 1:3 1:4 1:5 1:6 1:7 1:8", "size:Size:number"},
    {{"duplicate", "map"},
     R"(10 0 4 2 0 0
Row 3: Size must be a valid number. The invalid custom value was left empty.)",
     R"(1|'Mixed@Example.com'|'Ada'|'Lovelace'|'Chosen'|1|'+6591234567'|''|''|'opt_in'|''|'{"size":1,"tier":"Bronze"}'|'unknown'|'Verification was disabled when the contact was saved.'|'Signed up at the fair'|subscribed
2|'gone@example.com'|''|''|''|0|''|''|''|'unknown'|''|'{}'|'unknown'|''|'x'|deleted
3|'mixed@example.com'|'Ann'|'Lee, Jr.'|'Ann Lee, Jr.'|0|'+6591234567'|'Singapore'|'SG'|'opt_in'|'said "hi"'|'{"size":12.0}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
4|'fresh@example.com'|'Bo'|'Chan'|'Bo the Great'|1|''|'Japan'|'JP'|'unknown'|'two
lines'|'{}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
5|'fresh@example.com'|'Bob'|''|'Bob'|0|''|''|''|'opt_out'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
6|''|''|''|''|0|'+6591234567'|''|''|'unknown'|'phone only'|'{"size":7.0}'|'incomplete'|'Email is required before this contact can receive a campaign.'|'Fair'|subscribed
7|'gone@example.com'|'Del'|''|'Del'|0|''|'Narnia'|'NA'|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
8|'bad-address'|'Cy'|''|'Cy'|0|''|''|''|'unknown'|''|'{"size":null}'|'incomplete'|'The imported email format is invalid.'|'Fair'|subscribed
9|'short@example.com'|'Di'|''|'Di'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
10|'=formula@example.com'|'=SUM(A1)'|''|'=SUM(A1)'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
11|'spaced@example.com'|'Ed'|'Fox'|'Ed Fox'|0|''|''|''|'unknown'|''|'{"size":3.0}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
12|'mixed@example.com'|''|''|''|0|''|''|''|'unknown'|'again'|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed)",
     "1:1 1:3 1:4 1:5 1:6 1:7 1:8 1:9 1:10 1:11 1:12", "size:Size:number"},
    {{"update", "map"},
     R"(6 4 4 2 0 0
Row 3: Size must be a valid number. The invalid custom value was left empty.)",
     R"(1|'mixed@example.com'|'Ann'|'Lee, Jr.'|'Chosen'|0|'+6591234567'|'Singapore'|'SG'|'opt_in'|'again'|'{"size":null,"tier":"Bronze"}'|'unknown'|'Verification was disabled when the contact was saved.'|'Signed up at the fair'|subscribed
2|'gone@example.com'|''|''|''|0|''|''|''|'unknown'|''|'{}'|'unknown'|''|'x'|deleted
3|'fresh@example.com'|'Bob'|'Chan'|'Bo the Great'|0|''|'Japan'|'JP'|'opt_out'|'two
lines'|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
4|'gone@example.com'|'Del'|''|'Del'|0|''|'Narnia'|'NA'|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
5|'bad-address'|'Cy'|''|'Cy'|0|''|''|''|'unknown'|''|'{"size":null}'|'incomplete'|'The imported email format is invalid.'|'Fair'|subscribed
6|'short@example.com'|'Di'|''|'Di'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
7|'=formula@example.com'|'=SUM(A1)'|''|'=SUM(A1)'|0|''|''|''|'unknown'|''|'{"size":null}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed
8|'spaced@example.com'|'Ed'|'Fox'|'Ed Fox'|0|''|''|''|'unknown'|''|'{"size":3.0}'|'unknown'|'Verification was disabled during import.'|'Fair'|subscribed)",
     "1:1 1:3 1:4 1:5 1:6 1:7 1:8", "size:Size:number"},
};

// Ten rows hold data, and four of them match a contact: both mixed@ rows, the second fresh@ row
// and the phone-only row. "update" gives 6 imported and 4 updated, "skip" gives 6 imported and 4
// skipped, and "duplicate" imports all 10. The four are counted as duplicates each time.
TEST_P(ContactImportRows, AwkwardFileGivesTheRowsAndAnswersItAlwaysGave) {
  const Expected& expected = GetParam();
  const auto dump = run(expected.policy.duplicate_action, expected.policy.unknown_action);
  EXPECT_EQ(answer(dump.result), expected.answer);
  EXPECT_EQ(dump.contacts, expected.contacts);
  EXPECT_EQ(dump.members, expected.members);
  EXPECT_EQ(dump.fields, expected.fields);
}

// Addresses are lower-cased by the Unicode rules, whether or not they hold non-ASCII letters, and
// a second import of the same file finds each contact again and changes nothing but the time.
TEST_F(ContactImportRows, AddressesLowerByUnicodeRulesAndMatchAgain) {
  // The first address starts with a two-byte capital letter. Lower-casing ASCII alone would leave
  // it as it is, and only the plain address would change.
  const auto in = input("email,first_name\n\xC3\x89LODIE@Example.COM,\xC3\x89lodie\nPLAIN@Example.COM,Plain\n");
  ASSERT_TRUE(commands::import_contacts(database(), in).has_value());
  const std::string stored = "SELECT group_concat(email || ':' || first_name || ':' || display_name || ':' || "
                             "custom_fields, ' ') FROM (SELECT * FROM contacts WHERE id > 2 ORDER BY id)";
  EXPECT_EQ(scalar(stored), "\xC3\xA9lodie@example.com:\xC3\x89lodie:\xC3\x89lodie:{} plain@example.com:Plain:Plain:{}");
  auto again = commands::import_contacts(database(), in);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Both rows now match: none imported, two updated and two counted as duplicates.
  EXPECT_EQ(answer(*again), "0 2 2 0 0 0");
  EXPECT_EQ(scalar(stored), "\xC3\xA9lodie@example.com:\xC3\x89lodie:\xC3\x89lodie:{} plain@example.com:Plain:Plain:{}");
}

// The file's own definitions govern every row, also the rows read before the one carrying them.
TEST_F(ContactImportRows, DefinitionsCarriedByALaterRowCheckTheEarlierOnes) {
  // The definition stands as JSON in the last cell of the second contact, its quotes doubled for
  // CSV. It makes "vip" a boolean, which turns the "perhaps" of the row above into an error.
  auto in = input(
      "email,vip,__custom_fields_schema\n"
      "early@example.com,perhaps,\n"
      "late@example.com,true,\"[{\"\"id\"\":7,\"\"label\"\":\"\"Very important\"\",\"\"key\"\":\"\"vip\"\","
      "\"\"fieldType\"\":\"\"boolean\"\",\"\"options\"\":[],\"\"archived\"\":false,\"\"createdAt\"\":\"\"\"\","
      "\"\"updatedAt\"\":\"\"\"\"}]\"\n");
  // Without leave to continue, the error stops the whole file.
  EXPECT_EQ(commands::import_contacts(database(), in).error(),
            "Review the import errors and choose Continue import to keep incomplete rows.");
  // The refused import must not leave the definition behind either, or the second attempt would
  // start from another state.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_custom_fields WHERE field_key = 'vip'"), "0");
  in.continue_on_errors = true;
  auto result = commands::import_contacts(database(), in);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->imported, 2u);
  ASSERT_EQ(result->messages.size(), 1u);
  EXPECT_TRUE(result->messages[0].starts_with("Row 2: ")) << result->messages[0];
  // The refused value is left out for the first contact, and the second holds a real boolean, not
  // the text "true".
  EXPECT_EQ(scalar("SELECT group_concat(custom_fields, ' ') FROM (SELECT * FROM contacts WHERE id > 2 ORDER BY id)"),
            "{} {\"vip\":true}");
}

// A file of several batches: a row finds a contact an earlier batch wrote, and every row keeps
// its place and number.
TEST_F(ContactImportRows, RowsAcrossBatchesFindEachOther) {
  // Contact p0 is on row 2 and p40999 on row 41,001, so the final row, which repeats p5 in
  // capitals, is row 41,002.
  std::string content = "email,company,size\n";
  for (int i = 0; i < 41'000; ++i) content += "p" + std::to_string(i) + "@example.com,C" + std::to_string(i) + ",\n";
  content += "P5@example.com,Later,x\n";
  auto result = commands::import_contacts(database(), [&] {
    auto in = input(content);
    in.continue_on_errors = true;
    return in;
  }());
  ASSERT_TRUE(result.has_value()) << result.error();
  // The last row updates p5 and counts as a duplicate. Its bad size gives a message but does not
  // count as invalid.
  EXPECT_EQ(answer(*result), "41000 1 1 0 0 0\nRow 41002: Size must be a valid number. The invalid custom value was left empty.");
  // The ids run from 3 to 41,002 without a gap, so the updated row used up no id.
  EXPECT_EQ(scalar("SELECT COUNT(*) || ':' || MIN(id) || ':' || MAX(id) FROM contacts WHERE id > 2"), "41000:3:41002");
  // Ids follow the rows: p0 has id 3, so p5 has id 8.
  EXPECT_EQ(scalar("SELECT id || ':' || company FROM contacts WHERE email = 'p5@example.com'"), "8:Later");
  EXPECT_EQ(scalar("SELECT email || ':' || company FROM contacts WHERE id = 41002"), "p40999@example.com:C40999");
  // The 41,000 new contacts and the one saved in SetUp. The repeated address adds no second
  // membership.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE list_id = " + std::to_string(list_)), "41001");
}

// List memberships are added in the order of the rows, the updated contacts among the new ones.
TEST_F(ContactImportRows, MembershipsFollowTheRowOrder) {
  // A new list, so it starts empty and the existing contact has to be added to it like the new
  // ones.
  const std::int64_t other = make_list("Other");
  auto in = input("email\nnew1@example.com\nmixed@example.com\nnew2@example.com\n");
  in.list_id = other;
  auto result = commands::import_contacts(database(), in);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(answer(*result), "2 1 1 0 0 0");
  EXPECT_EQ(scalar("SELECT group_concat(c.email, ' ') FROM (SELECT * FROM list_contacts WHERE list_id = " +
                   std::to_string(other) + " ORDER BY rowid) m JOIN contacts c ON c.id = m.contact_id"),
            "new1@example.com mixed@example.com new2@example.com");
}

// A row of a later batch that fails after its contact was written is reported alone: that batch
// runs again row by row from the rows it holds, while the batches around it stay as written.
TEST_F(ContactImportRows, ARowFailingInALaterBatchIsReportedAlone) {
  // Refuses the membership and not the contact, so the failure comes when the contact has already
  // been written and has to be taken back.
  exec("CREATE TRIGGER refuse_member BEFORE INSERT ON list_contacts WHEN "
       "(SELECT email FROM contacts WHERE id = NEW.contact_id) = 'p40500@example.com' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  std::string content = "email,company\n";
  for (int i = 0; i < 41'000; ++i) content += "p" + std::to_string(i) + "@example.com,C" + std::to_string(i) + "\n";
  // Repeats the refused address and then an early one: the first must fail again, and the second
  // must still find its contact from the beginning of the file.
  content += "p40500@example.com,Again\np7@example.com,Later\n";
  auto result = commands::import_contacts(database(), input(content));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Contact p40500 is on row 40,502. Since it was not stored, its repeat on row 41,002 is tried as
  // a new contact and fails alike, which leaves 40,999 imported. Only p7 counts as a duplicate and
  // is updated. The import continues past both without continue_on_errors.
  EXPECT_EQ(answer(*result), "40999 1 1 0 0 0\nRow 40502: Unable to add a contact to the list: refused by test\n"
                             "Row 41002: Unable to add a contact to the list: refused by test");
  // No contact may remain without the membership it was imported for.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE email = 'p40500@example.com'"), "0");
  EXPECT_EQ(scalar("SELECT company FROM contacts WHERE email = 'p40999@example.com'"), "C40999");
  EXPECT_EQ(scalar("SELECT company FROM contacts WHERE email = 'p7@example.com'"), "Later");
  // The contact the fixture saved in the list, and every row stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM list_contacts WHERE list_id = " + std::to_string(list_)), "41000");
}

// The substring search finds exactly the rows stored, whichever way a batch went in: whole, with a row
// the file changes again after it, or again row by row after a row that failed halfway; contacts
// saved after the import are found too.
TEST_F(ContactImportRows, TheSearchIndexFollowsEveryImportedRow) {
  // The same refusal as above, here to make the batch with p22000 run again row by row after part
  // of it was written.
  exec("CREATE TRIGGER refuse_member BEFORE INSERT ON list_contacts WHEN "
       "(SELECT email FROM contacts WHERE id = NEW.contact_id) = 'p22000@example.com' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  std::string content = "email,first_name\n";
  for (int i = 0; i < 25'000; ++i) {
    content += "p" + std::to_string(i) + "@example.com,First" + std::to_string(i) + "\n";
    // Changes p5 six rows after it was added, so the index has to drop "First5" and take up
    // "Renamed" for the same contact.
    if (i == 10) content += "p5@example.com,Renamed\n";
    if (i == 21'005) content += "p21000@example.com,Moved\n";
  }
  auto result = commands::import_contacts(database(), input(content));
  ASSERT_TRUE(result.has_value()) << result.error();
  // Saved the ordinary way, to show that the index is still kept up once the import is over.
  add_contact(list_, "after.import@example.com");
  // Covers new names, names replaced by a later row, the refused contact, the late contact and a
  // term that nearly every row holds.
  for (const std::string term : {"renamed", "moved", "first5", "first2100", "first21000", "p5@", "p22000@",
                                 "first22000", "after.import", "example"}) {
    SCOPED_TRACE(term);
    // The terms hold no "%" or "_", so LIKE takes them literally, and it ignores ASCII case.
    const std::string like = "'%" + term + "%'";
    // The inner quotes make the term a phrase, so its "@" and "." are not read as query syntax.
    // Both sides turn "no rows" into an empty string, so a term that must find nothing is compared
    // as well.
    EXPECT_EQ(scalar("SELECT COALESCE(group_concat(rowid), '') FROM (SELECT rowid FROM contacts_search WHERE "
                     "contacts_search MATCH '\"" + term + "\"' ORDER BY rowid)"),
              scalar("SELECT COALESCE(group_concat(id), '') FROM (SELECT id FROM contacts WHERE email LIKE " + like +
                     " OR first_name LIKE " + like + " OR last_name LIKE " + like + " OR display_name LIKE " + like +
                     " ORDER BY id)"));
  }
  // The import must end with the three triggers on the search table in place, whatever it did with
  // them meanwhile.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'contacts_search_%' AND type = 'trigger'"), "3");
}

// Addresses and phones that share a fingerprint in the import's key table are still told apart: each
// is found as a duplicate of its own contact only, stored before the import or written by it, and an
// address stored in capitals matches its lower-case row.
TEST_F(ContactImportRows, KeysSharingAFingerprintAreToldApart) {
  // The table keeps the upper half of the standard hash of each key.
  const auto colliding = [](const std::string& prefix, const std::string& suffix) {
    // Maps each fingerprint to the first key that had it. With 32 bits, two keys can be expected
    // to meet after some 80,000 tries, so the open-ended loop ends soon.
    std::unordered_map<std::uint32_t, std::string> seen;
    for (int i = 0;; ++i) {
      // Starting at 1,000,000 gives every key the same length, so the phones all look alike and
      // none is too short.
      std::string key = prefix + std::to_string(1'000'000 + i) + suffix;
      // The shift needs a 64-bit hash, and the key must be hashed in the same way as in the
      // import, or the pair found would not collide there.
      const auto fingerprint = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key) >> 32);
      auto [at, fresh] = seen.emplace(fingerprint, key);
      // emplace changes nothing when the fingerprint is taken, so "at" still points to the earlier
      // key, and the two differ.
      if (!fresh) return std::pair{at->second, key};
    }
  };
  const auto [first, second] = colliding("c", "@example.com");
  const auto [phone_a, phone_b] = colliding("+65", "");
  // One address of the pair is stored before the import, and the other comes only from the file.
  auto form = AudienceTest::form(list_, first);
  ASSERT_TRUE(save(form).has_value());
  // The stored form is now in capitals, so the match has to work on the lower-cased address and
  // not on the stored text.
  exec("UPDATE contacts SET email = upper(email) WHERE email = '" + first + "'");
  // Row A is new although its fingerprint is already known, B updates the stored contact, and C
  // updates the one A made. D and E are new in spite of their colliding phones, and F has the
  // phone of E and updates it.
  std::string content = "email,phone,company\n" + second + ",,A\n" + first + ",,B\n" + second + ",,C\n" +
                        "p1@example.com," + phone_a + ",D\np2@example.com," + phone_b + ",E\np3@example.com," +
                        phone_b + ",F\n";
  auto result = commands::import_contacts(database(), input(content));
  ASSERT_TRUE(result.has_value()) << result.error();
  // A, D and E are imported. B, C and F are updated and counted as duplicates.
  EXPECT_EQ(answer(*result), "3 3 3 0 0 0");
  EXPECT_EQ(scalar("SELECT company FROM contacts WHERE lower(email) = '" + first + "'"), "B");
  // The contact made for p2 took the address p3 from row F, so it is looked up as p3. Mixing up
  // any pair would change these letters.
  EXPECT_EQ(scalar("SELECT group_concat(company, '') FROM (SELECT company FROM contacts WHERE email IN ('" + second +
                   "', 'p1@example.com', 'p3@example.com') ORDER BY id)"),
            "CDF");
}

// Rows ended by a bare carriage return, many more than the file has line feeds, all go in.
TEST_F(ContactImportRows, RowsEndedByCarriageReturnsAllGoIn) {
  // The file holds no line feed at all, so a number of rows estimated from line feeds would be far
  // too low.
  std::string content = "email\r";
  for (int i = 0; i < 50; ++i) content += "cr" + std::to_string(i) + "@example.com\r";
  auto result = commands::import_contacts(database(), input(content));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(answer(*result), "50 0 0 0 0 0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE email LIKE 'cr%'"), "50");
}

// Runs the TEST_P test once for each entry of kExpected. The TEST_F tests are not repeated.
INSTANTIATE_TEST_SUITE_P(Policies, ContactImportRows, ::testing::ValuesIn(kExpected));

}  // namespace
}  // namespace quillmarsh::test
