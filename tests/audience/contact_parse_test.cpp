/*
 * Feeds small in-memory files to parse_contacts and checks either the records it keeps or the
 * sentence it refuses them with. In the two parameterized suites a case carries the file name and
 * content, parse() wraps them in an import input, and the test compares the row:email text from
 * rows() or the start of the error. Two plain tests look inside the records, at named fields,
 * custom values and records of the wrong length. Row numbers count from the top of the source, so
 * a header or a dropped record still uses up a number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/audience/contact_import.hpp"

namespace quillmarsh::commands {
namespace {

Result<ParsedContactFile> parse(const std::string& filename, const std::string& content) {
  models::ImportContactsInput input;
  input.filename = filename;
  input.content = content;
  return parse_contacts(input);
}

// Row:email pairs of the kept records.
std::string rows(const ParsedContactFile& file) {
  std::string text;
  for (const auto& c : file.contacts) text += (text.empty() ? "" : " ") + std::to_string(c.row) + ":" + c.email;
  return text;
}

struct ParseCase {
  const char* name;
  std::string filename;
  std::string content;
  std::string rows;
};

class ParseForms : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseForms, KeepsTheRightRowsWithTheirNumbers) {
  auto file = parse(GetParam().filename, GetParam().content);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(rows(*file), GetParam().rows);
}

// The byte order mark is a separate literal because a hex escape takes every hex digit that
// follows it: in "\xBFemail" the "e" would join the escape. The header is row 1, so the first
// record of a table is row 2, while a plain list starts at 1. A .txt file is read as a table when
// its first line has a tab; a tab further down stays part of the address text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseForms,
    ::testing::Values(
        ParseCase{"CsvWithBom", "a.csv", "\xEF\xBB\xBF" "email,first_name\n  Ada@Example.COM ,Ada\n", "2:ada@example.com"},
        ParseCase{"QuotedBreaksKeepRowNumbersByRecord", "a.csv",
                  "email,notes\r\n\"a@b.co\",\"one,\ntwo\"\r\nc@d.co,x\r\n", "2:a@b.co 3:c@d.co"},
        ParseCase{"DroppedRecordsStillCount", "a.csv", "email,company,notes\n,Acme,n\nb@c.co,,\n", "3:b@c.co"},
        ParseCase{"HeaderCaseAndBlanks", "a", " EMAIL \nx@y.co\n", "2:x@y.co"},
        ParseCase{"RightmostEmailColumnWins", "a.csv", "email,Email\nleft@a.co,right@a.co\n", "2:right@a.co"},
        ParseCase{"TabSeparated", "people.TXT", "email\tfirst_name\nx@y.co\tX, Y\n", "2:x@y.co"},
        ParseCase{"PlainListCountsBlankLines", "list.txt", "A@B.co\r\n\r\n  c@d.co\n", "1:a@b.co 3:c@d.co"},
        ParseCase{"PlainListLowersAsciiOnly", "list.txt", "\xC3\x89mile@X.co", "1:\xC3\x89mile@x.co"},
        ParseCase{"PlainListWithBom", "list.txt", "\xEF\xBB\xBF" "a@b.co\n", "1:a@b.co"},
        ParseCase{"TabOnlyInLaterLines", "list.txt", "a@b.co\nx\ty\n", "1:a@b.co 2:x\ty"},
        ParseCase{"PlainListHeaderIsAnAddress", "list.txt", "email\n", "1:email"},
        ParseCase{"HeaderOnly", "a.csv", "email,Bad Key\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The schema cell is JSON inside a quoted CSV cell, so each of its quotes is doubled. It stands
// only in the first record, and the second leaves that cell empty.
TEST(ParseContacts, FillsFieldsCustomValuesAndDefinitions) {
  auto file = parse("x.csv",
                    "__custom_fields_schema,email,first_name,last_name,display_name,phone,custom.tier,shoe_size,"
                    "status,consent\n"
                    "\"[{\"\"id\"\":1,\"\"label\"\":\"\"Tier\"\",\"\"key\"\":\"\"tier\"\",\"\"fieldType\"\":\"\"text\"\","
                    "\"\"options\"\":[],\"\"archived\"\":false,\"\"createdAt\"\":\"\"\"\",\"\"updatedAt\"\":\"\"\"\"}]\","
                    "a@b.co, Ada ,Lovelace,Countess,'+6591234567,Gold,,subscribed,opt_in\n"
                    ",x@y.co,Grace,Hopper,Grace Hopper,,,42,,\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->contacts.size(), 2u);
  const auto& ada = file->contacts[0];
  EXPECT_EQ(ada.first_name, "Ada");
  // The leading apostrophe in the cell is dropped and the plus sign stays.
  EXPECT_EQ(ada.phone, "+6591234567");
  // "Countess" differs from "Ada Lovelace", so it counts as chosen by hand; "Grace Hopper" in the
  // second record equals first plus last name and does not.
  EXPECT_TRUE(ada.display_name_custom);
  EXPECT_EQ(ada.consent, "opt_in");
  // The column custom.tier is stored under "tier", and an empty cell is kept as an empty string.
  EXPECT_EQ(ada.custom_fields, (nlohmann::json{{"tier", "Gold"}, {"shoe_size", ""}}));
  EXPECT_FALSE(file->contacts[1].display_name_custom);
  EXPECT_EQ(file->contacts[1].consent, "");
  ASSERT_EQ(file->custom_field_definitions.size(), 1u);
  EXPECT_EQ(file->custom_field_definitions[0].label, "Tier");
  // shoe_size is listed although the schema does not define it, so the keys come from the columns
  // too.
  EXPECT_EQ(file->custom_field_keys, (std::set<std::string>{"shoe_size", "tier"}));
}

TEST(ParseContacts, ShortAndLongRecords) {
  auto file = parse("x.csv", "email,first_name,last_name\na@b.co\nc@d.co,C,D,extra\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  // A record shorter than the header leaves the remaining fields empty; in a longer one the
  // surplus value is ignored.
  EXPECT_EQ(file->contacts[0].first_name, "");
  EXPECT_EQ(file->contacts[1].last_name, "D");
}

struct FailCase {
  const char* name;
  std::string filename;
  std::string content;
  std::string error_start;
};

class ParseFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseFailures, GiveOneSentence) {
  auto file = parse(GetParam().filename, GetParam().content);
  ASSERT_FALSE(file.has_value());
  // Only the start is compared, since some of these messages go on with details of the failure.
  EXPECT_TRUE(file.error().starts_with(GetParam().error_start)) << file.error();
}

// "email," has a second column with an empty name, which breaks the rule for field keys. That rule
// needs a record to take effect: the HeaderOnly case above has the key "Bad Key" and no records,
// and it parses to an empty result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailures,
    ::testing::Values(
        FailCase{"NoEmailColumn", "a.csv", "name\nx\n", "The contact CSV must include an email column."},
        FailCase{"EmptyFile", "a.csv", "", "The contact CSV must include an email column."},
        FailCase{"NoEmailColumnInTabs", "a.txt", "name\tphone\n", "The contact CSV must include an email column."},
        FailCase{"KeyWithBlank", "a.csv", "email,First Name\na@b.co,x\n",
                 "Field keys must start with a letter and contain only letters, numbers, or underscores."},
        FailCase{"TrailingDelimiter", "a.csv", "email,\na@b.co,\n", "Field keys must start with a letter"},
        FailCase{"BadSchema", "a.csv", "email,__custom_fields_schema\na@b.co,{oops\n",
                 "Unable to read custom field definitions: "},
        FailCase{"UnclosedQuote", "a.csv", "email\n\"a@b.co\n", "Unable to read a contact row: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh::commands
