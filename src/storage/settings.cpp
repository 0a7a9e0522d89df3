/*
 * Loads the application settings from the row with id 1 into `models::AppSettings`. The column
 * table drives both the select list and a type check that runs before the first value is taken;
 * then plain columns are copied, three JSON columns are decoded, and two flags come from the
 * credential store instead of the database. The shorter overload does the same with the
 * process-wide store.
 */
#include "storage/settings.hpp"

#include <array>
#include <string_view>

#include "storage/typed_row.hpp"

namespace quillmarsh::commands {

namespace {

using db::Stored;

// Checked in this order; the first column that does not fit decides the error.
constexpr std::array<db::TypedColumn, 29> kColumns{{
    {"language", Stored::text},
    {"appearance", Stored::text},
    {"layout_theme", Stored::text},
    {"default_smtp_limit", Stored::integer},
    {"verify_before_import", Stored::integer},
    {"verify_before_send", Stored::integer},
    {"delay_min_seconds", Stored::integer},
    {"delay_max_seconds", Stored::integer},
    {"max_retry_attempts", Stored::integer},
    {"ai_provider", Stored::text},
    {"ai_model", Stored::text},
    {"background_mode", Stored::integer},
    {"start_at_login", Stored::integer},
    {"notifications_enabled", Stored::integer},
    {"inbox_notifications_enabled", Stored::integer},
    {"google_analytics_enabled", Stored::integer},
    {"google_analytics_property_id", Stored::text},
    {"unsubscribe_monitoring_enabled", Stored::integer},
    {"unsubscribe_footer_en", Stored::text},
    {"unsubscribe_footer_ms", Stored::text},
    {"unsubscribe_footer_zh_cn", Stored::text},
    {"auto_reply_process_existing_on_startup", Stored::integer},
    {"off_hours_auto_reply_enabled", Stored::integer},
    {"off_hours_business_days_json", Stored::text},
    {"off_hours_business_start", Stored::text},
    {"off_hours_business_end", Stored::text},
    {"off_hours_default_language", Stored::text},
    {"off_hours_replies_json", Stored::text},
    {"unsubscribe_footers_json", Stored::text},
}};

// For the missing row, a failure that comes with no database error to quote.
std::unexpected<std::string> unreadable(std::string_view cause) { return unable("read settings", cause); }

}  // namespace

// A database error, a missing row or a column of the wrong type fails the whole read, so no
// half-filled settings are returned. Undecodable JSON and an unavailable credential store do not
// fail it.
Result<models::AppSettings> read_settings(const Database& database, secrets::CredentialStore& store) {
  models::AppSettings s;
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    // A new setting needs a line in `kColumns` as well as its copy below, since the getters ask by
    // name for columns of this generated list; the array size has to grow with it.
    auto statement = connection->prepare("SELECT " + db::typed_select_list(kColumns) + " FROM settings WHERE id = 1");
    if (!statement) return db::unable("read settings", statement.error());
    auto row = statement->step();
    if (!row) return db::unable("read settings", row.error());
    if (!*row) return unreadable("the settings row is missing (query returned no rows)");
    // Needs the stepped row: SQLite normally ties a type to the stored value rather than to the
    // column, so a column meant for integers can hold text.
    if (auto fits = db::check_typed_row(*statement, kColumns, "read settings"); !fits) {
      return std::unexpected(fits.error());
    }
    const auto& r = *statement;
    s.language = r.get_text("language");
    s.appearance = r.get_text("appearance");
    s.layout_theme = r.get_text("layout_theme");
    s.default_smtp_limit = r.get_int("default_smtp_limit");
    s.verify_before_import = r.get_bool("verify_before_import");
    s.verify_before_send = r.get_bool("verify_before_send");
    s.delay_min_seconds = r.get_int("delay_min_seconds");
    s.delay_max_seconds = r.get_int("delay_max_seconds");
    s.max_retry_attempts = r.get_int("max_retry_attempts");
    s.ai_provider = r.get_text("ai_provider");
    s.ai_model = r.get_text("ai_model");
    s.background_mode = r.get_bool("background_mode");
    s.start_at_login = r.get_bool("start_at_login");
    s.notifications_enabled = r.get_bool("notifications_enabled");
    s.inbox_notifications_enabled = r.get_bool("inbox_notifications_enabled");
    s.google_analytics_enabled = r.get_bool("google_analytics_enabled");
    s.google_analytics_property_id = r.get_text("google_analytics_property_id");
    s.unsubscribe_monitoring_enabled = r.get_bool("unsubscribe_monitoring_enabled");
    // These three are read ahead of `unsubscribe_footers_json`, whose fallback is built from them.
    s.unsubscribe_footer_en = r.get_text("unsubscribe_footer_en");
    s.unsubscribe_footer_ms = r.get_text("unsubscribe_footer_ms");
    s.unsubscribe_footer_zh_cn = r.get_text("unsubscribe_footer_zh_cn");
    s.auto_reply_process_existing_on_startup = r.get_bool("auto_reply_process_existing_on_startup");
    s.off_hours_auto_reply_enabled = r.get_bool("off_hours_auto_reply_enabled");
    s.off_hours_business_start = r.get_text("off_hours_business_start");
    s.off_hours_business_end = r.get_text("off_hours_business_end");
    s.off_hours_default_language = r.get_text("off_hours_default_language");

    // Only text that does not decode takes the fallback; a valid empty value is kept.
    auto days = models::from_json_text<std::vector<std::int64_t>>(r.get_text("off_hours_business_days_json"));
    // A stored `[]` decodes and leaves no business days, while text that is no list of integers
    // gives 1 to 5.
    s.off_hours_business_days = days ? std::move(*days) : std::vector<std::int64_t>{1, 2, 3, 4, 5};
    auto replies =
        models::from_json_text<std::map<std::string, models::OffHoursReply>>(r.get_text("off_hours_replies_json"));
    // Without a decoded map the member keeps the value `AppSettings` was constructed with.
    if (replies) s.off_hours_replies = std::move(*replies);
    auto footers = models::from_json_text<std::map<std::string, std::string>>(r.get_text("unsubscribe_footers_json"));
    if (footers) {
      s.unsubscribe_footers = std::move(*footers);
    } else {
      // The map's key for the `zh_cn` column is `zh-CN`. With `{}` stored this branch is not taken
      // and the map stays empty, even when the three columns hold text.
      s.unsubscribe_footers = {{"en", s.unsubscribe_footer_en},
                               {"ms", s.unsubscribe_footer_ms},
                               {"zh-CN", s.unsubscribe_footer_zh_cn}};
    }
  }
  // Asked after the connection is dropped; a store problem only makes the flag false.
  s.ai_api_key_configured = store.integration_secret_exists(secrets::kAiApiKey);
  // Both flags are asked of the backend and not of the cache, and only whether the secret could be
  // read enters the settings.
  s.google_analytics_credentials_configured = store.integration_secret_exists(secrets::kGoogleAnalyticsServiceAccount);
  return s;
}

Result<models::AppSettings> read_settings(const Database& database) {
  // The temporary shared pointer lives until the call returns, so the store cannot go away during
  // the read.
  return read_settings(database, *secrets::process_store());
}

}  // namespace quillmarsh::commands
