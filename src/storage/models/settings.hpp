/*
 * Pairs plain records with Schema specialisations that tie each member to its camelCase JSON key.
 * AppSettings goes out to the interface and SaveAppSettingsInput comes back with the same
 * settings; the two differ only in their secrets, which go out as yes-or-no flags and come in as
 * optional text beside a clear flag. Off-hours replies are nested in both through their own
 * schema. Nothing ties a member to its schema entry, so a new setting needs a member and a field
 * line in both records: a member without its line still compiles but has no JSON key.
 */
#pragma once
// The settings row as the interface sees it, and the input that saves it.
// Secrets never travel here: outputs only say whether each one is configured.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/defaults.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

// One off-hours reply; both keys are required wherever it is read.
struct OffHoursReply {
  std::string subject;
  std::string body;
  // AppSettings and SaveAppSettingsInput compare maps of this type in their own defaulted
  // operators, so using those would not compile without this one.
  bool operator==(const OffHoursReply&) const = default;
};

// Follows the struct because pointers to members such as &R::subject need the complete type.
template <>
struct Schema<OffHoursReply> {
  using R = OffHoursReply;
  static constexpr std::string_view name = "OffHoursReply";
  static constexpr auto fields = std::tuple{
      field("subject", &R::subject),
      field("body", &R::body),
  };
};

struct AppSettings {
  std::string language;
  std::string appearance;
  std::string layout_theme;
  // Zero here only gives the member a defined start. A fresh settings row takes its numbers from
  // the table instead: a limit of 500, delays of 30 to 90 seconds and 3 attempts.
  std::int64_t default_smtp_limit = 0;
  bool verify_before_import = false;
  bool verify_before_send = false;
  std::int64_t delay_min_seconds = 0;
  std::int64_t delay_max_seconds = 0;
  std::int64_t max_retry_attempts = 0;
  std::string ai_provider;
  std::string ai_model;
  // Tells the interface that a key exists; the key itself can only travel the other way, in
  // SaveAppSettingsInput.
  bool ai_api_key_configured = false;
  bool background_mode = false;
  bool start_at_login = false;
  bool notifications_enabled = false;
  bool inbox_notifications_enabled = false;
  bool unsubscribe_monitoring_enabled = false;
  // The settings table likewise has one column for each of these three languages and a JSON column
  // for the map below. Its defaults hold the same three texts in both places, under "en", "ms" and
  // "zh-CN" in the map, so a changed footer may have to be written twice.
  std::string unsubscribe_footer_en;
  std::string unsubscribe_footer_ms;
  std::string unsubscribe_footer_zh_cn;
  std::map<std::string, std::string> unsubscribe_footers;
  bool auto_reply_process_existing_on_startup = false;
  bool off_hours_auto_reply_enabled = false;
  // Comparison is by position: {1, 2} and {2, 1} count as different settings.
  std::vector<std::int64_t> off_hours_business_days;
  std::string off_hours_business_start;
  std::string off_hours_business_end;
  std::string off_hours_default_language;
  // Keyed by language. The built-in replies in the storage schema use "en", "ms" and "zh", while
  // the default footer map says "zh-CN", so a key taken from one map need not exist in the other.
  std::map<std::string, OffHoursReply> off_hours_replies;
  bool google_analytics_enabled = false;
  std::string google_analytics_property_id;
  bool google_analytics_credentials_configured = false;
  bool operator==(const AppSettings&) const = default;
};

// No field here names a fallback, unlike three in the input's schema below: this record is filled
// from stored settings before it goes out.
template <>
struct Schema<AppSettings> {
  using R = AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::tuple{
      field("language", &R::language),
      field("appearance", &R::appearance),
      field("layoutTheme", &R::layout_theme),
      field("defaultSmtpLimit", &R::default_smtp_limit),
      field("verifyBeforeImport", &R::verify_before_import),
      field("verifyBeforeSend", &R::verify_before_send),
      field("delayMinSeconds", &R::delay_min_seconds),
      field("delayMaxSeconds", &R::delay_max_seconds),
      field("maxRetryAttempts", &R::max_retry_attempts),
      field("aiProvider", &R::ai_provider),
      field("aiModel", &R::ai_model),
      field("aiApiKeyConfigured", &R::ai_api_key_configured),
      field("backgroundMode", &R::background_mode),
      field("startAtLogin", &R::start_at_login),
      field("notificationsEnabled", &R::notifications_enabled),
      field("inboxNotificationsEnabled", &R::inbox_notifications_enabled),
      field("unsubscribeMonitoringEnabled", &R::unsubscribe_monitoring_enabled),
      field("unsubscribeFooterEn", &R::unsubscribe_footer_en),
      field("unsubscribeFooterMs", &R::unsubscribe_footer_ms),
      field("unsubscribeFooterZhCn", &R::unsubscribe_footer_zh_cn),
      field("unsubscribeFooters", &R::unsubscribe_footers),
      field("autoReplyProcessExistingOnStartup", &R::auto_reply_process_existing_on_startup),
      field("offHoursAutoReplyEnabled", &R::off_hours_auto_reply_enabled),
      field("offHoursBusinessDays", &R::off_hours_business_days),
      field("offHoursBusinessStart", &R::off_hours_business_start),
      field("offHoursBusinessEnd", &R::off_hours_business_end),
      field("offHoursDefaultLanguage", &R::off_hours_default_language),
      field("offHoursReplies", &R::off_hours_replies),
      field("googleAnalyticsEnabled", &R::google_analytics_enabled),
      field("googleAnalyticsPropertyId", &R::google_analytics_property_id),
      field("googleAnalyticsCredentialsConfigured", &R::google_analytics_credentials_configured),
  };
};

