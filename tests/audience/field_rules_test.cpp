/*
 * Tests the rules for single contact fields: phone, consent, birthday, currency and paired name
 * and code. Each table lists inputs with either the canonical text or the exact refusal, and where
 * several refusals could apply the rows also fix which one wins. Birthdays are checked against a
 * fixed date, and once against the real UTC date.
 */
#include "commands/audience/field_rules.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quillmarsh::commands {
namespace {

using namespace std::chrono;

// Expected canonical value, or the refusal sentence when `ok` is false.
struct Case {
  std::string input;
  bool ok;
  std::string expected;
};

// Checks one rule's answer against a case of the table.
void expect_case(const Result<std::string>& result, const Case& c) {
  // A failed assertion returns from this helper alone, so the calling loop still goes on to the
  // remaining rows.
  if (c.ok) {
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.input;
  } else {
    ASSERT_FALSE(result.has_value()) << c.input << " gave " << *result;
    EXPECT_EQ(result.error(), c.expected) << c.input;
  }
}

// The three phone refusals in the order they apply: missing plus, then a forbidden character, then
// the digit count or a leading zero.
constexpr const char* kNoPlus = "Phone numbers must include a country code and start with +.";
constexpr const char* kBadChar = "Enter a valid phone number in E.164 format.";
constexpr const char* kDigits = "Enter a valid E.164 phone number with 8 to 15 digits.";

TEST(NormalizePhone, Table) {
  // Spaces, hyphens and parentheses are dropped, so "+1 (234) 567-8900" becomes "+12345678900"
  // with 11 digits. "+ - ()" consists of a plus and separators, leaving no digits, and gets the
  // digit refusal. A second plus, a dot or a slash is a forbidden character. A tab counts as blank
  // around the input but is refused between digits.
  const Case cases[] = {
      {"", true, ""},
      {"   \t", true, ""},
      {"+1 (234) 567-8900", true, "+12345678900"},
      {"  +6591234567  ", true, "+6591234567"},
      {"+12345678", true, "+12345678"},                  // 8 digits
      {"+123456789012345", true, "+123456789012345"},    // 15 digits
      {"+1234567", false, kDigits},                      // 7 digits
      {"+1234567890123456", false, kDigits},             // 16 digits
      {"+0123456789", false, kDigits},                   // leading zero
      {"+", false, kDigits},
      {"+ - ()", false, kDigits},
      {"0065 9123 4567", false, kNoPlus},                // 00 instead of plus
      {"6591234567", false, kNoPlus},
      {"abc+123", false, kNoPlus},                       // plus check comes first
      {"+1 234 567 8900 ext five", false, kBadChar},
      {"+1 234 567 8900 x5", false, kBadChar},
      {"++12345678", false, kBadChar},
      {"+1.234.567.8900", false, kBadChar},
      {"+1/2345678900", false, kBadChar},
      {"+١٢٣٤٥٦٧٨٩", false, kBadChar},                   // Arabic-Indic digits
      {"+1\t2345678900", false, kBadChar},                // only the ASCII space separates
  };
  for (const auto& c : cases) {
    expect_case(normalize_phone(c.input), c);
  }
}

TEST(ValidateConsent, Table) {
  constexpr const char* kBad = "Consent must be Unknown, Opt-in, or Opt-out.";
  // Input is trimmed, including the no-break space U+00A0, then matched without regard to case and
  // with a hyphen read as an underscore. Nothing looser passes: "opt in", "optin" and the doubled
  // underscore in "opt__in" are refused. Blank is refused as well, unlike for phone, birthday and
  // currency.
  const Case cases[] = {
      {"opt_in", true, "opt_in"},   {"Opt-In", true, "opt_in"},     {"OPT_IN", true, "opt_in"},
      {"  opt-in  ", true, "opt_in"}, {" OPT_OUT ", true, "opt_out"}, {"Opt-Out", true, "opt_out"},
      {"Unknown", true, "unknown"}, {"\u00A0unknown", true, "unknown"},
      {"", false, kBad},            {"opt in", false, kBad},        {"optin", false, kBad},
      {"yes", false, kBad},         {"opt__in", false, kBad},       {"ÓPT_IN", false, kBad},
  };
  for (const auto& c : cases) {
    expect_case(validate_consent(c.input), c);
  }
}

TEST(ValidateBirthday, Table) {
  constexpr const char* kFormat = "Birthday must use YYYY-MM-DD format.";
  constexpr const char* kFuture = "Birthday cannot be in the future.";
  // A fixed date makes the boundary exact: 2026-12-15 passes and 2026-12-16 is in the future.
  const year_month_day today{year{2026}, December, day{15}};
  // The year needs four digits, while month and day may have one or two, so "1990-5-7" passes and
  // "1990-005-17" does not. A well-formed date that is not in the calendar, such as 2001-02-29,
  // gets the format refusal. Trailing text after the day is refused too.
  const Case cases[] = {
      {"", true, ""},
      {"   ", true, ""},
      {"1990-05-17", true, ""},
      {" 1990-05-17 ", true, ""},
      {"2026-12-15", true, ""},  // today
      {"2000-02-29", true, ""},  // leap day
      {"1990-5-7", true, ""},    // one-digit month and day are read
      {"2026-12-16", false, kFuture},
      {"2027-01-01", false, kFuture},
      {"2001-02-29", false, kFormat},  // does not exist
      {"1990-13-01", false, kFormat},
      {"1990-00-10", false, kFormat},
      {"1990-04-31", false, kFormat},
      {"17/05/1990", false, kFormat},
      {"1990-05-17T00:00", false, kFormat},
      {"1990-05-17x", false, kFormat},
      {"90-05-17", false, kFormat},
      {"19900-05-17", false, kFormat},
      {"1990/05/17", false, kFormat},
      {"1990-05-", false, kFormat},
      {"-1990-05-17", false, kFormat},
      {"1990-005-17", false, kFormat},
  };
  for (const auto& c : cases) {
    auto result = validate_birthday(c.input, today);
    // For accepted rows just success is checked, so their empty expected text is not compared,
    // even where the input is a real date.
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << c.input << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error(), c.expected) << c.input;
    }
  }
}

