/*
 * Walks the path piece by piece and remembers the latest one that is neither empty nor ".", so
 * "docs/a.txt/" still gives "a.txt".
 */
#include "common/attachment_name.hpp"

#include "common/text.hpp"

namespace quillmarsh {

std::string attachment_file_name(std::string_view submitted) {
  const std::string path = text::trim(submitted);
  std::string_view last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/\\", begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(begin, end - begin);
    if (!part.empty() && part != ".") last = part;
    begin = end + 1;
  }
  // Only a final ".." empties the name; "../a.txt" gives "a.txt".
  if (last == "..") return {};
  return text::trim(last);
}

}  // namespace quillmarsh
