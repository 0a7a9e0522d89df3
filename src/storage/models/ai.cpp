/*
 * Turns metric text into numbers without reporting errors: metric_integer builds on metric_real,
 * so both read the same texts.
 */
#include "storage/models/ai.hpp"

#include <charconv>
#include <limits>

namespace quillmarsh::models {

double metric_real(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  // from_chars accepts a leading minus but no plus, so "+12" would otherwise read as 0.
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range: keep the sign and the direction so clamping still holds.
    const bool negative = !digits.empty() && digits.front() == '-';
    // from_chars reports overflow and underflow with the same error and leaves value unset, so the
    // exponent's sign tells them apart: "1e-400" gives 0, "-1e400" gives minus infinity.
    const auto exponent = digits.find_first_of("eE");
    const bool tiny = exponent != std::string_view::npos && exponent + 1 < digits.size() && digits[exponent + 1] == '-';
    if (tiny) return 0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A partly read text counts as unreadable: "12abc" gives 0, not 12.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// Going through double lets "12.9" be read, but whole numbers beyond 2^53 may lose their last
// digits.
std::int64_t metric_integer(std::optional<std::string_view> text) { return clamp_to_i64(metric_real(text)); }

}  // namespace quillmarsh::models
