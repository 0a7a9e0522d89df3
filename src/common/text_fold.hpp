#pragma once
// Compatibility folding of a text (ICU), apart from text.hpp so only its few readers depend on it.
#include <string>
#include <string_view>

namespace quillmarsh::text {

// NFKC with case folding: full-width and other compatibility forms become their plain letters and
// marks, so "ＳＴＯＰ" reads as "stop" and "！" as "!".
std::string fold_compatibility(std::string_view value);

}  // namespace quillmarsh::text
