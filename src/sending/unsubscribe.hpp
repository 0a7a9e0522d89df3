#pragma once
// The "reply STOP" footer: which text a recipient gets, and how it is added to both bodies.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/text.hpp"
#include "storage/db.hpp"

namespace quillmarsh::unsubscribe {

struct FooterPreferences {
  std::string app_language;                   // the application language tag, unvalidated
  std::map<std::string, std::string> footers;  // tag -> text, ascending byte order
  bool enabled = false;

  // `footers_json` must be an object of strings; anything else gives an empty map.
  static FooterPreferences from_json(bool enabled, std::string app_language, std::string_view footers_json);

  // Contact language, then application language, then "en", then the first non-blank text.
  std::string message_for(std::string_view contact_language) const;
  // Exact tag, then primary subtag (see the .cpp for the zh / zh-CN rule).
  std::optional<std::string> localized_message(std::string_view tag) const;
};

// Reads the monitoring switch, language and footer texts of the settings row.
Result<FooterPreferences> load_footer_preferences(const Database& database);

// "zh_cn " -> "zh-CN", "sr-latn-rs" -> "sr-Latn-RS"; nothing for an invalid tag.
using text::normalize_language_tag;

// (new HTML body, new text body). The footer is plain text and HTML-escaped for the HTML body.
std::pair<std::string, std::string> append_footer(std::string_view html_body, std::string_view text_body,
                                                  std::string_view footer);

}  // namespace quillmarsh::unsubscribe
