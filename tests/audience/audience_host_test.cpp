// The audience file commands through the real command host, as the interface calls them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/csv.hpp"
#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {
namespace {

// A file that cannot be opened gives an empty string instead of an error, so a missing output
// shows up as a failed content check.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every run starts a new host process, so calls in different runs share nothing but the database
// and files under the scratch folder. List ids start at 1 in a new database, which is why the
// tests can name list 1 without reading it back.
class AudienceHost : public ::testing::Test {
 protected:
  // Runs the calls in one host; answers by id.
  // Asynchronous commands (the import) answer when done, so calls that must see their work go in a later run.
  std::vector<nlohmann::json> run(const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
    // Only the first run, or the first after a test removed the data folder, prepares a database.
    // Later runs find the folder and keep what earlier hosts stored.
    if (!std::filesystem::exists(data_folder())) {
      // The file commands must not reach a real resolver: verification before import off.
      auto database = Database::initialize(data_folder());
      EXPECT_TRUE(database.has_value());
      auto connection = database->connect();
      // The check for a connection comes first in the condition, so a failed connect fails the
      // test here and the statement is not run on an empty result.
      EXPECT_TRUE(connection.has_value() && connection->execute("UPDATE settings SET verify_before_import = 0"));
    }
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The index serves as the id by which the answer is found again. dump() escapes line breaks
      // inside the values, so a call carrying a whole CSV file still takes one input line.
      input += nlohmann::json{{"id", i}, {"cmd", calls[i].first}, {"args", calls[i].second}}.dump() + "\n";
    }
    // The temporary stream closes at the end of this statement, so the input is fully on disk
    // before the shell opens it.
    std::ofstream(scratch_.path() / "in.jsonl") << input;
    // XDG_DATA_HOME points the host at the scratch data instead of the user's own. The single
    // quotes keep paths with spaces whole, so the paths themselves must hold no single quote.
    const std::string command = "XDG_DATA_HOME='" + data_home().string() + "' '" QUILLMARSH_BINARY_DIR
                                "/quillmarsh-command-host' < '" + (scratch_.path() / "in.jsonl").string() + "' > '" +
                                (scratch_.path() / "out").string() + "' 2> '" + (scratch_.path() / "err").string() + "'";
    // system() returns a wait status, not an exit code. WIFEXITED has to hold before WEXITSTATUS
    // means anything, and a host ended by a signal fails the check as well.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(scratch_.path() / "err");
    // Sized up front because answers may come in another order than the calls. A call that was
    // never answered stays a null value, which then fails the checks on its "ok" or "error".
    std::vector<nlohmann::json> answers(calls.size());
    std::istringstream out(slurp(scratch_.path() / "out"));
    for (std::string line; std::getline(out, line);) {
      auto answer = nlohmann::json::parse(line);
      // Lines without an id answer no call and are passed over. at() throws for an id outside the
      // calls sent.
      if (answer.contains("id")) answers.at(answer["id"].get<std::size_t>()) = answer;
    }
    return answers;
  }
  std::filesystem::path data_home() const { return scratch_.path() / "data"; }
  // This must be the folder the host itself derives from XDG_DATA_HOME; otherwise the database
  // prepared in run() would not be the one the host opens.
  std::filesystem::path data_folder() const { return data_home() / "com.quillmarsh.desktop"; }

  // Preview and import take the same input, so a test can pass one file to both. continueOnErrors
  // lets rows with errors through, which the bad address below relies on.
  static nlohmann::json import_input(std::int64_t list, const std::string& filename, const std::string& content) {
    return {{"input",
             {{"listId", list}, {"filename", filename}, {"content", content}, {"consentSource", "Fair"},
              {"continueOnErrors", true}}}};
  }

  TempDir scratch_;
};

