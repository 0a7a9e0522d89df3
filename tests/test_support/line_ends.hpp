#pragma once
// The text a reader sees: each line end, however written (CRLF, a lone CR, a lone LF), as one LF.
#include <string>
#include <string_view>

namespace quillmarsh::test {

inline std::string lines_of(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

}  // namespace quillmarsh::test
