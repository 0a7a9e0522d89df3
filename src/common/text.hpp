#pragma once
// Text rules shared by every subsystem: Unicode-aware trimming and case mapping (ICU), and the
// ASCII-only operations that stored vocabularies and codes rely on.
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::text {

// Removes characters with the Unicode White_Space property from both ends.
std::string trim(std::string_view value);
// True when nothing is left after trimming.
bool is_blank(std::string_view value);

// Full Unicode lower-casing, locale-independent (final sigma and expansions included).
std::string to_lower(std::string_view value);

// Unicode characters (code points) of a UTF-8 text.
std::size_t length_in_characters(std::string_view value);
// Whether the text has more than `characters` code points; counts no further than it must.
bool longer_than(std::string_view value, std::size_t characters);

// True when the text holds a White_Space character or a control (U+0000 to U+001F, U+007F to U+009F).
bool has_space_or_control(std::string_view value);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view value);

// Change only A-Z / a-z; every other byte stays.
std::string ascii_lower(std::string_view value);
std::string ascii_upper(std::string_view value);

constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// BCP 47-like tag for language lookups: trimmed, "_" read as "-", the primary subtag 2 to 8 letters,
// later ones 1 to 8 letters or digits; "zh_hans_cn" -> "zh-Hans-CN". Nothing for an unusable tag.
std::optional<std::string> normalize_language_tag(std::string_view tag);

}  // namespace quillmarsh::text
