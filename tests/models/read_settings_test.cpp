/*
 * Checks how commands::read_settings turns the settings row and the credential store into an
 * AppSettings, and when it refuses. The ReadSettings tests start from an initialised database,
 * change columns through SQL and read again, so a read sees the row as the statements before it
 * left it. Secrets reach the result only as configured flags, which are checked on the struct and
 * on its JSON text. The last test builds its table by hand, because it needs a NULL flag and a
 * dropped column.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fixtures/memory_secret_backend.hpp"
#include "storage/db.hpp"
#include "storage/schema.hpp"
#include "storage/settings.hpp"
#include "models/database_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh {
namespace {

class ReadSettings : public test::InitializedDatabase {
 protected:
  // The base set-up has to run first, since read() dereferences the database_ it prepares.
  void SetUp() override {
    InitializedDatabase::SetUp();
    backend_ = std::make_shared<test::MemorySecretBackend>();
    store_ = std::make_unique<secrets::CredentialStore>(backend_);
  }

  Result<models::AppSettings> read() { return commands::read_settings(*database_, *store_); }

  // Shared with the store, so a test can make the backend fail after the store was built on it.
  std::shared_ptr<test::MemorySecretBackend> backend_;
  std::unique_ptr<secrets::CredentialStore> store_;
};

TEST_F(ReadSettings, FreshDatabaseGivesEveryDefault) {
  auto settings = read();
  ASSERT_TRUE(settings) << settings.error();
  models::AppSettings expected;
  expected.language = "en";
  expected.appearance = "light";
  expected.layout_theme = "office";
  expected.default_smtp_limit = 500;
  expected.verify_before_import = true;
  expected.verify_before_send = true;
  expected.delay_min_seconds = 30;
  expected.delay_max_seconds = 90;
  expected.max_retry_attempts = 3;
  expected.ai_provider = "openai";
  expected.ai_model = "gpt-5-mini";
  expected.background_mode = true;
  expected.notifications_enabled = true;
  expected.inbox_notifications_enabled = true;
  expected.unsubscribe_footer_en = std::string(schema::kFooterEn);
  expected.unsubscribe_footer_ms = std::string(schema::kFooterMs);
  expected.unsubscribe_footer_zh_cn = std::string(schema::kFooterZhCn);
  // The map repeats the three footer columns under their language tags. Chinese is zh-CN here but
  // plain zh among the off-hours replies below.
  expected.unsubscribe_footers = {{"en", expected.unsubscribe_footer_en},
                                  {"ms", expected.unsubscribe_footer_ms},
                                  {"zh-CN", expected.unsubscribe_footer_zh_cn}};
  expected.off_hours_business_days = {1, 2, 3, 4, 5};
  expected.off_hours_business_start = "09:00";
  expected.off_hours_business_end = "17:00";
  expected.off_hours_default_language = "en";
  expected.off_hours_replies = {
      {"en", {"We received your message",
              "Thank you for your message. We are currently outside our business hours and will reply when we are "
              "available."}},
      {"ms", {"Kami telah menerima mesej anda",
              "Terima kasih atas mesej anda. Kami kini di luar waktu operasi dan akan membalas apabila kami kembali "
              "tersedia."}},
      {"zh", {"我们已收到您的消息", "感谢您的消息。我们目前不在办公时间内，将在恢复办公后尽快回复。"}}};
  // Compares the whole struct, so a field not set above is expected to keep the value a fresh
  // AppSettings gives it.
  EXPECT_EQ(*settings, expected);
  const std::string text = models::to_json_text(*settings);
  EXPECT_NE(text.find(R"("aiApiKeyConfigured":false)"), std::string::npos);
  // The closing brace in the pattern also pins this key as the last one of the object.
  EXPECT_NE(text.find(R"("googleAnalyticsCredentialsConfigured":false})"), std::string::npos);
}

TEST_F(ReadSettings, ConfiguredFlagsNeverCarryTheSecrets) {
  // Both secrets hold a distinctive fragment, so a search of the JSON text shows whether either
  // one reached any field.
  ASSERT_TRUE(store_->set_integration_secret(secrets::kAiApiKey, "sk-very-secret"));
  ASSERT_TRUE(store_->set_integration_secret(secrets::kGoogleAnalyticsServiceAccount, R"({"private_key":"pem-secret"})"));
  auto settings = read();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_TRUE(settings->ai_api_key_configured);
  EXPECT_TRUE(settings->google_analytics_credentials_configured);
  const std::string text = models::to_json_text(*settings);
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
  EXPECT_EQ(text.find("pem-secret"), std::string::npos);

  // A failing store only clears the flags; the read still succeeds.
  backend_->fail_with(test::MemorySecretBackend::Failure::locked);
  settings = read();
  ASSERT_TRUE(settings) << settings.error();
  // Both secrets are still stored, so false here means that they could not be read. The flags
  // alone do not tell that apart from a secret that was never set.
  EXPECT_FALSE(settings->ai_api_key_configured);
  EXPECT_FALSE(settings->google_analytics_credentials_configured);
}

TEST_F(ReadSettings, JsonColumnsFallBackOnlyWhenTheyDoNotDecode) {
  struct Case {
    std::string_view assignment;
    std::function<void(const models::AppSettings&)> check;
  };
  const std::map<std::string, std::string> from_columns{{"en", "E"}, {"ms", "M"}, {"zh-CN", "Z"}};
  // These letters differ from the schema's footers, so falling back to the columns can be told
  // from falling back to the built-in texts.
  exec("UPDATE settings SET unsubscribe_footer_en = 'E', unsubscribe_footer_ms = 'M', unsubscribe_footer_zh_cn = 'Z'");
  // Text that does not decode (empty, cut short or of the wrong type) gives the fall-back: the
  // footer columns, days 1 to 5, or an empty map of replies. Text that decodes to an empty object
  // or list stays empty. One bad entry discards the whole map: the complete en reply is lost
  // because ms has no body, and a repeated subject key is refused too.
  const Case cases[] = {
      {"unsubscribe_footers_json = ''", [&](const auto& s) { EXPECT_EQ(s.unsubscribe_footers, from_columns); }},
      {"unsubscribe_footers_json = '{\"en\":'", [&](const auto& s) { EXPECT_EQ(s.unsubscribe_footers, from_columns); }},
      {"unsubscribe_footers_json = '{\"en\":1}'", [&](const auto& s) { EXPECT_EQ(s.unsubscribe_footers, from_columns); }},
      {"unsubscribe_footers_json = '{}'", [](const auto& s) { EXPECT_TRUE(s.unsubscribe_footers.empty()); }},
      {"unsubscribe_footers_json = '{\"zh-CN\":\"z\",\"ms\":\"m\",\"en\":\"e\"}'",
       [](const auto& s) {
         EXPECT_EQ(models::to_json_text(s.unsubscribe_footers), R"({"en":"e","ms":"m","zh-CN":"z"})");
       }},
      {"off_hours_business_days_json = '[]'", [](const auto& s) { EXPECT_TRUE(s.off_hours_business_days.empty()); }},
      {"off_hours_business_days_json = '[1,2'",
       [](const auto& s) { EXPECT_EQ(s.off_hours_business_days, (std::vector<std::int64_t>{1, 2, 3, 4, 5})); }},
      {"off_hours_business_days_json = '[6, 7]'",
       [](const auto& s) { EXPECT_EQ(s.off_hours_business_days, (std::vector<std::int64_t>{6, 7})); }},
      {"off_hours_replies_json = '{\"en\":{\"subject\":\"s\",\"body\":\"b\"},\"ms\":{\"subject\":\"s\"}}'",
       [](const auto& s) { EXPECT_TRUE(s.off_hours_replies.empty()); }},
      {"off_hours_replies_json = '{\"en\":{\"subject\":\"s\",\"body\":\"b\",\"subject\":\"t\"}}'",
       [](const auto& s) { EXPECT_TRUE(s.off_hours_replies.empty()); }},
      {"verify_before_send = 2", [](const auto& s) { EXPECT_TRUE(s.verify_before_send); }},
  };
  // The row is not reset between cases, so a change stays in place for the later ones. The checks
  // still hold because each looks at one field, whose column its own case has just set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    exec("UPDATE settings SET " + std::string(c.assignment));
    auto settings = read();
    ASSERT_TRUE(settings) << settings.error();
    c.check(*settings);
  }
}

TEST_F(ReadSettings, MissingRowAndMisfitColumnsFailTheRead) {
  // SQLite keeps text that does not look like a number as text even in an integer column, so the
  // misfit shows only when the column is read.
  exec("UPDATE settings SET default_smtp_limit = 'many'");
  auto settings = read();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(),
            "Unable to read settings: the column default_smtp_limit holds text where an integer is expected");
  // Puts the limit back to 500 in the same statement; otherwise the earlier misfit could be
  // reported again.
  exec("UPDATE settings SET default_smtp_limit = 500, language = X'00'");
  settings = read();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Unable to read settings: the column language holds blob where text is expected");
  // A missing row is an error, not a cue to return the defaults.
  exec("DELETE FROM settings");
  settings = read();
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Unable to read settings: the settings row is missing (query returned no rows)");
}

TEST(ReadSettingsRow, NullFlagAndMissingColumnFailTheRead) {
  test::TempDir dir;
  const auto database = Database::at_path(dir.path() / "loose.sqlite3");
  auto connection = database.connect();
  ASSERT_TRUE(connection) << connection.error();
  // A table without NOT NULL constraints, as a damaged file could hold.
  std::string columns = "id INTEGER PRIMARY KEY";
  for (auto name : {"language", "appearance", "layout_theme", "ai_provider", "ai_model", "google_analytics_property_id",
                    "unsubscribe_footer_en", "unsubscribe_footer_ms", "unsubscribe_footer_zh_cn",
                    "off_hours_business_days_json", "off_hours_business_start", "off_hours_business_end",
                    "off_hours_default_language", "off_hours_replies_json", "unsubscribe_footers_json"}) {
    columns += std::string(", ") + name + " TEXT DEFAULT ''";
  }
  for (auto name : {"default_smtp_limit", "verify_before_import", "verify_before_send", "delay_min_seconds",
                    "delay_max_seconds", "max_retry_attempts", "background_mode", "start_at_login",
                    "notifications_enabled", "inbox_notifications_enabled", "google_analytics_enabled",
                    "unsubscribe_monitoring_enabled", "auto_reply_process_existing_on_startup",
                    "off_hours_auto_reply_enabled"}) {
    columns += std::string(", ") + name + " INTEGER DEFAULT 0";
  }
  ASSERT_TRUE(connection->execute("CREATE TABLE settings (" + columns + "); INSERT INTO settings (id) VALUES (1)"));
  auto store = secrets::CredentialStore(std::make_shared<test::MemorySecretBackend>());
  auto settings = commands::read_settings(database, store);
  ASSERT_TRUE(settings) << settings.error();
  // The JSON column is '' and does not decode, so the footers come from the three footer columns.
  // Those are empty too, which gives three keys with empty values and not an empty map.
  EXPECT_EQ(settings->unsubscribe_footers, (std::map<std::string, std::string>{{"en", ""}, {"ms", ""}, {"zh-CN", ""}}));

  ASSERT_TRUE(connection->execute("UPDATE settings SET background_mode = NULL"));
  settings = commands::read_settings(database, store);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Unable to read settings: the column background_mode holds null where an integer is expected");

  // background_mode is still NULL, yet the missing column is what gets reported: SQLite refuses a
  // statement naming an unknown column before any row is read.
  ASSERT_TRUE(connection->execute("ALTER TABLE settings DROP COLUMN layout_theme"));
  settings = commands::read_settings(database, store);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().rfind("Unable to read settings: no such column: layout_theme", 0), 0u) << settings.error();
}

}  // namespace
}  // namespace quillmarsh
