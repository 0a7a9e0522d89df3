#include "common/time.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace quillmarsh::time {

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.size() > 4 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}+00:00", seconds, fraction);
}

std::string file_stamp_now() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%d-%H%M%S}", seconds);
}

}  // namespace quillmarsh::time
