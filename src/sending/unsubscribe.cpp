/*
 * Chooses the unsubscribe footer for a recipient and adds it to the message bodies. The settings
 * row is read into a FooterPreferences value, which holds the texts by language tag and needs no
 * database afterwards. message_for walks a chain of languages, using localized_message for each,
 * and append_footer takes the chosen text; an empty text leaves both bodies as they were.
 */
#include "sending/unsubscribe.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "common/json_input.hpp"
#include "common/text.hpp"

namespace quillmarsh::unsubscribe {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// "zh-CN" and "zh_CN" both give "zh"; a tag without a separator is returned whole. The result is a
// view into `tag`.
std::string_view primary_subtag(std::string_view tag) {
  const std::size_t cut = tag.find_first_of("-_");
  return cut == std::string_view::npos ? tag : tag.substr(0, cut);
}

}  // namespace

FooterPreferences FooterPreferences::from_json(bool enabled, std::string app_language, std::string_view footers_json) {
  FooterPreferences prefs;
  prefs.enabled = enabled;
  prefs.app_language = std::move(app_language);
  // Text that does not parse becomes a JSON null, so it takes the same exit as any other value
  // that is not an object.
  const auto parsed = json_input::parse(footers_json).value_or(nullptr);
  if (!parsed.is_object()) return prefs;
  std::map<std::string, std::string> footers;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return prefs;
    footers[key] = value.get<std::string>();
  }
  // Assigned only after the whole object has passed, so one value that is not a string leaves the
  // map empty instead of half filled. The switch and the language are kept either way.
  prefs.footers = std::move(footers);
  return prefs;
}

// With only "zh-CN" stored, the tag "zh-TW" misses the exact stage and the "zh" stage, then gets
// the "zh-CN" text from the last one. Among several regions the first non-blank key in byte order
// wins.
std::optional<std::string> FooterPreferences::localized_message(std::string_view tag) const {
  const auto normalized = normalize_language_tag(tag);
  if (!normalized) return std::nullopt;
  // Exact stage: only the first key equal under ASCII case folding is looked at.
  for (const auto& [key, value] : footers) {
    if (ascii_iequal(key, *normalized)) {
      if (!text::is_blank(value)) return value;
      // A blank exact match ends this stage only: a blank "pt-BR" still falls through to "pt".
      break;
    }
  }
  const std::string_view primary = primary_subtag(*normalized);
  for (const auto& [key, value] : footers) {
    if (ascii_iequal(key, primary) && !text::is_blank(value)) return value;
  }
  // Keys of a region ("zh-CN") also serve a bare language code ("zh"), which is what contacts
  // store; otherwise such a contact never gets the footer of its own language.
  for (const auto& [key, value] : footers) {
    if (ascii_iequal(primary_subtag(key), primary) && !text::is_blank(value)) return value;
  }
  return std::nullopt;
}

std::string FooterPreferences::message_for(std::string_view contact_language) const {
  for (std::string_view tag : {contact_language, std::string_view(app_language), std::string_view("en")}) {
    if (auto text = localized_message(tag)) return *text;
  }
  // Last resort: any language is better than no footer, so "de" is taken before "fr" by key order.
  // The result is empty only when there is no non-blank text at all.
  for (const auto& [key, value] : footers) {
    if (!text::is_blank(value)) return value;
  }
  return {};
}

Result<FooterPreferences> load_footer_preferences(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT unsubscribe_monitoring_enabled, language, unsubscribe_footers_json FROM settings WHERE id = 1");
  if (!statement) return db::unable("read unsubscribe settings", statement.error());
  auto row = statement->step();
  if (!row) return db::unable("read unsubscribe settings", row.error());
  // A missing row is a failure, so a caller cannot mistake it for a footer that is switched off.
  if (!*row) return fail("Unable to read unsubscribe settings: the settings row is missing");
  return FooterPreferences::from_json(statement->get_int("unsubscribe_monitoring_enabled") != 0,
                                      statement->get_text("language"),
                                      statement->get_text("unsubscribe_footers_json"));
}


std::pair<std::string, std::string> append_footer(std::string_view html_body, std::string_view text_body,
                                                  std::string_view footer) {
  const std::string trimmed = text::trim(footer);
  if (trimmed.empty()) return {std::string(html_body), std::string(text_body)};
  std::string html;
  // A blank HTML body comes back empty, so a text-only message does not gain an HTML part holding
  // nothing but the footer.
  if (!text::is_blank(html_body)) {
    std::string escaped;
    // Going character by character over the original keeps added entities from being escaped
    // again: `A&B <x>` becomes `A&amp;B &lt;x&gt;`.
    for (char c : trimmed) {
      switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
      }
    }
    html.assign(html_body);
    html += "<div data-quillmarsh-unsubscribe-footer=\"true\" style=\"margin-top:24px;padding-top:12px;"
            "border-top:1px solid #e5e0ea;color:#766b80;font-family:Arial,sans-serif;font-size:11px;"
            "line-height:1.5\">";
    html += escaped;
    html += "</div>";
  }
  std::string plain;
  if (text::is_blank(text_body)) {
    plain = trimmed;
  } else {
    // Trailing white space goes, Unicode white space included, as trimming does at the end.
    const std::string trimmed_body = text::trim(text_body);
    // Finds how much leading white space to keep: for "  Hi \n" the trimmed body is "Hi" and lead
    // is 2, so the first 4 characters stay and only the tail is cut.
    const std::size_t lead = text_body.find(trimmed_body);
    plain.assign(text_body.substr(0, lead + trimmed_body.size()));
    plain += "\n\n";
    plain += trimmed;
  }
  return {std::move(html), std::move(plain)};
}

}  // namespace quillmarsh::unsubscribe
