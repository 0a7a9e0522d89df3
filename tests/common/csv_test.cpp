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
  auto records = csv::read_all("a\n\"open,\n");
  ASSERT_FALSE(records.has_value());
  EXPECT_NE(records.error().find("record 2"), std::string::npos) << records.error();
}

TEST(Csv, WritesCellsQuotedOnlyWhenNeeded) {
  EXPECT_EQ(csv::line({"a", "b,c", "say \"hi\"", "x\ny", ""}, ','), "a,\"b,c\",\"say \"\"hi\"\"\",\"x\ny\",\n");
  EXPECT_EQ(csv::line({"a,b", "c\td"}, '\t'), "a,b\t\"c\td\"\n");
}

TEST(Csv, FormulaCellsAreWrittenAsTextAndReadBack) {
  for (const std::string value : {"=1+1", "+6591234567", "-5", "@SUM(A1)", "'quoted", "''", "'=x", "plain", "", "'"}) {
    const std::string written = csv::line({value}, ',');
    const char first = written.front() == '"' ? written[1] : written.front();
    if (!value.empty() && std::string("=+-@'").find(value.front()) != std::string::npos) EXPECT_EQ(first, '\'') << value;
    auto back = csv::read_all(written);
    ASSERT_TRUE(back.has_value());
    const std::string cell = back->empty() ? std::string() : (*back)[0][0];
    EXPECT_EQ(csv::unguard(cell), value) << written;
  }
  EXPECT_EQ(csv::unguard("'abc"), "'abc");
}

}  // namespace
}  // namespace quillmarsh
