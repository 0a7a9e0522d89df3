#include "commands/audience/field_rules.hpp"

#include <charconv>

#include "common/text.hpp"

namespace quillmarsh::commands {

std::chrono::year_month_day utc_today() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

Result<std::string> normalize_phone(std::string_view phone) {
  const std::string trimmed = text::trim(phone);
  if (trimmed.empty()) return std::string();
  if (trimmed.front() != '+') return fail("Phone numbers must include a country code and start with +.");
  std::string digits;
  for (char c : std::string_view(trimmed).substr(1)) {
    if (text::is_ascii_digit(c)) {
      digits.push_back(c);
    } else if (c != ' ' && c != '(' && c != ')' && c != '-') {
      return fail("Enter a valid phone number in E.164 format.");
    }
  }
  if (digits.size() < 8 || digits.size() > 15 || digits.front() == '0') {
    return fail("Enter a valid E.164 phone number with 8 to 15 digits.");
  }
  return "+" + digits;
}

Result<std::string> validate_consent(std::string_view consent) {
  std::string value = text::ascii_lower(text::trim(consent));
  for (char& c : value) {
    if (c == '-') c = '_';
  }
  if (value == "opt_in" || value == "unknown" || value == "opt_out") return value;
  return fail("Consent must be Unknown, Opt-in, or Opt-out.");
}

namespace {

// Reads 1 to `max_digits` ASCII digits at `pos`.
bool read_number(std::string_view text, std::size_t& pos, std::size_t max_digits, int& out) {
  std::size_t start = pos;
  while (pos < text.size() && pos - start < max_digits && text::is_ascii_digit(text[pos])) ++pos;
  if (pos == start) return false;
  return std::from_chars(text.data() + start, text.data() + pos, out).ec == std::errc();
}

}  // namespace

Status validate_birthday(std::string_view birthday, std::chrono::year_month_day today) {
  const std::string trimmed = text::trim(birthday);
  if (trimmed.empty()) return {};
  // Year of four digits; month and day of one or two.
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  bool read = read_number(trimmed, pos, 4, year) && pos == 4 && pos < trimmed.size() && trimmed[pos++] == '-' &&
              read_number(trimmed, pos, 2, month) && pos < trimmed.size() && trimmed[pos++] == '-' &&
              read_number(trimmed, pos, 2, day) && pos == trimmed.size();
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!read || !date.ok()) return fail("Birthday must use YYYY-MM-DD format.");
  if (date > today) return fail("Birthday cannot be in the future.");
  return {};
}

Result<std::string> normalize_currency(std::string_view currency) {
  std::string value = text::ascii_upper(text::trim(currency));
  if (value.empty()) return value;
  if (value.size() == 3 && text::is_ascii_letter(value[0]) && text::is_ascii_letter(value[1]) &&
      text::is_ascii_letter(value[2])) {
    return value;
  }
  return fail("Currency must be a three-letter code such as SGD or USD.");
}

Result<std::string> normalize_two_letter_code(std::string_view label, std::string_view name,
                                              std::string_view code) {
  const std::string trimmed_name = text::trim(name);
  const std::string trimmed_code = text::trim(code);
  const bool well_formed =
      trimmed_code.size() == 2 && text::is_ascii_letter(trimmed_code[0]) && text::is_ascii_letter(trimmed_code[1]);
  if (!trimmed_name.empty() ? well_formed : trimmed_code.empty()) return text::ascii_upper(trimmed_code);
  return fail(std::string(label) + " must include its full name and two-letter code.");
}

}  // namespace quillmarsh::commands
