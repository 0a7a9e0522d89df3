#pragma once
// Strict standard Base64 (RFC 4648 alphabet, "=" padding required and canonical). Its fault texts
// reach the user, so they say exactly where the input went wrong.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmarsh::base64 {

// The bytes, or one of: "Invalid symbol <byte>, offset <n>.", "Invalid input length: <n>",
// "Invalid last symbol <byte>, offset <n>." (trailing bits not zero) and "Invalid padding".
// Nothing is skipped: white space and line breaks are invalid symbols.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace quillmarsh::base64