// The three files differ in form: quoted CSV with a byte order mark, tab-separated columns, and
// bare addresses without a header. They share one database, so each import meets the contacts of
// the one before.
TEST_F(AudienceHost, FilesOfEveryFormPreviewAndImport) {
  // The byte order mark stands in its own literal because a hex escape takes every hex digit that
  // follows, and the "e" of "email" would become part of it. The quoted notes hold a comma and a
  // line break, so the file has more lines than records.
  const std::string csv =
      "\xEF\xBB\xBF" "email,first_name,notes,consent\r\n"
      "Ada@Example.com,Ada,\"likes commas, and\nline breaks\",opt_in\r\n"
      "bad-address,Bad,,\r\n"
      "ada@example.com,Again,,\r\n";
  // The comma inside the company shows that a tab-separated file is not split at commas as well.
  const std::string tabs = "email\tcompany\ngrace@example.com\tNavy, US\n";
  // No header, a blank line in the middle, and an address that differs from a stored one only by
  // its capitals.
  const std::string plain = "alan@example.com\n\nADA@example.com\n";
  std::vector<nlohmann::json> answers;
  for (const auto& call : std::vector<std::pair<std::string, nlohmann::json>>{
           {"create_email_list", {{"input", {{"name", "Imported"}, {"purpose", ""}}}}},
           {"preview_contact_import", import_input(1, "people.csv", csv)},
           {"import_contacts", import_input(1, "people.csv", csv)},
           {"import_contacts", import_input(1, "people.txt", tabs)},
           {"preview_contact_import", import_input(1, "list.txt", plain)},
           {"import_contacts", import_input(1, "list.txt", plain)},
           {"list_contacts", {{"query", nlohmann::json::object()}}},
       }) {
    // One host per call makes each import finish before the next call reads the database.
    answers.push_back(run({call})[0]);
  }
  const auto& preview = answers[1]["ok"];
  ASSERT_TRUE(preview.is_object()) << answers[1];
  EXPECT_EQ(preview["totalRows"], 3);
  EXPECT_EQ(preview["readyRows"], 2);
  // The address occurs twice in the file, yet the preview reports no duplicate, while the import
  // below counts one. The preview of list.txt does report one, for an address already stored.
  EXPECT_EQ(preview["duplicateRows"], 0);
  ASSERT_EQ(preview["issues"].size(), 1u) << preview;
  // The header is row 1 and the record with the line break counts once, so the bad address is row
  // 3.
  EXPECT_EQ(preview["issues"][0]["row"], 3);
  EXPECT_EQ(preview["issues"][0]["field"], "email");

  // Ada and the bad address are imported, and the second Ada row updates the first. The bad
  // address counts as both imported and invalid. Comparing the whole object also catches a field
  // added to the answer.
  EXPECT_EQ(answers[2]["ok"], (nlohmann::json{{"imported", 2}, {"updated", 1}, {"duplicates", 1}, {"invalid", 1},
                                              {"skipped", 0}, {"risky", 0}, {"messages", nlohmann::json::array()}}))
      << answers[2];
  EXPECT_EQ(answers[3]["ok"]["imported"], 1) << answers[3];
  EXPECT_EQ(answers[4]["ok"]["duplicateRows"], 1) << answers[4];
  EXPECT_EQ(answers[5]["ok"]["imported"], 1) << answers[5];
  EXPECT_EQ(answers[5]["ok"]["updated"], 1) << answers[5];

  std::map<std::string, nlohmann::json> by_email;
  for (const auto& contact : answers[6]["ok"]) by_email[contact["email"].get<std::string>()] = contact;
  // Ada, the bad address, Grace and Alan. The later spellings of Ada's address must not have made
  // contacts of their own.
  ASSERT_EQ(by_email.size(), 4u) << answers[6];
  EXPECT_EQ(by_email["ada@example.com"]["firstName"], "Again");
  // The second Ada row leaves notes and consent blank. Blank cells do not erase stored values,
  // while its first name replaces the old one.
  EXPECT_EQ(by_email["ada@example.com"]["notes"], "likes commas, and\nline breaks");
  EXPECT_EQ(by_email["ada@example.com"]["consent"], "opt_in");
  EXPECT_EQ(by_email["grace@example.com"]["company"], "Navy, US");
  EXPECT_EQ(by_email["bad-address"]["verificationStatus"], "incomplete");
}

