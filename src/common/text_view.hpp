#pragma once
// Views of a text that copy nothing, for texts far longer than anything kept of them.
#include <string_view>

namespace quillmarsh::text {

// `value` without the White_Space characters at either end, as `trim` gives it, as a view into `value`.
std::string_view trimmed(std::string_view value);

}  // namespace quillmarsh::text
