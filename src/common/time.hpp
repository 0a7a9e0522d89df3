#pragma once
// The current time in the two written forms the application stores and shows.
#include <string>

namespace quillmarsh::time {

// RFC 3339 in UTC with the offset +00:00 and only as many fraction digits as needed (0, 3, 6 or 9).
std::string rfc3339_now();

// "%Y%m%d-%H%M%S" in UTC, for default file names.
std::string file_stamp_now();

}  // namespace quillmarsh::time