// Contacts go in, come out as CSV, and go into an empty database, where the values must equal the
// originals and not their guarded spelling.
TEST_F(AudienceHost, ExportsRoundTripThroughTheImport) {
  // Only "chosen" is created. The folder "gone" stays missing, so the second export below has
  // nowhere to write.
  std::filesystem::create_directories(scratch_.path() / "chosen");
  const std::string target = (scratch_.path() / "chosen" / "everyone").string();
  run({{"create_email_list", {{"input", {{"name", "A"}, {"purpose", ""}}}}},
       {"save_contact_custom_field", {{"input", {{"label", "Score"}, {"key", "score"}, {"fieldType", "number"}}}}}});
  // Companies that a spreadsheet would read as numbers (written as stored) or as formulas (guarded).
  const std::vector<std::pair<std::string, bool>> companies{
      {"+6591234567", false}, {"+60 12-345 6789", false}, {"-12.5", false}, {"-5 points", true},
      {"=1+1", true},         {"@SUM(A1)", true},         {"+=cmd", true}};
  // The score of -5 must come back as a number, and the note spans two lines to test the quoting
  // both ways.
  std::string people = "email,first_name,phone,notes,score,company\n"
                       "ada@example.com,=cmd(),+6591234567,\"two\nlines\",-5,\n";
  // Rows c0 to c6 hold one company each, so a wrong cell can be traced to its entry in the table.
  for (std::size_t i = 0; i < companies.size(); ++i)
    people += "c" + std::to_string(i) + "@example.com,C,,,," + companies[i].first + "\n";
  run({{"import_contacts", import_input(1, "a.csv", people)}});
  auto answers = run({
      {"export_contacts", {{"outputPath", target}}},
      {"export_contacts", {{"outputPath", (scratch_.path() / "gone" / "x.csv").string()}}},
      {"export_contacts", {{"format", "TXT"}}},
      {"export_contact_template", nlohmann::json::object()},
  });
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  // The target was given without an extension, and the export adds ".csv" to it.
  EXPECT_EQ(answers[0]["ok"], target + ".csv");
  const std::string exported = slurp(target + ".csv");
  EXPECT_NE(exported.find(",'=cmd(),"), std::string::npos) << exported;
  EXPECT_NE(exported.find(",+6591234567,"), std::string::npos) << exported;
  {
    auto records = csv::read_all(exported);
    ASSERT_TRUE(records) << records.error();
    // The file is parsed again instead of searched as text, so each company is compared as a whole
    // cell. raw_field leaves the leading apostrophe in place, which the comparison needs.
    const auto columns = csv::columns_of(records->at(0));
    std::map<std::string, std::string> company_cells;
    for (std::size_t r = 1; r < records->size(); ++r)
      company_cells[*csv::raw_field((*records)[r], columns, "email")] = *csv::raw_field((*records)[r], columns, "company");
    for (std::size_t i = 0; i < companies.size(); ++i) {
      const auto& [company, guarded] = companies[i];
      // For example "-12.5" must be written as it is, while "-5 points" must be written as "'-5
      // points".
      EXPECT_EQ(company_cells["c" + std::to_string(i) + "@example.com"], (guarded ? "'" : "") + company);
    }
  }
  EXPECT_EQ(answers[1]["error"], "The selected export folder no longer exists.");
  const std::filesystem::path default_export = answers[2]["ok"].get<std::string>();
  EXPECT_EQ(default_export.parent_path(), data_folder() / "exports");
  EXPECT_TRUE(default_export.filename().string().starts_with("contacts-"));
  // The time in the name changes from run to run, so only the prefix and the length are compared
  // with a sample name.
  EXPECT_EQ(default_export.filename().string().size(), std::string("contacts-20260101-000000.txt").size());
  EXPECT_TRUE(answers[3].contains("error")) << answers[3];

  // Into a fresh database: the same fields and the definitions come back.
  std::filesystem::remove_all(data_home());
  // The score definition is not saved again here: it has to arrive with the exported file.
  run({{"create_email_list", {{"input", {{"name", "B"}, {"purpose", ""}}}}}});
  auto again = run({{"import_contacts", import_input(1, "everyone.csv", exported)}});
  auto read = run({{"list_contacts", {{"query", nlohmann::json::object()}}},
      {"list_contact_custom_fields", nlohmann::json::object()},
  });
  // Ada and the seven companies make eight new contacts.
  EXPECT_EQ(again[0]["ok"]["imported"], 1 + companies.size()) << again[0];
  std::map<std::string, nlohmann::json> by_email;
  for (const auto& one : read[0]["ok"]) by_email[one["email"].get<std::string>()] = one;
  for (std::size_t i = 0; i < companies.size(); ++i)
    EXPECT_EQ(by_email["c" + std::to_string(i) + "@example.com"]["company"], companies[i].first);
  const auto& contact = by_email["ada@example.com"];
  EXPECT_EQ(contact["firstName"], "=cmd()");
  EXPECT_EQ(contact["phone"], "+6591234567");
  EXPECT_EQ(contact["notes"], "two\nlines");
  EXPECT_EQ(contact["customFields"], (nlohmann::json{{"score", -5}}));
  EXPECT_EQ(read[1]["ok"][0]["label"], "Score") << read[1];
  EXPECT_EQ(read[1]["ok"][0]["fieldType"], "number") << read[1];
}

