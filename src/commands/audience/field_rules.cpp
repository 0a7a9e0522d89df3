/*
 * Checks what users enter for contacts and turns it into the form to store, or into a sentence
 * that says what is wrong. It uses no database; definitions and today's date come in as arguments.
 * The first half handles built-in fields such as phone, consent and birthday. The second handles
 * custom values: normalize_custom_field_values passes each defined value that is present to
 * normalize_custom_field_value, which picks the rule by field type and reuses validate_birthday
 * for dates.
 */
#include "commands/audience/field_rules.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <locale.h>

#include "common/text.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::commands {

Status check_value_length(std::string_view label, std::string_view value) {
  if (!text::longer_than(value, models::kContactFieldLimit)) return {};
  return fail(std::string(label) + " must be at most 16,384 characters.");
}


// The system clock counts in UTC, and flooring to days drops the time, so the date can differ from
// the user's local one: late in the UTC evening it is already tomorrow further east.
std::chrono::year_month_day utc_today() {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
}

// Empty input is accepted and stays empty. "+65 (8123) 4567" gives the digits 6581234567 and
// returns "+6581234567"; a letter, a dot or a second plus sign is refused.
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
  // The length tests come first, so front() is never called on an empty string.
  if (digits.size() < 8 || digits.size() > 15 || digits.front() == '0') {
    return fail("Enter a valid E.164 phone number with 8 to 15 digits.");
  }
  return "+" + digits;
}

// " Opt-In " becomes "opt_in". Empty input is refused, not taken as unknown.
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
  // At most four digits are asked for here, so the number fits an int. Without a digit, pos stays
  // where it was.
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
  // Each part depends on the position the one before it left, so the order is fixed. "24-02-09"
  // stops at pos 2 and fails the test for 4; "2024-2-9" passes; text after the day fails the last
  // test.
  bool read = read_number(trimmed, pos, 4, year) && pos == 4 && pos < trimmed.size() && trimmed[pos++] == '-' &&
              read_number(trimmed, pos, 2, month) && pos < trimmed.size() && trimmed[pos++] == '-' &&
              read_number(trimmed, pos, 2, day) && pos == trimmed.size();
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The date is built even when reading stopped early, so `read` must be tested too. ok() refuses
  // days that do not exist, such as 2023-02-29.
  if (!read || !date.ok()) return fail("Birthday must use YYYY-MM-DD format.");
  if (date > today) return fail("Birthday cannot be in the future.");
  return {};
}

Result<std::string> normalize_currency(std::string_view currency) {
  std::string value = text::ascii_upper(text::trim(currency));
  if (value.empty()) return value;
  // Only the shape is checked, so any three letters pass; "usd" returns "USD".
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
  // With a name the code must be two letters; without a name it must be empty. "Singapore" with
  // "sg" gives "SG", both empty give an empty code, and one without the other is refused.
  if (!trimmed_name.empty() ? well_formed : trimmed_code.empty()) return text::ascii_upper(trimmed_code);
  return fail(std::string(label) + " must include its full name and two-letter code.");
}

}  // namespace quillmarsh::commands

namespace quillmarsh::commands {

namespace {

// A string trimmed, null as empty text, anything else as its compact JSON text.
std::string text_form(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return text::trim(value.get_ref<const std::string&>());
  // A JSON 1 becomes "1" and true becomes "true", so numbers and booleans go through the same text
  // rules as typed input.
  return models::dump(value);
}

// A decimal literal: optional sign, digits with an optional point, an optional exponent.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so ".5" and "5." pass and "." does
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && text::is_ascii_digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over refuses the text. This matters because strtod would read "0x1A" as
  // hexadecimal and stop quietly at the x in "12x".
  return i == s.size();
}

// The words that read as a number but name no finite one.
bool is_non_finite_word(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const std::string word = text::ascii_lower(s);
  return word == "inf" || word == "infinity" || word == "nan";
}

// Locale-independent conversion; overflow gives infinity, underflow the nearest tiny value or zero.
double to_double(const std::string& literal) {
  // Made once, on the first call, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would read "1.5" as 1.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(literal.c_str(), nullptr, c_locale);
}

}  // namespace

