/*
 * Pins the JSON form of the settings records: key names and order on writing, defaults and error
 * texts on reading. The SaveAppSettingsInput tests start from minimal_settings_input, which reads
 * without error, and add, replace or remove keys to show what they change. They use value_error
 * where the failure text matters and read_value where the record does; the latter throws when the
 * read fails.
 */
#include <gtest/gtest.h>

#include "models/read_helpers.hpp"
#include "storage/models/settings.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::value_error;

// Every required key of SaveAppSettingsInput, none of the defaulted or optional ones.
nlohmann::json minimal_settings_input() {
  // Holds 28 keys. The record has 33 fields; the five left out are layoutTheme, aiApiKey,
  // inboxNotificationsEnabled, unsubscribeFooters and googleAnalyticsCredentialsJson. A new
  // required field has to be added here too, or the reads that expect success fail.
  return nlohmann::json::parse(R"({
    "language":"en","appearance":"light","defaultSmtpLimit":500,"verifyBeforeImport":true,
    "verifyBeforeSend":true,"delayMinSeconds":30,"delayMaxSeconds":90,"maxRetryAttempts":3,
    "aiProvider":"openai","aiModel":"gpt-5-mini","clearAiApiKey":false,"backgroundMode":true,
    "startAtLogin":false,"notificationsEnabled":true,"unsubscribeMonitoringEnabled":false,
    "unsubscribeFooterEn":"en","unsubscribeFooterMs":"ms","unsubscribeFooterZhCn":"zh",
    "autoReplyProcessExistingOnStartup":false,"offHoursAutoReplyEnabled":false,
    "offHoursBusinessDays":[1,2,3,4,5],"offHoursBusinessStart":"09:00","offHoursBusinessEnd":"17:00",
    "offHoursDefaultLanguage":"en","offHoursReplies":{},"googleAnalyticsEnabled":false,
    "googleAnalyticsPropertyId":"","clearGoogleAnalyticsCredentials":false})");
}

TEST(AppSettingsJson, WritesThirtyOneKeysInOrderWithSortedMaps) {
  AppSettings s;
  s.language = "zh-CN";
  s.appearance = "dark";
  s.layout_theme = "classic";
  s.default_smtp_limit = 500;
  s.off_hours_business_days = {1, 5};
  // Inserted in the reverse of the expected order, which shows that the text follows the sorted
  // keys and not the insertions.
  s.unsubscribe_footers["zh-CN"] = "z";
  s.unsubscribe_footers["ms"] = "m";
  s.unsubscribe_footers["en"] = "e";
  s.off_hours_replies["zh-CN"] = {"s2", "b2"};
  s.off_hours_replies["en"] = {"s1", "b1"};
  s.ai_api_key_configured = true;
  EXPECT_EQ(to_json_text(s),
            R"({"language":"zh-CN","appearance":"dark","layoutTheme":"classic","defaultSmtpLimit":500,)"
            R"("verifyBeforeImport":false,"verifyBeforeSend":false,"delayMinSeconds":0,"delayMaxSeconds":0,)"
            R"("maxRetryAttempts":0,"aiProvider":"","aiModel":"","aiApiKeyConfigured":true,"backgroundMode":false,)"
            R"("startAtLogin":false,"notificationsEnabled":false,"inboxNotificationsEnabled":false,)"
            R"("unsubscribeMonitoringEnabled":false,"unsubscribeFooterEn":"","unsubscribeFooterMs":"",)"
            R"("unsubscribeFooterZhCn":"","unsubscribeFooters":{"en":"e","ms":"m","zh-CN":"z"},)"
            R"("autoReplyProcessExistingOnStartup":false,"offHoursAutoReplyEnabled":false,)"
            R"("offHoursBusinessDays":[1,5],"offHoursBusinessStart":"","offHoursBusinessEnd":"",)"
            R"("offHoursDefaultLanguage":"","offHoursReplies":{"en":{"subject":"s1","body":"b1"},)"
            R"("zh-CN":{"subject":"s2","body":"b2"}},"googleAnalyticsEnabled":false,"googleAnalyticsPropertyId":"",)"
            R"("googleAnalyticsCredentialsConfigured":false})");
  EXPECT_EQ(to_json(s).size(), 31u);
}