// New secrets pass through here only on their way to the credential store.
struct SaveAppSettingsInput {
  std::string language;
  std::string appearance;
  std::string layout_theme;
  std::int64_t default_smtp_limit = 0;
  bool verify_before_import = false;
  bool verify_before_send = false;
  std::int64_t delay_min_seconds = 0;
  std::int64_t delay_max_seconds = 0;
  std::int64_t max_retry_attempts = 0;
  std::string ai_provider;
  std::string ai_model;
  // Optional, so a save that brings no new key stays distinct from one that brings an empty text.
  std::optional<std::string> ai_api_key;
  // An absent key cannot say whether the stored one stays or goes, hence a flag of its own. The
  // type lets a key and this flag arrive together; which one wins is up to the code that saves.
  bool clear_ai_api_key = false;
  bool background_mode = false;
  bool start_at_login = false;
  bool notifications_enabled = false;
  bool inbox_notifications_enabled = false;
  bool unsubscribe_monitoring_enabled = false;
  std::string unsubscribe_footer_en;
  std::string unsubscribe_footer_ms;
  std::string unsubscribe_footer_zh_cn;
  std::map<std::string, std::string> unsubscribe_footers;
  bool auto_reply_process_existing_on_startup = false;
  bool off_hours_auto_reply_enabled = false;
  std::vector<std::int64_t> off_hours_business_days;
  std::string off_hours_business_start;
  std::string off_hours_business_end;
  std::string off_hours_default_language;
  std::map<std::string, OffHoursReply> off_hours_replies;
  bool google_analytics_enabled = false;
  std::string google_analytics_property_id;
  // Works with its clear flag as the AI key does. The text is the whole credentials document, not
  // a path to it.
  std::optional<std::string> google_analytics_credentials_json;
  bool clear_google_analytics_credentials = false;
  // Covers the secrets too, so two inputs that differ only in a new key are unequal.
  bool operator==(const SaveAppSettingsInput&) const = default;
};

template <>
struct Schema<SaveAppSettingsInput> {
  using R = SaveAppSettingsInput;
  static constexpr std::string_view name = "SaveAppSettingsInput";
  // Three keys name a fallback for input that lacks them: layoutTheme takes default_layout_theme,
  // while inboxNotificationsEnabled and unsubscribeFooters take the empty value of their type,
  // false and an empty map. The other keys that are not optional name none, so a new key added
  // without a fallback is asked of every caller.
  static constexpr auto fields = std::tuple{
      field("language", &R::language),
      field("appearance", &R::appearance),
      field("layoutTheme", &R::layout_theme, default_layout_theme),
      field("defaultSmtpLimit", &R::default_smtp_limit),
      field("verifyBeforeImport", &R::verify_before_import),
      field("verifyBeforeSend", &R::verify_before_send),
      field("delayMinSeconds", &R::delay_min_seconds),
      field("delayMaxSeconds", &R::delay_max_seconds),
      field("maxRetryAttempts", &R::max_retry_attempts),
      field("aiProvider", &R::ai_provider),
      field("aiModel", &R::ai_model),
      field("aiApiKey", &R::ai_api_key),
      field("clearAiApiKey", &R::clear_ai_api_key),
      field("backgroundMode", &R::background_mode),
      field("startAtLogin", &R::start_at_login),
      field("notificationsEnabled", &R::notifications_enabled),
      field("inboxNotificationsEnabled", &R::inbox_notifications_enabled, empty_default),
      field("unsubscribeMonitoringEnabled", &R::unsubscribe_monitoring_enabled),
      field("unsubscribeFooterEn", &R::unsubscribe_footer_en),
      field("unsubscribeFooterMs", &R::unsubscribe_footer_ms),
      field("unsubscribeFooterZhCn", &R::unsubscribe_footer_zh_cn),
      field("unsubscribeFooters", &R::unsubscribe_footers, empty_default),
      field("autoReplyProcessExistingOnStartup", &R::auto_reply_process_existing_on_startup),
      field("offHoursAutoReplyEnabled", &R::off_hours_auto_reply_enabled),
      field("offHoursBusinessDays", &R::off_hours_business_days),
      field("offHoursBusinessStart", &R::off_hours_business_start),
      field("offHoursBusinessEnd", &R::off_hours_business_end),
      field("offHoursDefaultLanguage", &R::off_hours_default_language),
      field("offHoursReplies", &R::off_hours_replies),
      field("googleAnalyticsEnabled", &R::google_analytics_enabled),
      field("googleAnalyticsPropertyId", &R::google_analytics_property_id),
      field("googleAnalyticsCredentialsJson", &R::google_analytics_credentials_json),
      field("clearGoogleAnalyticsCredentials", &R::clear_google_analytics_credentials),
  };
};

}  // namespace quillmarsh::models
