/*
 * Checks a submitted settings form, stores it in the one settings row, and brings the credential
 * store and the launch-at-login entry into line with it. The checks run first and gather
 * normalized results in one struct, so a refused form writes nothing. New keys are then staged,
 * the row update and the queued key steps commit together, and settling follows whether or not the
 * save succeeded. Launch at login is switched last, before the stored row is read back. Footer and
 * off-hours languages must be valid while their feature is on; otherwise invalid ones are dropped
 * or replaced.
 */
#include "commands/accounts/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_input.hpp"
#include "common/text.hpp"
#include "sending/unsubscribe.hpp"
#include "storage/secret_rows.hpp"
#include "storage/secrets.hpp"
#include "storage/settings.hpp"

namespace quillmarsh::commands {
namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Only the first argument is lower-cased, so the second must already be in lower case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) { return text::ascii_lower(a) == b; }

// Reads one or two ASCII digits and refuses other text. "07" and "7" both give 7; "24" with a
// highest of 23 gives nothing, and so does "007". The length limit also keeps the value at 99 or
// below, so the sum cannot overflow.
std::optional<int> clock_number(std::string_view digits, int highest) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > highest) return std::nullopt;
  return value;
}

// Everything the row and the store receive, once every rule has passed.
struct CheckedSettings {
  std::string footers_json;
  std::string footer_en, footer_ms, footer_zh_cn;
  std::string business_days_json;
  std::string default_language;
  std::string replies_json;
  std::optional<std::string> ai_key;              // trimmed, to be stored
  std::optional<std::string> analytics_document;  // trimmed, to be stored
};

Status check_choices(const models::SaveAppSettingsInput& in) {
  if (!one_of(in.language, {"en", "ms-MY", "zh-CN"})) return fail("Select a supported application language.");
  if (!one_of(in.appearance, {"light", "dark"})) return fail("Select light or dark appearance.");
  if (!one_of(in.layout_theme, {"office", "classic"})) return fail("Select Classic or Office app theme.");
  // A minimum of 0 and equal ends are allowed: 5 to 5 seconds passes, 10 to 5 does not. Retries
  // may be 0, but the sending limit must be at least 1.
  if (in.default_smtp_limit < 1 || in.delay_min_seconds < 0 || in.delay_max_seconds < in.delay_min_seconds ||
      in.max_retry_attempts < 0) {
    return fail("Please enter valid limits and a valid delay range.");
  }
  if (!one_of(in.ai_provider, {"openai", "claude", "gemini"})) {
    return fail("Select OpenAI, Claude, or Gemini as the AI provider.");
  }
  if (text::is_blank(in.ai_model)) return fail("Enter the AI model name.");
  if (in.google_analytics_enabled) {
    const std::string property = text::trim(in.google_analytics_property_id);
    if (property.empty() || !std::all_of(property.begin(), property.end(), text::is_ascii_digit)) {
      return fail("Enter the numeric GA4 Property ID before enabling Google Analytics.");
    }
  }
  return {};
}

Status check_footers(const models::SaveAppSettingsInput& in, CheckedSettings& out) {
  // The three separate footer fields count only when the map is empty. The copy lets them be
  // filled in without touching the const input.
  std::map<std::string, std::string> source = in.unsubscribe_footers;
  if (source.empty()) {
    source = {{"en", in.unsubscribe_footer_en}, {"ms", in.unsubscribe_footer_ms}, {"zh-CN", in.unsubscribe_footer_zh_cn}};
  }
  const bool strict = in.unsubscribe_monitoring_enabled;
  std::map<std::string, std::string> footers;
  // Invalid tags refuse the form while monitoring is on and are dropped otherwise. Keys that
  // normalize to the same tag share one entry, and the one later in the map's key order replaces
  // the earlier.
  for (const auto& [key, value] : source) {
    auto tag = unsubscribe::normalize_language_tag(key);
    if (!tag) {
      if (strict) return fail("The unsubscribe footer language code '" + key + "' is not valid.");
      continue;
    }
    // Applies in both modes and counts the text before trimming, so 500 characters plus one
    // trailing space make 501 and are refused.
    if (text::length_in_characters(value) > 500) return fail("Each unsubscribe footer must be 500 characters or fewer.");
    std::string trimmed = text::trim(value);
    if (strict && trimmed.empty()) {
      return fail("Enter an unsubscribe footer message for " + *tag + ", or remove that language.");
    }
    footers[*tag] = std::move(trimmed);
  }
  if (strict && std::none_of(footers.begin(), footers.end(), [](const auto& e) { return !e.second.empty(); })) {
    return fail("Add at least one unsubscribe footer language.");
  }
  out.footers_json = nlohmann::json(footers).dump();
  // The single-language columns mirror three entries of the map.
  bool en = false, ms = false, zh = false;
  // The map runs in byte order and the first match is kept, so with both "zh" and "zh-CN" present
  // the shorter tag comes first and fills the zh_cn column.
  for (const auto& [tag, value] : footers) {
    if (!en && tag.size() == 2 && ascii_equal_ignoring_case(tag, "en")) en = true, out.footer_en = value;
    if (!ms && tag.size() == 2 && ascii_equal_ignoring_case(tag, "ms")) ms = true, out.footer_ms = value;
    if (!zh && (ascii_equal_ignoring_case(tag, "zh") || ascii_equal_ignoring_case(tag, "zh-cn"))) {
      zh = true, out.footer_zh_cn = value;
    }
  }
  return {};
}

