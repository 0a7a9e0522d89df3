#pragma once
// Random version 4 UUIDs from the operating system's random source.
#include <array>
#include <cstddef>
#include <string>

namespace quillmarsh::uuid {

// Lower-case hyphenated form, 36 characters.
std::string v4();

// Lower-case, without hyphens: 32 hexadecimal digits.
std::string v4_hex();

// Many v4 ids in a row, as v4() gives them, reading the random source once per 256 ids. Keep
// one for one piece of work, not across a fork: a child would repeat its parent's ids.
class V4Batch {
 public:
  std::string next();

 private:
  std::array<unsigned char, 16 * 256> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace quillmarsh::uuid
