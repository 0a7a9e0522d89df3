#include "storage/settings.hpp"

#include <array>
#include <string_view>

namespace quillmarsh::commands {

namespace {

enum class Want { text, integer, flag };

struct Column {
  std::string_view name;
  Want want;
};

// Checked in this order; the first column that does not fit decides the error.
constexpr std::array<Column, 29> kColumns{{
    {"language", Want::text},
    {"appearance", Want::text},
    {"layout_theme", Want::text},
    {"default_smtp_limit", Want::integer},
    {"verify_before_import", Want::flag},
    {"verify_before_send", Want::flag},
    {"delay_min_seconds", Want::integer},
    {"delay_max_seconds", Want::integer},
    {"max_retry_attempts", Want::integer},
    {"ai_provider", Want::text},
    {"ai_model", Want::text},
    {"background_mode", Want::flag},
    {"start_at_login", Want::flag},
    {"notifications_enabled", Want::flag},
    {"inbox_notifications_enabled", Want::flag},
    {"google_analytics_enabled", Want::flag},
    {"google_analytics_property_id", Want::text},
    {"unsubscribe_monitoring_enabled", Want::flag},
    {"unsubscribe_footer_en", Want::text},
    {"unsubscribe_footer_ms", Want::text},
    {"unsubscribe_footer_zh_cn", Want::text},
    {"auto_reply_process_existing_on_startup", Want::flag},
    {"off_hours_auto_reply_enabled", Want::flag},
    {"off_hours_business_days_json", Want::text},
    {"off_hours_business_start", Want::text},
    {"off_hours_business_end", Want::text},
    {"off_hours_default_language", Want::text},
    {"off_hours_replies_json", Want::text},
    {"unsubscribe_footers_json", Want::text},
}};

// Each column beside its storage class, so a NULL or a value of another class is told apart.
std::string select_sql() {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    const std::string name(kColumns[i].name);
    sql += name + ", typeof(" + name + ") AS " + name + "__class";
  }
  sql += " FROM settings WHERE id = 1";
  return sql;
}

std::unexpected<std::string> unreadable(std::string_view cause) { return unable("read settings", cause); }

Status check_column(const db::Statement& row, const Column& column) {
  const std::string type = row.get_text(std::string(column.name) + "__class");
  const bool fits = column.want == Want::text ? type == "text" : type == "integer";
  if (fits) return {};
  const std::string_view wanted = column.want == Want::text ? "text" : "an integer";
  return unreadable("the column " + std::string(column.name) + " holds " + (type.empty() ? "nothing" : type) +
                    " where " + std::string(wanted) + " is expected");
}

}  // namespace

Result<models::AppSettings> read_settings(const Database& database, secrets::CredentialStore& store) {
  models::AppSettings s;
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(select_sql());
    if (!statement) return db::unable("read settings", statement.error());
    auto row = statement->step();
    if (!row) return db::unable("read settings", row.error());
    if (!*row) return unreadable("the settings row is missing (query returned no rows)");
    for (const auto& column : kColumns) {
      if (auto fits = check_column(*statement, column); !fits) return std::unexpected(fits.error());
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
    s.off_hours_business_days = days ? std::move(*days) : std::vector<std::int64_t>{1, 2, 3, 4, 5};
    auto replies =
        models::from_json_text<std::map<std::string, models::OffHoursReply>>(r.get_text("off_hours_replies_json"));
    if (replies) s.off_hours_replies = std::move(*replies);
    auto footers = models::from_json_text<std::map<std::string, std::string>>(r.get_text("unsubscribe_footers_json"));
    if (footers) {
      s.unsubscribe_footers = std::move(*footers);
    } else {
      s.unsubscribe_footers = {{"en", s.unsubscribe_footer_en},
                               {"ms", s.unsubscribe_footer_ms},
                               {"zh-CN", s.unsubscribe_footer_zh_cn}};
    }
  }
  // Asked after the connection is dropped; a store problem only makes the flag false.
  s.ai_api_key_configured = store.integration_secret_exists(secrets::kAiApiKey);
  s.google_analytics_credentials_configured = store.integration_secret_exists(secrets::kGoogleAnalyticsServiceAccount);
  return s;
}

Result<models::AppSettings> read_settings(const Database& database) {
  return read_settings(database, *secrets::process_store());
}

}  // namespace quillmarsh::commands
