/*
 * Checks trim and is_blank against one table of Unicode inputs, and sets to_lower beside the
 * ASCII-only ascii_lower and ascii_upper. Every row of the table is used twice: is_blank must be
 * true exactly where the trimmed text is empty.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::text {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\u00A0nbsp\u00A0", "nbsp"},            // no-break space
      {"\u3000ideographic\u3000", "ideographic"},
      {"\u2028line\u2029", "line"},             // line and paragraph separators
      {"\u200Bzero-width", "\u200Bzero-width"},  // U+200B is not White_Space
      {"\u0085next", "next"},                   // NEL
      {"é ", "é"},
      {"\xFF bad", "\xFF bad"},                 // invalid UTF-8 is content
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
    EXPECT_EQ(is_blank(c.input), c.expected.empty()) << c.input;
  }
}

TEST(TextCase, FullUnicodeLowerAndAsciiOnlyMappings) {
  EXPECT_EQ(to_lower("Anna.SMITH@Example.COM"), "anna.smith@example.com");
  EXPECT_EQ(to_lower("ÉLODIE"), "élodie");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // expands
  EXPECT_EQ(to_lower(""), "");
  // The É keeps its bytes here, where to_lower above turns it into é; the ASCII mappings touch
  // only the letters A to Z.
  EXPECT_EQ(ascii_lower("ÉLODIE Ab"), "Élodie ab");
  EXPECT_EQ(ascii_upper("élodie ab"), "éLODIE AB");
}

}  // namespace
}  // namespace quillmarsh::text