TEST(SaveAppSettingsInputJson, DefaultsAndRefusals) {
  const auto input = read_value<SaveAppSettingsInput>(minimal_settings_input().dump());
  EXPECT_EQ(input.layout_theme, "office");
  EXPECT_FALSE(input.inbox_notifications_enabled);
  EXPECT_TRUE(input.unsubscribe_footers.empty());
  EXPECT_EQ(input.ai_api_key, std::nullopt);
  EXPECT_EQ(input.google_analytics_credentials_json, std::nullopt);

  // Gives the minimal input as text with one key changed. A discarded value stands for removal,
  // because null is itself a value that the tests pass.
  auto with = [](const char* key, nlohmann::json value) {
    auto j = minimal_settings_input();
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = std::move(value);
    }
    return j.dump();
  };
  const nlohmann::json drop = nlohmann::json(nlohmann::json::value_t::discarded);
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("aiApiKey", nullptr)), "ok");
  EXPECT_EQ(read_value<SaveAppSettingsInput>(with("aiApiKey", "k")).ai_api_key, "k");
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("offHoursReplies", drop)), "missing field `offHoursReplies`");
  // A whole number written with a fraction part is still refused: the JSON number's type decides,
  // not its value.
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("defaultSmtpLimit", 500.0)),
            "invalid type: floating point `500.0`, expected i64");
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("defaultSmtpLimit", "500")),
            "invalid type: string \"500\", expected i64");
  // The nested braces build {"en":{"subject":"s"}}, since nlohmann takes a list of pairs that
  // start with a string as an object.
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("offHoursReplies", {{"en", {{"subject", "s"}}}})),
            "missing field `body`");
  EXPECT_EQ(value_error<SaveAppSettingsInput>(with("unsubscribeFooters", {{"en", 1}})),
            "invalid type: integer `1`, expected a string");
  // An array is read as the fields in declared order, so a single element is reported as a wrong
  // length and not as a wrong type.
  EXPECT_EQ(value_error<SaveAppSettingsInput>("[\"en\"]"),
            "invalid length 1, expected struct SaveAppSettingsInput with 33 elements");
}

TEST(SaveAppSettingsInputJson, ArrayFormOfThirtyThreeValuesEqualsTheObject) {
  auto object = minimal_settings_input();
  object["layoutTheme"] = "classic";
  object["aiApiKey"] = "secret";
  object["inboxNotificationsEnabled"] = true;
  object["unsubscribeFooters"] = {{"en", "x"}};
  // An explicit null reads as no value but must still be written as null. If it were left out, the
  // array would have 32 values and those after it would shift by one place.
  object["googleAnalyticsCredentialsJson"] = nullptr;
  const auto from_object = read_value<SaveAppSettingsInput>(object.dump());
  // The written keys are exactly the declared fields, in order, so their values make the array form.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  const auto written = to_json(from_object);
  for (const auto& [key, value] : written.items()) values.push_back(value);
  ASSERT_EQ(values.size(), 33u);
  // The values carry no names, so equality here shows that writing and reading agree on the field
  // order.
  EXPECT_EQ(read_value<SaveAppSettingsInput>(values.dump()), from_object);
  EXPECT_EQ(from_object.layout_theme, "classic");
  EXPECT_EQ(from_object.unsubscribe_footers.at("en"), "x");
}

TEST(OffHoursReplyJson, BothKeysRequired) {
  EXPECT_EQ(to_json_text(OffHoursReply{"s", "b"}), R"({"subject":"s","body":"b"})");
  EXPECT_EQ(value_error<OffHoursReply>(R"({"body":"b"})"), "missing field `subject`");
}

}  // namespace
}  // namespace quillmarsh::models
