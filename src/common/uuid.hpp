#pragma once
// Random version 4 UUIDs from the operating system's random source.
#include <string>

namespace quillmarsh::uuid {

// Lower-case hyphenated form, 36 characters.
std::string v4();

// Lower-case, without hyphens: 32 hexadecimal digits.
std::string v4_hex();

}  // namespace quillmarsh::uuid
