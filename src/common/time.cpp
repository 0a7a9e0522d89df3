/*
 * Converts between nanosecond instants and UTC date text. What format_rfc3339 writes,
 * parse_rfc3339 reads back for the years it accepts. Parsing walks the fixed date and time
 * columns, then the fraction, then the offset, and gives nullopt at the first part that does not
 * fit. No state is kept between calls.
 */
#include "common/time.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quillmarsh::time {

std::string rfc3339_now() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string format_rfc3339(Instant now) {
  // Rounding down rather than toward zero keeps the remainder between 0 and 999999999 for instants
  // before 1970 too, so the fraction never carries a minus sign.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = (now - seconds).count();
  std::string fraction;
  if (nanos != 0) {
    // The dot and nine digits make 10 characters, and groups of three zeros are cut while more
    // than one group is left: 120000000 ns goes from .120000000 to .120000 to .120.
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.size() > 4 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", seconds, fraction);
}

std::string file_stamp_now() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}", seconds);
}

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index, so the columns up to 18 can be read
  // without checks of their own.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    int places = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are passed over without being added, which also keeps nanos from
      // overflowing on a long fraction.
      if (places < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++places;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: .5 leaves 5 after one place, and eight more tens
    // make 500000000.
    for (; places < 9; ++places) nanos *= 10;
  }
  if (i >= text.size()) return std::nullopt;  // the offset is required

  int offset_minutes = 0;
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh, om;
    if (!digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' || !digits(text, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // An Instant counts nanoseconds in 64 bits: years 1678 to 2261. A date outside that range is
  // refused rather than wrapped around into another time.
  if (const int y = static_cast<int>(date.year()); y < 1678 || y > 2261) return std::nullopt;
  const auto local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  // Local time minus its offset is UTC: 01:30 at +02:00 becomes 23:30 of the day before.
  return Instant{local - minutes{offset_minutes}};
}

}  // namespace quillmarsh::time
