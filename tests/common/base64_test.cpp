/*
 * Checks that decoding accepts only padded base64 in its one canonical spelling, that encoding
 * gives the same text back, and that each refusal names its fault.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"

using namespace quillmarsh;

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/8=", "\xfb\xff"}}) {
    auto decoded = base64::decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
    EXPECT_EQ(base64::encode(bytes), text);
  }
}

// Offsets count from 0 and symbols are given as byte values, so the line break at offset 4 is
// symbol 10. Zh== has correct padding but is refused: h stands for 33, binary 100001, and only its
// top two bits belong to the byte, so the other four must be zero, as in g.
TEST(Base64, NamesTheFault) {
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
           {" Zm9v", "Invalid symbol 32, offset 0."},
           {"Zm-v", "Invalid symbol 45, offset 2."},
           {"Zg==Zg==", "Invalid symbol 61, offset 2."},
           {"Z", "Invalid input length: 1"},
           {"Zm9vY", "Invalid input length: 5"},
           {"Zg", "Invalid padding"},
           {"Zg=", "Invalid padding"},
           {"Zm8", "Invalid padding"},
           {"Zg===", "Invalid padding"},
           {"Zm9v=", "Invalid padding"},
           {"Zm9v==", "Invalid padding"},
           {"=", "Invalid padding"},
           {"Zh==", "Invalid last symbol 104, offset 1."},
           {"Zm9=", "Invalid last symbol 57, offset 2."},
       }) {
    auto decoded = base64::decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), error) << text;
  }
}
