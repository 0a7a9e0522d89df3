#pragma once
// Test-case text for names and messages: control and non-ASCII bytes written as \xNN, so that
// test names stay on one line.
#include <string>
#include <string_view>

namespace quillmarsh::test {

inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quillmarsh::test