Status check_off_hours(const models::SaveAppSettingsInput& in, CheckedSettings& out) {
  const bool strict = in.off_hours_auto_reply_enabled;
  // Sorting and removing repeats turns {5, 1, 5, 2} into {1, 2, 5}. The range test below relies on
  // this order: a first day of at least 1 and a last day of at most 7 prove the days between them.
  std::vector<std::int64_t> days = in.off_hours_business_days;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  // While the auto-reply is off, days and clock times are saved without these checks.
  if (strict) {
    const bool days_ok = !days.empty() && days.front() >= 1 && days.back() <= 7;
    if (!days_ok || !valid_clock_time(in.off_hours_business_start) || !valid_clock_time(in.off_hours_business_end) ||
        in.off_hours_business_start == in.off_hours_business_end) {
      return fail("Choose at least one business day and a valid business-hours range.");
    }
  }
  auto default_language = normalize_settings_language_tag(in.off_hours_default_language);
  if (!default_language) {
    if (strict) return fail("Choose a valid default off-hours reply language.");
    default_language = "en";
  }
  std::map<std::string, models::OffHoursReply> replies;
  for (const auto& [key, reply] : in.off_hours_replies) {
    auto tag = normalize_settings_language_tag(key);
    if (!tag) {
      if (strict) return fail("The off-hours reply language code '" + key + "' is not valid.");
      continue;
    }
    if (strict && (text::is_blank(reply.subject) || text::is_blank(reply.body))) {
      return fail("Enter a subject and message for the " + *tag + " off-hours reply.");
    }
    if (text::length_in_characters(reply.subject) > 200 || text::length_in_characters(reply.body) > 2000) {
      return fail(
          "Off-hours subjects must be 200 characters or fewer and messages must be 2,000 characters or fewer.");
    }
    // The test runs on the normalized tag, so "zh_CN" and "zh-CN" count as the same language. With
    // the auto-reply off, the later reply replaces the earlier one instead.
    if (strict && replies.contains(*tag)) {
      return fail("The off-hours reply language '" + *tag + "' was added more than once.");
    }
    replies[*tag] = models::OffHoursReply{text::trim(reply.subject), text::trim(reply.body)};
  }
  if (strict) {
    if (replies.empty()) return fail("Add at least one off-hours reply language.");
    if (!replies.contains(*default_language)) return fail("The default off-hours language must have a configured reply.");
  }
  out.business_days_json = nlohmann::json(days).dump();
  out.default_language = *default_language;
  // Each reply keeps the record's key order (subject, body); the languages sort by byte order.
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  for (const auto& [tag, reply] : replies) {
    stored[tag] = nlohmann::ordered_json{{"subject", reply.subject}, {"body", reply.body}};
  }
  out.replies_json = stored.dump();
  return {};
}

// The credential changes are checked here, before any of them is written: a refused service-account
// document must not leave a new AI key behind.
Status check_secrets(const models::SaveAppSettingsInput& in, CheckedSettings& out) {
  // A missing or blank key means no change, not a removal; a removal is asked for by a separate
  // clear flag.
  if (in.ai_api_key && !text::is_blank(*in.ai_api_key)) out.ai_key = text::trim(*in.ai_api_key);
  if (in.google_analytics_credentials_json && !text::is_blank(*in.google_analytics_credentials_json)) {
    auto document = json_input::parse(*in.google_analytics_credentials_json);
    if (!document) return fail("The Google service-account JSON is not valid.");
    // Each contains test precedes the [] on the same name, and an array or plain value is stopped
    // by is_object first. Only the presence and the string type of the two fields are checked, not
    // their content.
    if (!document->is_object() || !document->contains("client_email") || !(*document)["client_email"].is_string() ||
        !document->contains("private_key") || !(*document)["private_key"].is_string()) {
      return fail("The service-account JSON must include client_email and private_key.");
    }
    out.analytics_document = text::trim(*in.google_analytics_credentials_json);
  }
  return {};
}