// Returns the value to store, or a refusal that opens with the field's label. Blank input is
// accepted for every supported type: it gives "" for text, date and single_select, null for number
// and boolean, and an empty array for multi_select.
Result<nlohmann::json> normalize_custom_field_value(const models::ContactCustomField& field,
                                                    const nlohmann::json& value,
                                                    std::chrono::year_month_day today) {
  const std::string& type = field.field_type;
  auto refuse = [&](std::string_view sentence) { return fail(field.label + std::string(sentence)); };

  if (type == "multi_select") {
    std::vector<std::string> choices;
    auto keep = [&](std::string_view piece) {
      std::string trimmed = text::trim(piece);
      if (!trimmed.empty()) choices.push_back(std::move(trimmed));
    };
    // Elements of an array that are not strings are passed over.
    if (value.is_array()) {
      for (const auto& element : value) {
        if (element.is_string()) keep(element.get_ref<const std::string&>());
      }
    } else {
      const std::string whole = text_form(value);
      std::size_t start = 0;
      for (;;) {
        std::size_t bar = whole.find('|', start);
        // For "Red|Blue" the bar at 3 gives "Red", then the search from 4 finds none and the rest,
        // "Blue", is taken. After a trailing bar the rest is empty, and `keep` drops it.
        keep(std::string_view(whole).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    for (const auto& choice : choices) {
      // The comparison is exact, including case; one unknown choice refuses the whole value. Order
      // and repeats are kept.
      if (std::find(field.options.begin(), field.options.end(), choice) == field.options.end()) {
        return refuse(" contains an unsupported choice.");
      }
    }
    return nlohmann::json(choices);
  }

  const std::string form = text_form(value);
  if (type == "text") return nlohmann::json(form);
  if (type == "date") {
    if (form.empty()) return nlohmann::json("");
    if (!validate_birthday(form, today)) return refuse(" must be a valid date that is not in the future.");
    return nlohmann::json(form);
  }
  if (type == "number") {
    if (form.empty()) return nlohmann::json(nullptr);
    // The literal test below would refuse these words as well; asking first gives the user the
    // more exact sentence.
    if (is_non_finite_word(form)) return refuse(" must be a finite number.");
    if (!is_decimal_literal(form)) return refuse(" must be a valid number.");
    const double number = to_double(form);
    // "1e999" is a well-formed literal but overflows to infinity, which JSON cannot represent.
    if (!std::isfinite(number)) return refuse(" must be a finite number.");
    return nlohmann::json(number);
  }
  if (type == "boolean") {
    if (value.is_boolean()) return value;
    if (form.empty()) return nlohmann::json(nullptr);
    const std::string word = text::ascii_lower(form);
    if (word == "1" || word == "yes" || word == "true") return nlohmann::json(true);
    if (word == "0" || word == "no" || word == "false") return nlohmann::json(false);
    return refuse(" must be Yes or No.");
  }
  if (type == "single_select") {
    if (form.empty()) return nlohmann::json("");
    if (std::find(field.options.begin(), field.options.end(), form) == field.options.end()) {
      return refuse(" must use one of its configured choices.");
    }
    return nlohmann::json(form);
  }
  return refuse(" uses an unsupported field type.");
}

Result<nlohmann::json> normalize_custom_field_values(const std::vector<models::ContactCustomField>& fields,
                                                     const nlohmann::json& values,
                                                     std::chrono::year_month_day today) {
  if (!values.is_object()) return fail("Custom personalization values must be an object.");
  // Starting from a copy keeps values whose key matches none of the given fields, and leaves
  // `found` valid, since only the copy is written.
  nlohmann::json result = values;
  for (const auto& field : fields) {
    auto found = values.find(field.key);
    // A field without a value is skipped, not added as empty.
    if (found == values.end()) continue;
    auto canonical = normalize_custom_field_value(field, *found, today);
    // The first refusal ends the pass, and the partly converted copy is dropped.
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    result[field.key] = std::move(*canonical);
  }
  return result;
}

}  // namespace quillmarsh::commands
