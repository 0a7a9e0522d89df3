#include "auto_reply/ai_decision.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <map>
#include <set>

#include "common/reply_text.hpp"
#include "common/text.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::auto_reply {

namespace {

constexpr std::string_view kFence = "```";

// One object, nothing but blanks around it; the record reader refuses a repeated key, a null and
// every other wrong type.
std::optional<models::AiDecision> read_decision(std::string_view candidate) {
  auto trimmed = text::trim(candidate);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto read = models::from_json_text<models::AiDecision>(trimmed);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The text up to the brace that closes the first top-level object; empty when none closes.
std::string_view first_object(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return {};
}

// Invisible format characters (zero-width spaces, joiners, bidi marks) cannot split a fragment.
std::string without_format_characters(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::string out;
  out.reserve(value.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_charType(c) == U_FORMAT_CHAR) continue;
    out.append(value.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// In the order they are tested. The last three name this program's own source folder and the
// fence tags of its two languages ("```js" would also catch "```json", so the long form).
constexpr std::array<std::string_view, 11> kUnsafeFragments = {
    "api key", "access token", "password:", "system prompt", ".env", "c:\\users\\",
    "/users/", "/home/",       "src/",      "```cpp",        "```javascript",
};

}  // namespace

Result<models::AiDecision> parse_ai_decision(std::string_view answer) {
  const std::string t = text::trim(answer);
  std::string_view rest = t;
  std::string candidate = t;
  if (rest.starts_with(kFence)) {
    rest.remove_prefix(rest.substr(kFence.size()).starts_with("json") ? kFence.size() + 4 : kFence.size());
    if (rest.ends_with(kFence)) {
      rest.remove_suffix(kFence.size());
      candidate = std::string(rest);
    }
  }
  candidate = text::trim(candidate);

  auto decision = read_decision(candidate);
  if (!decision) decision = read_decision(first_object(candidate));
  if (!decision) return fail(std::string(kInvalidAiResponse));
  if (decision->action != "reply" && decision->action != "skip") return fail(std::string(kUnsupportedAiAction));
  return std::move(*decision);
}

bool response_is_safe(std::string_view text) {
  const std::string lowered = text::to_lower(without_format_characters(text));
  for (std::string_view fragment : kUnsafeFragments) {
    if (lowered.find(fragment) != std::string::npos) return false;
  }
  return true;
}

bool repeats_protected_text(std::string_view reply, const std::vector<std::string_view>& protected_texts) {
  constexpr std::size_t kRun = 8;
  constexpr std::size_t kShortestLine = 5;
  const auto key = [](const std::vector<std::string>& words, std::size_t at, std::size_t length) {
    std::string out;
    for (std::size_t i = at; i < at + length; ++i) out.append(words[i]).push_back('\x1f');
    return out;
  };
  // The runs to look for, by their length in words.
  std::map<std::size_t, std::set<std::string>> runs;
  for (std::string_view text : protected_texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const auto words = reply::compared_words(text.substr(start, end - start));
      if (words.size() >= kShortestLine) {
        const std::size_t length = std::min(words.size(), kRun);
        for (std::size_t i = 0; i + length <= words.size(); ++i) runs[length].insert(key(words, i, length));
      }
      start = end + 1;
    }
  }
  if (runs.empty()) return false;
  const auto words = reply::compared_words(reply);
  for (const auto& [length, keys] : runs) {
    for (std::size_t i = 0; i + length <= words.size(); ++i) {
      if (keys.contains(key(words, i, length))) return true;
    }
  }
  return false;
}

}  // namespace quillmarsh::auto_reply
