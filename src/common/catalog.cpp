/*
 * Looks up interface texts by key and language and fills in their placeholders. The position in
 * the parsed array stands for the language, so the order of the compiled texts and the index
 * chosen in text() must agree.
 */
#include "common/catalog.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json_input.hpp"

namespace quillmarsh::catalog {

// Generated at configure time from ui/i18n/: English, Malay, Simplified Chinese.
extern const std::string_view kCatalogTexts[3];

namespace {

// Parsed once, on first use, read-only afterwards.
const std::array<nlohmann::json, 3>& catalogs() {
  static const std::array<nlohmann::json, 3> parsed = [] {
    std::array<nlohmann::json, 3> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto catalog = json_input::parse(kCatalogTexts[i]);
      // A catalog that does not parse or is not an object becomes an empty one, so its lookups
      // fall through to English or to the key.
      out[i] = catalog && catalog->is_object() ? std::move(*catalog) : nlohmann::json::object();
    }
    return out;
  }();
  return parsed;
}

const std::string* entry(const nlohmann::json& catalog, std::string_view key) {
  auto found = catalog.find(key);
  // An entry that is not a string counts as missing; the pointer stays good because the catalogs
  // live as long as the process.
  return found != catalog.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string text(std::string_view key, std::string_view language) {
  const std::size_t index = language == "ms-MY" ? 1 : language == "zh-CN" ? 2 : 0;
  if (const auto* found = entry(catalogs()[index], key)) return *found;
  if (const auto* found = entry(catalogs()[0], key)) return *found;
  return std::string(key);
}

std::string fill(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    std::size_t end = open + 2;
    while (end < text.size() && is_name_character(text[end])) ++end;
    out.append(text.substr(at, open - at));
    // The name must hold at least one character, so "{{}}" is left as written.
    if (end > open + 2 && text.substr(end, 2) == "}}") {
      const std::string_view name = text.substr(open + 2, end - open - 2);
      const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
      if (value != values.end()) {
        out.append(value->second);
        at = end + 2;
        continue;
      }
    }
    // Only the braces are copied before the search resumes behind them, so in "{{x {{name}}" the
    // inner placeholder is still found and filled.
    out.append("{{");
    at = open + 2;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

std::string translate(std::string_view key, std::string_view language, const Values& values) {
  return fill(text(key, language), values);
}

}  // namespace quillmarsh::catalog
