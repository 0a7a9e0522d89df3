#pragma once
// The interface's translation catalogs (ui/i18n/*.json), compiled into the program: texts the
// backend shows itself (desktop notices) are translated through the same entries as the pages.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::catalog {

using Values = std::vector<std::pair<std::string_view, std::string>>;

// The entry of key in exactly "en", "ms-MY" or "zh-CN" (any other tag reads English); the English
// entry when the language lacks it, the key itself when English lacks it too.
std::string text(std::string_view key, std::string_view language);

// Replaces each "{{name}}" by its value in one pass, so a value is never filled again;
// placeholders without a value stay as written.
std::string fill(std::string_view text, const Values& values);

// text() then fill().
std::string translate(std::string_view key, std::string_view language, const Values& values = {});

}  // namespace quillmarsh::catalog
