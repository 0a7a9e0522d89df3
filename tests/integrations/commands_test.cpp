// The two commands in-process: settings first, then the secret, then the operation; what each
// failure says and that no request leaves before the checks pass.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/service_account_key.hpp"
#include "integrations/commands.hpp"
#include "integrations_support.hpp"
#include "storage/secrets.hpp"
#include "test_support/expected.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

class Commands : public ::testing::Test {
 protected:
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  runtime::App app{runtime, runtime::App::Services{}};
  AppState state = AppState::create(database, app);
  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::HttpFixture fixture;
  test::PointedAt pointed{fixture};

  Commands() { secrets::replace_process_store_for_tests(keyring); }

  void exec(const std::string& sql) {
    auto c = database.connect();
    ASSERT_TRUE(c);
    auto done = c->execute(sql);
    ASSERT_TRUE(done) << sql;
  }
  void put(std::string_view name, const std::string& value) {
    keyring->put(std::string(secrets::kIntegrationService), std::string(name), value);
  }
  Result<models::AiEmailResult> write(models::AiEmailInput input, AppState* on = nullptr) {
    return runtime.block_on(commands::generate_ai_email(on ? *on : state, std::move(input)));
  }
  Result<models::GoogleAnalyticsSnapshot> snapshot(std::string period, AppState* on = nullptr) {
    return runtime.block_on(commands::get_google_analytics_snapshot(on ? *on : state, std::move(period)));
  }
};

TEST_F(Commands, TheWriterReadsSettingsThenTheKeyBeforeAnyInputCheck) {
  runtime::App other_app(runtime, runtime::App::Services{});
  AppState broken = AppState::create(Database::at_path(home.path() / "missing" / "quillmarsh.sqlite3"), other_app);
  auto unreadable = write({"", std::nullopt, "", std::nullopt}, &broken);
  EXPECT_TRUE(test::error_of(unreadable).starts_with("Unable to open the Quillmarsh database: "))
      << test::error_of(unreadable);

  EXPECT_EQ(test::error_of(write({"", std::nullopt, "", std::nullopt})), "The integration credential has not been configured.");
  keyring->fail_with(test::MemorySecretBackend::Failure::locked);
  secrets::replace_process_store_for_tests(keyring);  // a fresh cache asks the keyring again
  EXPECT_TRUE(test::error_of(write({"Hi", std::nullopt, "generate", std::nullopt}))
                  .starts_with("Unable to read the protected integration credential: "));
  keyring->fail_with(test::MemorySecretBackend::Failure::none);
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Commands, TheWriterAsksTheStoredProviderAndAnswersTheResult) {
  exec("UPDATE settings SET ai_provider = 'claude', ai_model = ' claude-sonnet ' WHERE id = 1");
  put(secrets::kAiApiKey, "sk-ant-command");
  fixture.set_reply("/v1/messages", test::json_reply(200, R"({"content":[{"type":"text","text":"```html\n<b>Hi</b>```"}]})"));
  auto result = write({"Say hi", std::nullopt, "generate", std::nullopt});
  ASSERT_EQ(test::error_of(result), "");
  EXPECT_EQ(models::to_json(*result).dump(),
            R"({"htmlContent":"<b>Hi</b>","outputFormat":"html","provider":"claude","model":"claude-sonnet"})");
  auto seen = fixture.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-command");
  EXPECT_EQ(test::body_json(seen[0])["model"], "claude-sonnet");

  // Checks of the input come after the key and send nothing.
  EXPECT_EQ(test::error_of(write({"Hi", std::nullopt, "generate", "HTML"})), "Choose HTML or plain-text AI email output.");
  EXPECT_EQ(fixture.requests().size(), 1u);
}

TEST_F(Commands, StoppingEndsTheWritingsRunningNowAndNoLaterOne) {
  exec("UPDATE settings SET ai_provider = 'openai', ai_model = 'gpt-test' WHERE id = 1");
  put(secrets::kAiApiKey, "sk-stop");
  EXPECT_EQ(commands::stop_ai_email(state).value_or(99), 0u);
  test::HttpReply stalled = test::json_reply(200, R"({"choices":[{"message":{"content":"<p>Late</p>"}}]})");
  stalled.delay = 60s;
  fixture.set_reply("/v1/chat/completions", stalled);
  std::optional<Result<std::uint64_t>> stopped;
  std::thread stopper([&] {
    fixture.requests(1);
    stopped = commands::stop_ai_email(state);
  });
  auto result = write({"Say hi", std::nullopt, "generate", std::nullopt});
  stopper.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->value_or(99), 1u);
  EXPECT_NE(test::error_of(result).find("the request was stopped"), std::string::npos) << test::error_of(result);

  // A writing started after the stop is not touched by it.
  fixture.set_reply("/v1/chat/completions", test::json_reply(200, R"({"choices":[{"message":{"content":"<p>Hi</p>"}}]})"));
  auto later = write({"Say hi", std::nullopt, "generate", std::nullopt});
  ASSERT_EQ(test::error_of(later), "");
  EXPECT_EQ(later->html_content, "<p>Hi</p>");
  EXPECT_EQ(commands::stop_ai_email(state).value_or(99), 0u);
}

TEST_F(Commands, TheSnapshotChecksTheSwitchBeforeTheCredential) {
  exec("UPDATE settings SET google_analytics_enabled = 0, google_analytics_property_id = '' WHERE id = 1");
  // A keyring that cannot be read is not asked: the switch answers first.
  keyring->fail_with(test::MemorySecretBackend::Failure::locked);
  EXPECT_EQ(test::error_of(snapshot("day")), "Enable Google Analytics in Settings first.");
  keyring->fail_with(test::MemorySecretBackend::Failure::none);
  exec("UPDATE settings SET google_analytics_enabled = 1 WHERE id = 1");
  EXPECT_EQ(test::error_of(snapshot("nonsense")), "The integration credential has not been configured.");
  put(secrets::kGoogleAnalyticsServiceAccount, "{}");
  secrets::replace_process_store_for_tests(keyring);  // a fresh cache sees the new entry
  EXPECT_EQ(test::error_of(snapshot("day")), "Enter the numeric GA4 Property ID in Settings.");
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Commands, TheSnapshotComesBackAsARecord) {
  static const test::ServiceAccountKey key;
  ASSERT_TRUE(key.ok());
  exec("UPDATE settings SET google_analytics_enabled = 1, google_analytics_property_id = ' 987 ' WHERE id = 1");
  put(secrets::kGoogleAnalyticsServiceAccount, key.json());
  fixture.set_reply("/token", test::json_reply(200, R"({"access_token":"ya29.c"})"));
  fixture.set_reply("/v1beta/properties/987:runRealtimeReport",
                    test::json_reply(200, R"({"rows":[{"metricValues":[{"value":"7"}]}]})"));
  fixture.set_reply("/v1beta/properties/987:runReport", test::json_reply(200, R"({"rowCount":0})"));
  auto result = snapshot("month");
  ASSERT_EQ(test::error_of(result), "");
  auto json = models::to_json(*result);
  EXPECT_EQ(json["propertyId"], "987");
  EXPECT_EQ(json["period"], "month");
  EXPECT_EQ(json["rangeLabel"], "Last 12 months");
  EXPECT_EQ(json["activeUsersNow"], 7);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"propertyId", "period", "rangeLabel", "activeUsersNow", "activeUsers",
                                            "sessions", "pageViews", "keyEvents", "trend", "visitors", "campaigns",
                                            "fetchedAt"}));
  EXPECT_EQ(json.dump().find("ya29"), std::string::npos);
  EXPECT_EQ(json.dump().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
