/*
 * Checks which texts count as a bare email address and that the others are refused with a reason.
 * A table of texts runs through check and is_valid, which must give the same verdict. Separate
 * tests pin the wording of some reasons and the way the domain is cut off. The tests share only
 * constants, so their order does not matter.
 */
#include "common/address.hpp"

#include <gtest/gtest.h>

#include "test_support/printable.hpp"

#include <string>

namespace {

using quillmarsh::address::check;
using quillmarsh::address::domain_of;
using quillmarsh::address::is_valid;

struct Case {
  std::string text;
  bool valid;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Case. The text goes through printable because some cases hold NUL, control characters or
// malformed UTF-8.
void PrintTo(const Case& c, std::ostream* os) { *os << "[" << quillmarsh::test::printable(c.text) << "] " << (c.valid ? "valid" : "invalid"); }

class AddressSyntax : public ::testing::TestWithParam<Case> {};

TEST_P(AddressSyntax, AcceptsOnlyBareAddresses) {
  const Case& c = GetParam();
  const auto result = check(c.text);
  EXPECT_EQ(result.has_value(), c.valid) << "address: [" << c.text << "]"
                                         << (result ? "" : " reason: " + result.error());
  // The error may be read only when there is no value; the failure message above keeps to that
  // too.
  if (!result) {
    EXPECT_FALSE(result.error().empty());
  }
  EXPECT_EQ(is_valid(c.text), c.valid);
}

// The longest accepted local part, and below it the longest accepted domain label. The table adds
// one more character to each to show the refusal.
const std::string kLocal64(64, 'a');
const std::string kLabel63(63, 'b');

// Texts with an inner NUL are given with a byte count, since a plain literal would end at the NUL:
// ada, the NUL and @example.com make 16. The longest accepted address has three labels of 63, one
// of 60, three dots and a@ in front, 254 characters in all. With 61 the total is 255 and it is
// refused, though the domain alone is only 253, so the limit is on the whole address.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressSyntax,
    ::testing::Values(
        // Ordinary addresses.
        Case{"ada@example.com", true}, Case{"Ada.Lovelace@Example.COM", true},
        Case{"first.last+tag@sub.example.co.uk", true}, Case{"a@b", true},  // single label
        Case{"o'neil@example.ie", true}, Case{"x!#$%&*+/=?^_`{|}~-@example.com", true},
        Case{"user@xn--bcher-kva.example", true}, Case{"user@bücher.example", true},
        Case{"用户@例子.中国", true}, Case{"a@1.2.3.4.example", true},
        Case{"a@sub-domain.example", true},
        // Quoted local parts.
        Case{"\"john doe\"@example.com", true}, Case{"\"a@b\"@example.com", true},
        Case{"\"quote\\\"inside\"@example.com", true}, Case{"\"unclosed@example.com", false},
        Case{"\"a\"b\"@example.com", false},
        // Address literals.
        Case{"user@[192.0.2.1]", true}, Case{"user@[IPv6:2001:db8::1]", true},
        Case{"user@[300.0.0.1]", false}, Case{"user@[IPv6:zz::1]", false},
        Case{"user@[192.0.2.1", false}, Case{"user@[example.com]", false},
        // Missing pieces.
        Case{"", false}, Case{"plainaddress", false}, Case{"@example.com", false},
        Case{"user@", false}, Case{"@", false},
        // Display names and angle brackets are not bare addresses.
        Case{"Ada <ada@example.com>", false}, Case{"<ada@example.com>", false},
        Case{"ada@example.com>", false},
        // White space, line breaks and controls (header injection).
        Case{" ada@example.com", false}, Case{"ada@example.com ", false},
        Case{"ada lovelace@example.com", false}, Case{"ada@example.com\r\nBcc: x@y.z", false},
        Case{"ada@exa\nmple.com", false}, Case{std::string("ada\0@example.com", 16), false},
        Case{"ada\t@example.com", false}, Case{"\"a\r\nb\"@example.com", false},
        // Dots.
        Case{".ada@example.com", false}, Case{"ada.@example.com", false},
        Case{"a..da@example.com", false}, Case{"ada@example..com", false},
        Case{"ada@.example.com", false}, Case{"ada@example.com.", false},
        // Domain labels.
        Case{"ada@-example.com", false}, Case{"ada@example-.com", false},
        Case{"ada@exa_mple.com", false}, Case{"ada@exa mple.com", false},
        Case{"ada@example.com,bob@example.com", false}, Case{"a@b@c.com", false},
        Case{"ada@" + kLabel63 + ".com", true}, Case{"ada@" + kLabel63 + "b.com", false},
        // Lengths.
        Case{kLocal64 + "@example.com", true}, Case{kLocal64 + "a@example.com", false},
        Case{"a@" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(60, 'c'), true},
        Case{"a@" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'c'), false},
        // Malformed UTF-8 and C1 controls.
        Case{"ad\xC3@example.com", false}, Case{"ada@ex\xFFmple.com", false},
        Case{"ada@\xC0\xAE.com", false}, Case{"ad\xC2\x85@example.com", false},
        // Inside quotes and literals only what SMTP allows: a C interface must see the stored address.
        Case{std::string("a@[1.2.3.4\0zz]", 14), false}, Case{std::string("b@[10.0.0.1\0 evil]", 18), false},
        Case{"\"\\\xFF\"@a", false}, Case{"\"\\\xC3\xA9\"@a", false}, Case{"\"\xC3\xA9\"@a", true},
        Case{"\"a\xFF" "b\"@a", false}, Case{"\"\\ \"@a", true}, Case{"\"\\~\"@a", true},
        Case{std::string("\"a\0b\"@a", 7), false}, Case{std::string("\"\\\0\"@a", 6), false},
        Case{"\"a\tb\"@a", false}, Case{"\"\\\t\"@a", false}, Case{"\"a\x7F\"@a", false},
        Case{"\"\\\x7F\"@a", false}, Case{"a@[1.2.3.4\x7F]", false}, Case{"a@[ 1.2.3.4]", false},
        Case{"a@[IPv6:::1\t]", false}, Case{"a@[\xC3\xA9]", false}, Case{"a@[IPv6:::1]", true},
        Case{"a@[]", false}, Case{"a@[", false}));

TEST(AddressSyntax, ReasonsNameTheProblem) {
  EXPECT_EQ(check("plainaddress").error(), "the address is missing an at sign");
  EXPECT_EQ(check("@example.com").error(), "the local part is empty");
  EXPECT_EQ(check("user@").error(), "the domain is empty");
  // The line break is named as such, before any complaint about the local part it stands in.
  EXPECT_EQ(check("a\r\n@b.c").error(), "the address holds a line break");
  EXPECT_EQ(check(std::string("a@[1.2.3.4\0zz]", 14)).error(), "the address literal holds a control character");
  EXPECT_EQ(check("\"\\\xFF\"@a").error(), "the quoted local part escapes a character other than printable ASCII");
}

// Taking the last at sign keeps one inside a quoted local part from being read as the separator.
// An empty domain and a missing at sign both give an empty string, so a caller cannot tell them
// apart from this result.
TEST(AddressSyntax, DomainIsTheTextAfterTheLastAtSign) {
  EXPECT_EQ(domain_of("\"a@b\"@example.com"), "example.com");
  EXPECT_EQ(domain_of("user@"), "");
  EXPECT_EQ(domain_of("nobody"), "");
}

}  // namespace
