/*
 * Checks reading and writing of delimited text and the apostrophe guard that makes a spreadsheet
 * show a formula-like cell as text. Reading goes through read_all and writing through line; the
 * last test joins them by writing each value, reading it back and passing it to unguard, which
 * must restore it. Since read_all leaves the guard in place, a reader has to call unguard to get
 * the stored value.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh {
namespace {

using Records = std::vector<csv::Record>;

struct ReadCase {
  const char* name;
  std::string text;
  char delimiter;
  Records expected;
};

class CsvRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvRead, GivesTheRecords) {
  auto records = csv::read_all(GetParam().text, GetParam().delimiter);
  ASSERT_TRUE(records.has_value()) << records.error();
  EXPECT_EQ(*records, GetParam().expected);
}

// A blank line gives no record, but a line holding only an empty quoted cell gives a record with
// one empty cell. The last argument builds the test names, so each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvRead,
    ::testing::Values(
        ReadCase{"Plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF" "email\nx@y.z", ',', {{"email"}, {"x@y.z"}}},
        ReadCase{"QuotedCommaQuoteAndBreak", "a\n\"1,2\",\"say \"\"hi\"\"\",\"two\r\nlines\"\n", ',',
                 {{"a"}, {"1,2", "say \"hi\"", "two\r\nlines"}}},
        ReadCase{"LineEndsAndBlankLines", "a\r\n\r\nb\rc\n\n", ',', {{"a"}, {"b"}, {"c"}}},
        ReadCase{"Tabs", "a\tb\n1,5\t \n", '\t', {{"a", "b"}, {"1,5", " "}}},
        ReadCase{"EmptyCells", ",\n\"\"\n", ',', {{"", ""}, {""}}},
        ReadCase{"NothingTrimmed", " a , b \n", ',', {{" a ", " b "}}},
        ReadCase{"Empty", "", ',', {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Csv, AnUnclosedQuoteIsAnError) {
  // The header is record 1, so the quote left open is in record 2.
  auto records = csv::read_all("a\n\"open,\n");
  ASSERT_FALSE(records.has_value());
  EXPECT_NE(records.error().find("record 2"), std::string::npos) << records.error();
}

TEST(Csv, WritesCellsQuotedOnlyWhenNeeded) {
  EXPECT_EQ(csv::line({"a", "b,c", "say \"hi\"", "x\ny", ""}, ','), "a,\"b,c\",\"say \"\"hi\"\"\",\"x\ny\",\n");
  // The need for quotes depends on the delimiter: here the comma stays bare and the tab is quoted.
  EXPECT_EQ(csv::line({"a,b", "c\td"}, '\t'), "a,b\t\"c\td\"\n");
}

TEST(Csv, OnlyFormulaCellsAreGuardedAndEveryCellReadsBack) {
  struct Case {
    std::string value;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           // Phone numbers and signed numbers stay as they are.
           {"+6591234567", "+6591234567"},
           {"+60 12-345 6789", "+60 12-345 6789"},
           {"+1 (555) 010-0000", "+1 (555) 010-0000"},
           {"-12.5", "-12.5"},
           {"-5", "-5"},
           // Anything else after a sign, and every "=" or "@", is shown as text.
           {"-5 points", "'-5 points"},
           {"+=cmd", "'+=cmd"},
           {"+", "'+"},
           {"-", "'-"},
           {"- .", "'- ."},
           {"=1+1", "'=1+1"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {R"q(=HYPERLINK("x","y"))q", R"q("'=HYPERLINK(""x"",""y"")")q"},
           // A leading apostrophe of the value itself is kept by doubling it.
           {"'quoted", "''quoted"},
           {"''", "'''"},
           {"'=x", "''=x"},
           {"'", "''"},
           {"plain", "plain"},
           {"", ""},
           {"5-3", "5-3"},
       }) {
    const std::string written = csv::line({c.value}, ',');
    EXPECT_EQ(written, c.written + "\n") << c.value;
    auto back = csv::read_all(written);
    ASSERT_TRUE(back.has_value());
    // An empty value is written as a bare line end, which reads back as no record at all, so that
    // result is taken as an empty cell.
    const std::string cell = back->empty() ? std::string() : (*back)[0][0];
    EXPECT_EQ(csv::unguard(cell), c.value) << written;
  }
  // A single apostrophe before ordinary text is not a guard, because line doubles a leading
  // apostrophe, so unguard leaves it alone.
  EXPECT_EQ(csv::unguard("'abc"), "'abc");
  // Files written when signed numbers were guarded too read back as the numbers.
  EXPECT_EQ(csv::unguard("'+6591234567"), "+6591234567");
  EXPECT_EQ(csv::unguard("'-12.5"), "-12.5");
}

}  // namespace
}  // namespace quillmarsh