// The two keys as the form changes them: a new one, a cleared one, or none (kept as stored).
struct KeyChange {
  secrets::Entry entry;
  // Points into the CheckedSettings given to key_changes, so that object must stay alive and in
  // place as long as the change is used. The pointer itself is set for both keys; an empty
  // optional behind it means that no new key was sent.
  const std::optional<std::string>* replacement;
  bool clear;
};

std::array<KeyChange, 2> key_changes(const models::SaveAppSettingsInput& in, const CheckedSettings& checked) {
  return {KeyChange{secrets::integration_entry(secrets::kAiApiKey), &checked.ai_key, in.clear_ai_api_key},
          KeyChange{secrets::integration_entry(secrets::kGoogleAnalyticsServiceAccount), &checked.analytics_document,
                    in.clear_google_analytics_credentials}};
}

// Before the row: each new key staged beside the one in use (`secret_rows`).
Status stage_secrets(const Database& database, const std::array<KeyChange, 2>& changes) {
  for (const auto& change : changes) {
    // A key sent together with a clear is staged as well; queue_secret_steps then chooses the
    // removal.
    if (!*change.replacement) continue;
    if (auto staged = secret_rows::stage(database, change.entry, **change.replacement); !staged) return staged;
  }
  return {};
}

// In the row's transaction: what follows it. A clear wins over a key sent with it, as it did when
// the key was stored first and cleared after.
Status queue_secret_steps(db::Connection& connection, const std::array<KeyChange, 2>& changes) {
  for (const auto& change : changes) {
    if (change.clear) {
      if (auto done = secret_rows::queue_removal(connection, change.entry); !done) return done;
    } else if (*change.replacement) {
      if (auto done = secret_rows::queue_promotion(connection, change.entry); !done) return done;
    }
  }
  return {};
}

// After the commit, or after a refused row change (then only the staged keys go).
Status settle_secrets(const Database& database, const std::array<KeyChange, 2>& changes) {
  Status first;
  for (const auto& change : changes) {
    // A failure does not stop the loop, so the second key is still settled; the first error is the
    // one returned.
    if (auto done = secret_rows::settle(database, change.entry); !done && first) first = done;
  }
  return first;
}

// Makes the system entry match the choice. A failed enable is an error, but a failed disable
// passes when the lower-cased cause says that the entry was not there, as "No such file or
// directory (os error 2)" does, because that is already the wanted state. Other causes are
// reported with their original text.
Status switch_launch_at_login(const runtime::App& app, bool enabled) {
  auto switched = app.set_launch_at_login(enabled);
  if (switched) return {};
  if (enabled) return fail("Unable to enable startup launch: " + switched.error());
  const std::string cause = text::ascii_lower(switched.error());
  for (std::string_view gone : {"os error 2", "file specified", "not found"}) {
    if (cause.find(gone) != std::string::npos) return {};
  }
  return fail("Unable to disable startup launch: " + switched.error());
}

}  // namespace

bool valid_clock_time(std::string_view text) {
  const std::string value = text::trim(text);
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  return clock_number(std::string_view(value).substr(0, colon), 23) &&
         clock_number(std::string_view(value).substr(colon + 1), 59);
}

// Splits the tag at its dashes and rebuilds it piece by piece: "zh_hant_tw" becomes "zh-hant-tw",
// then "zh", "hant" and "TW", joined as "zh-hant-TW". The first piece needs 2 to 8 letters, the
// later ones 1 to 8 letters or digits, and the whole at most 35 characters.
std::optional<std::string> normalize_settings_language_tag(std::string_view tag) {
  std::string value = text::trim(tag);
  if (value.empty()) return std::nullopt;
  std::replace(value.begin(), value.end(), '_', '-');
  if (value.size() > 35) return std::nullopt;
  std::string result;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t dash = value.find('-', start);
    // After a trailing dash, start equals the length; substr then gives an empty piece, which the
    // test below refuses, so "en-" yields nothing.
    std::string piece = value.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    const bool letters = std::all_of(piece.begin(), piece.end(), text::is_ascii_letter);
    const bool alphanumeric =
        std::all_of(piece.begin(), piece.end(), [](char c) { return text::is_ascii_letter(c) || text::is_ascii_digit(c); });
    if (first ? (piece.size() < 2 || piece.size() > 8 || !letters) : (piece.empty() || piece.size() > 8 || !alphanumeric)) {
      return std::nullopt;
    }
    if (!first) result += '-';
    result += (!first && piece.size() == 2 && letters) ? text::ascii_upper(piece) : text::ascii_lower(piece);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return result;
}

