#pragma once
// The current time in the two written forms the application stores and shows.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::time {

// RFC 3339 in UTC with the offset +00:00 and only as many fraction digits as needed (0, 3, 6 or 9).
std::string rfc3339_now();

// "%Y%m%d-%H%M%S" in UTC, for default file names.
std::string file_stamp_now();

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The same written form for any instant (UTC, +00:00, fraction digits only as needed).
std::string format_rfc3339(Instant instant);

// An RFC 3339 date-time with a required offset ("Z", "z" or +hh:mm / -hh:mm); "T" may be written
// "t" or a space. Fractions beyond nanoseconds are cut. Calendar dates are checked (no 30 February);
// a leap second (:60) is refused. Nothing without an offset is accepted.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace quillmarsh::time