TEST(ValidateBirthday, ComparesWithTheUtcDate) {
  // Calling the rule without a date makes it use the current day, which must agree with
  // utc_today().
  const auto today = utc_today();
  // Going through sys_days lets the extra day roll over month and year ends, so 31 December is
  // followed by 1 January.
  const auto tomorrow = year_month_day{sys_days{today} + days{1}};
  auto format = [](year_month_day d) {
    char buffer[16];
    // Zero padding gives the YYYY-MM-DD form. A four-digit year needs 10 characters plus the
    // terminator, which fits the 16-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return std::string(buffer);
  };
  EXPECT_TRUE(validate_birthday(format(today)).has_value());
  EXPECT_EQ(validate_birthday(format(tomorrow)).error(), "Birthday cannot be in the future.");
}

TEST(NormalizeCurrency, Table) {
  constexpr const char* kBad = "Currency must be a three-letter code such as SGD or USD.";
  // The rule checks the form, not a list of real currencies: after trimming and uppercasing, three
  // ASCII letters are enough, so "XYZ" passes while "12A" and "ÉUR" do not.
  const Case cases[] = {
      {"", true, ""},        {"  ", true, ""},       {"usd", true, "USD"},    {" sGd ", true, "SGD"},
      {"XYZ", true, "XYZ"},  {"US$", false, kBad},   {"EURO", false, kBad},   {"EU", false, kBad},
      {"U S", false, kBad},  {"12A", false, kBad},   {"ÉUR", false, kBad},
  };
  for (const auto& c : cases) {
    expect_case(normalize_currency(c.input), c);
  }
}

TEST(NormalizeTwoLetterCode, Table) {
  // The name and the code are valid together or blank together; one without the other is refused.
  // On success the result is the code alone, uppercased.
  struct CodeCase {
    std::string label, name, code;
    std::optional<std::string> expected;  // none: refused
  };
  // "É" takes two bytes in UTF-8, so a check of byte length alone would let it through as a
  // two-letter code.
  const CodeCase cases[] = {
      {"Country", "Malaysia", "my", "MY"},
      {"Country", " Malaysia ", " My ", "MY"},
      {"Country", "", "", ""},
      {"Country", "  ", " ", ""},
      {"Country", "", "MY", std::nullopt},          // code without a name
      {"Country", "Malaysia", "", std::nullopt},    // name without a code
      {"Country", "Malaysia", "MYS", std::nullopt}, // three letters
      {"Country", "Malaysia", "M1", std::nullopt},
      {"Country", "Malaysia", "É", std::nullopt},
      {"Language", "English", "EN", "EN"},
      {"Language", "", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = normalize_two_letter_code(c.label, c.name, c.code);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.name << "/" << c.code;
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << "/" << c.code;
      // The caller's label opens the sentence, so one rule serves both country and language.
      EXPECT_EQ(result.error(), c.label + " must include its full name and two-letter code.");
    }
  }
}

}  // namespace
}  // namespace quillmarsh::commands