// An error can also come after the row is stored: failures before the commit leave the row as it
// was, while a failed settling or launch switch is reported with the new settings already saved.
Result<models::AppSettings> save_settings(const runtime::App& app, AppState& state,
                                          const models::SaveAppSettingsInput& in) {
  CheckedSettings checked;
  if (auto ok = check_choices(in); !ok) return std::unexpected(ok.error());
  if (auto ok = check_footers(in, checked); !ok) return std::unexpected(ok.error());
  if (auto ok = check_off_hours(in, checked); !ok) return std::unexpected(ok.error());
  if (auto ok = check_secrets(in, checked); !ok) return std::unexpected(ok.error());
  const auto changes = key_changes(in, checked);
  // Staging may have succeeded for the first key before the second failed, so settling runs here
  // too. Its own result is dropped in favour of the staging error.
  if (auto ok = stage_secrets(state.database, changes); !ok) {
    (void)settle_secrets(state.database, changes);
    return std::unexpected(ok.error());
  }

  // The lambda gives the failures one way out: whichever step returns, its connection and
  // transaction are destroyed before settling begins.
  Status saved = [&]() -> Status {
    auto connection = state.database.connect();
    if (!connection) return std::unexpected(connection.error());
    // The row and the key steps that follow it in one commit.
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("save settings", transaction.error());
    auto update = connection->prepare(
        "UPDATE settings SET default_smtp_limit = ?1, verify_before_import = ?2, verify_before_send = ?3, "
        "delay_min_seconds = ?4, delay_max_seconds = ?5, max_retry_attempts = ?6, ai_provider = ?7, ai_model = ?8, "
        "background_mode = ?9, start_at_login = ?10, notifications_enabled = ?11, google_analytics_enabled = ?12, "
        "google_analytics_property_id = ?13, language = ?14, appearance = ?15, unsubscribe_monitoring_enabled = ?16, "
        "unsubscribe_footer_en = ?17, unsubscribe_footer_ms = ?18, unsubscribe_footer_zh_cn = ?19, "
        "auto_reply_process_existing_on_startup = ?20, off_hours_auto_reply_enabled = ?21, "
        "off_hours_business_days_json = ?22, off_hours_business_start = ?23, off_hours_business_end = ?24, "
        "off_hours_default_language = ?25, off_hours_replies_json = ?26, unsubscribe_footers_json = ?27, "
        "inbox_notifications_enabled = ?28, layout_theme = ?29, updated_at = CURRENT_TIMESTAMP WHERE id = 1");
    if (!update) return db::unable("save settings", update.error());
    // The numbers pair these values with the SQL text above; a new column needs a number in both
    // places. The model name, so far checked only for blanks, is trimmed here.
    update->bind(1, in.default_smtp_limit)
        .bind(2, in.verify_before_import)
        .bind(3, in.verify_before_send)
        .bind(4, in.delay_min_seconds)
        .bind(5, in.delay_max_seconds)
        .bind(6, in.max_retry_attempts)
        .bind(7, in.ai_provider)
        .bind(8, text::trim(in.ai_model))
        .bind(9, in.background_mode)
        .bind(10, in.start_at_login)
        .bind(11, in.notifications_enabled)
        .bind(12, in.google_analytics_enabled)
        .bind(13, text::trim(in.google_analytics_property_id))
        .bind(14, in.language)
        .bind(15, in.appearance)
        .bind(16, in.unsubscribe_monitoring_enabled)
        .bind(17, checked.footer_en)
        .bind(18, checked.footer_ms)
        .bind(19, checked.footer_zh_cn)
        .bind(20, in.auto_reply_process_existing_on_startup)
        .bind(21, in.off_hours_auto_reply_enabled)
        .bind(22, checked.business_days_json)
        .bind(23, text::trim(in.off_hours_business_start))
        .bind(24, text::trim(in.off_hours_business_end))
        .bind(25, checked.default_language)
        .bind(26, checked.replies_json)
        .bind(27, checked.footers_json)
        .bind(28, in.inbox_notifications_enabled)
        .bind(29, in.layout_theme);
    if (auto ran = update->run(); !ran) return db::unable("save settings", ran.error());
    if (auto queued = queue_secret_steps(*connection, changes); !queued) return queued;
    if (auto done = transaction->commit(); !done) return db::unable("save settings", done.error());
    return {};
  }();
  // Runs after a failed save as well. The save error is then reported ahead of one from settling.
  auto settled = settle_secrets(state.database, changes);
  if (!saved) return std::unexpected(saved.error());
  if (!settled) return std::unexpected(settled.error());
  // The stored choice first, then the entry made to match it, changed or not: a crash or a refused
  // write between them leaves an entry the next start puts right, never one the setting denies.
  if (auto ok = switch_launch_at_login(app, in.start_at_login); !ok) return std::unexpected(ok.error());
  return read_settings(state.database);
}

}  // namespace quillmarsh::commands