// Covers how addresses are normalized in suppressions and generated lists, and what the move and
// the two exports make of the results.
TEST_F(AudienceHost, SuppressionsAndGeneratedAddresses) {
  auto answers = run({
      {"create_email_list", {{"input", {{"name", "A"}, {"purpose", ""}}}}},
      {"add_suppression", {{"input", {{"email", " Stop@Example.com "}, {"reason", "asked"}}}}},
      {"add_suppression", {{"input", {{"email", "stop@example.com"}, {"listId", 1}, {"reason", ""}}}}},
      {"bulk_add_suppressions", {{"input", {{"emails", {"a@example.com", "A@example.com"}}, {"reason", "r"}}}}},
  });
  // Asked once the bulk save answered: a read sent behind it would answer beside it.
  auto more = run({
      {"list_suppressions", nlohmann::json::object()},
      {"generate_random_emails", {{"input", {{"count", 3}, {"domain", " @@Test.Example "}, {"verify", false}}}}},
      {"generate_random_emails", {{"input", {{"count", 0}, {"domain", "x"}, {"verify", false}}}}},
  });
  // The second run's answers are appended, so indexes 4 to 6 belong to it.
  answers.insert(answers.end(), more.begin(), more.end());
  EXPECT_EQ(answers[1]["ok"]["email"], "stop@example.com");
  EXPECT_EQ(answers[2]["ok"]["scope"], "list");
  // The two spellings differ only in case and give one suppression.
  EXPECT_EQ(answers[3]["ok"].size(), 1u);
  EXPECT_EQ(answers[4]["ok"].size(), 3u);
  ASSERT_EQ(answers[5]["ok"].size(), 3u) << answers[5];
  for (const auto& generated : answers[5]["ok"]) {
    EXPECT_TRUE(generated["email"].get<std::string>().ends_with("@test.example")) << generated;
    EXPECT_EQ(generated["verificationStatus"], "unverified");
  }
  EXPECT_EQ(answers[6]["error"], "Generate between 1 and 5,000 email addresses at a time.");

  nlohmann::json emails = nlohmann::json::array();
  // The move takes plain addresses, while the export takes the generated objects as they were
  // answered.
  for (const auto& generated : answers[5]["ok"]) emails.push_back(generated["email"]);
  auto moved = run({
      {"move_generated_emails_to_list", {{"input", {{"emails", emails}, {"listId", 1}, {"consentSource", "Test"}}}}},
      {"export_generated_emails", {{"input", {{"emails", answers[5]["ok"]}, {"format", "txt"}}}}},
      {"export_suppressions", nlohmann::json::object()},
  });
  EXPECT_EQ(moved[0]["ok"], 3) << moved[0];
  const std::string listed = slurp(moved[1]["ok"].get<std::string>());
  // Three addresses give two line feeds: they separate the lines, and none follows the last.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
  EXPECT_TRUE(slurp(moved[2]["ok"].get<std::string>()).starts_with("email,scope,list_id,reason,created_at\n"));
}

}  // namespace
}  // namespace quillmarsh::test
