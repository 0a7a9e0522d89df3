/*
 * Pairs each campaign record with its JSON form: a plain struct holds the values, and the Schema
 * specialisation beside it ties a JSON key to a pointer to each member. Campaign is the full
 * picture shown to the interface, while the structs ending in Input carry the arguments of one
 * command each. Saving covers content, audience and sending accounts; the schedule, the repeat
 * interval and the daily limit override have inputs of their own. A new value must be added twice,
 * to the struct and to its Schema, because the compiler accepts a member that no tuple entry
 * names.
 */
#pragma once
// A campaign as the interface sees it, and the inputs of the campaign commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/defaults.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

// One sending account in a campaign's rotation; written in campaigns and read inside SaveCampaignInput.
struct CampaignSmtpSelection {
  std::int64_t smtp_account_id = 0;
  bool enabled = false;
  std::int64_t campaign_limit = 0;
  // Compares member by member, so the same account with another limit, or switched off, counts as
  // different. The defaulted operators of Campaign and SaveCampaignInput rely on this one to
  // compare their vectors of selections.
  bool operator==(const CampaignSmtpSelection&) const = default;
};

// The keys are literals independent of the member names. Renaming a member leaves the JSON as it
// was, while editing a key changes what the interface must send or read. The same holds for the
// other Schema specialisations here.
template <>
struct Schema<CampaignSmtpSelection> {
  using R = CampaignSmtpSelection;
  static constexpr std::string_view name = "CampaignSmtpSelection";
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("enabled", &R::enabled),
      field("campaignLimit", &R::campaign_limit),
  };
};

// A stored file's description; its bytes never travel back to the interface.
struct CampaignAttachment {
  std::int64_t id = 0;
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  bool operator==(const CampaignAttachment&) const = default;
};

template <>
struct Schema<CampaignAttachment> {
  using R = CampaignAttachment;
  static constexpr std::string_view name = "CampaignAttachment";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("filename", &R::filename),
      field("contentType", &R::content_type),
      field("sizeBytes", &R::size_bytes),
  };
};

// One file sent in by the interface, its bytes as standard base64 text.
struct CampaignAttachmentInput {
  std::string filename;
  std::string content_type;
  // Base64 writes three bytes as four characters and pads the end, so the length of this text is
  // not the file size: a 10-byte file arrives as 16 characters. A byte count such as
  // CampaignAttachment::size_bytes has to come from the decoded data.
  std::string base64_data;
  bool operator==(const CampaignAttachmentInput&) const = default;
};

template <>
struct Schema<CampaignAttachmentInput> {
  using R = CampaignAttachmentInput;
  static constexpr std::string_view name = "CampaignAttachmentInput";
  static constexpr auto fields = std::tuple{
      field("filename", &R::filename),
      field("contentType", &R::content_type),
      field("base64Data", &R::base64_data),
  };
};

// Some members are derived from others, and the struct does nothing to keep them in step. Code
// that builds or alters a Campaign by hand must refresh the derived ones itself.
struct Campaign {
  std::int64_t id = 0;
  std::string name;
  std::string subject;
  std::string message_format;  // "html" or "plain"
  std::string html_body;
  std::string text_body;
  // With list_ids {7, 3} this is 3, and with list_names {"North", "South"} the joined name is
  // "North, South". A list's own name may contain a comma, so take single names from list_names
  // and do not split list_name.
  std::int64_t list_id = 0;  // the smallest of list_ids
  std::string list_name;     // list_names joined with ", "
  std::vector<std::int64_t> list_ids;
  std::vector<std::string> list_names;
  std::string status;
  std::int64_t delay_min_seconds = 0;
  std::int64_t delay_max_seconds = 0;
  bool verify_before_send = false;
  bool unsubscribe_enabled = false;
  std::string recipient_consent_filter;
  std::string recipient_status_filter;
  // A set id does not imply a set name: once the signature is gone, the id can remain while
  // signature_name has no value. Check the name separately before reading it.
  std::optional<std::int64_t> signature_id;
  std::optional<std::string> signature_name;  // none when the signature no longer exists
  std::string signature_html;
  std::string signature_text;
  std::vector<CampaignAttachment> attachments;
  std::int64_t total = 0;
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  // Already counted in failed, so adding both counts the same deliveries twice: failed 5 with
  // unconfirmed 2 means five failures, two of them uncertain, not seven.
  std::int64_t unconfirmed = 0;  // of the failed: sent without an answer, so perhaps delivered
  std::int64_t suppressed = 0;
  std::int64_t pending = 0;
  std::string created_at;
  std::string updated_at;
  // This and the optional times after it use an empty optional for a missing time. That is not
  // equal to an optional holding an empty string, so test for presence and not for empty text.
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> test_sent_at;
  std::optional<std::string> reviewed_at;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> cancelled_at;
  std::int64_t repeat_after_seconds = 0;
  bool ignore_smtp_daily_limit = false;
  std::vector<CampaignSmtpSelection> smtp_accounts;
  // Vectors compare element by element in order, so two campaigns with the same lists or accounts
  // in a different order are unequal. The counters and updated_at take part too, which makes a
  // campaign unequal to its earlier self as soon as one of them moves.
  bool operator==(const Campaign&) const = default;
};

template <>
struct Schema<Campaign> {
  using R = Campaign;
  static constexpr std::string_view name = "Campaign";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("subject", &R::subject),
      field("messageFormat", &R::message_format),
      field("htmlBody", &R::html_body),
      field("textBody", &R::text_body),
      field("listId", &R::list_id),
      field("listName", &R::list_name),
      field("listIds", &R::list_ids),
      field("listNames", &R::list_names),
      field("status", &R::status),
      field("delayMinSeconds", &R::delay_min_seconds),
      field("delayMaxSeconds", &R::delay_max_seconds),
      field("verifyBeforeSend", &R::verify_before_send),
      field("unsubscribeEnabled", &R::unsubscribe_enabled),
      field("recipientConsentFilter", &R::recipient_consent_filter),
      field("recipientStatusFilter", &R::recipient_status_filter),
      field("signatureId", &R::signature_id),
      field("signatureName", &R::signature_name),
      field("signatureHtml", &R::signature_html),
      field("signatureText", &R::signature_text),
      field("attachments", &R::attachments),
      field("total", &R::total),
      field("successful", &R::successful),
      field("failed", &R::failed),
      field("unconfirmed", &R::unconfirmed),
      field("suppressed", &R::suppressed),
      field("pending", &R::pending),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
      field("startedAt", &R::started_at),
      field("completedAt", &R::completed_at),
      field("testSentAt", &R::test_sent_at),
      field("reviewedAt", &R::reviewed_at),
      field("scheduledAt", &R::scheduled_at),
      field("cancelledAt", &R::cancelled_at),
      field("repeatAfterSeconds", &R::repeat_after_seconds),
      field("ignoreSmtpDailyLimit", &R::ignore_smtp_daily_limit),
      field("smtpAccounts", &R::smtp_accounts),
  };
};

// A Campaign that was read cannot simply be copied back into this input. Its attachments are
// descriptions without bytes, whereas the ones here must carry the file data.
struct SaveCampaignInput {
  // Optional, unlike Campaign::id, so a request that names no campaign can be told apart from one
  // that names id 0.
  std::optional<std::int64_t> id;
  std::string name;
  std::string subject;
  std::string message_format;
  std::string html_body;
  std::string text_body;
  std::int64_t list_id = 0;
  std::vector<std::int64_t> list_ids;
  std::int64_t delay_min_seconds = 0;
  std::int64_t delay_max_seconds = 0;
  bool verify_before_send = false;
  bool unsubscribe_enabled = false;
  std::string recipient_consent_filter;
  std::string recipient_status_filter;
  std::vector<CampaignSmtpSelection> smtp_accounts;
  std::optional<std::int64_t> signature_id;
  std::vector<CampaignAttachmentInput> attachments;
  bool operator==(const SaveCampaignInput&) const = default;
};

// Entries with a third argument name a default for their value. The two recipient filters use
// named campaign defaults and not the empty one, so changing those constants changes what a
// request that relies on them selects.
template <>
struct Schema<SaveCampaignInput> {
  using R = SaveCampaignInput;
  static constexpr std::string_view name = "SaveCampaignInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("subject", &R::subject),
      field("messageFormat", &R::message_format),
      field("htmlBody", &R::html_body),
      field("textBody", &R::text_body),
      field("listId", &R::list_id),
      field("listIds", &R::list_ids, empty_default),
      field("delayMinSeconds", &R::delay_min_seconds),
      field("delayMaxSeconds", &R::delay_max_seconds),
      field("verifyBeforeSend", &R::verify_before_send),
      field("unsubscribeEnabled", &R::unsubscribe_enabled, empty_default),
      field("recipientConsentFilter", &R::recipient_consent_filter, default_campaign_consent_filter),
      field("recipientStatusFilter", &R::recipient_status_filter, default_campaign_status_filter),
      field("smtpAccounts", &R::smtp_accounts),
      field("signatureId", &R::signature_id),
      field("attachments", &R::attachments),
  };
};

struct ScheduleCampaignInput {
  std::int64_t campaign_id = 0;
  // Held and compared as text, so 10:00+02:00 and 08:00Z on the same day are the same instant but
  // unequal here. Parse both before ordering or comparing times.
  std::string scheduled_at;  // RFC 3339 with offset
  bool operator==(const ScheduleCampaignInput&) const = default;
};

template <>
struct Schema<ScheduleCampaignInput> {
  using R = ScheduleCampaignInput;
  static constexpr std::string_view name = "ScheduleCampaignInput";
  static constexpr auto fields = std::tuple{
      field("campaignId", &R::campaign_id),
      field("scheduledAt", &R::scheduled_at),
  };
};

struct SetCampaignRepeatInput {
  std::int64_t campaign_id = 0;
  // Whole seconds, like Campaign::repeat_after_seconds, so a daily repeat is 24 * 3600 = 86400.
  std::int64_t repeat_after_seconds = 0;
  bool operator==(const SetCampaignRepeatInput&) const = default;
};

template <>
struct Schema<SetCampaignRepeatInput> {
  using R = SetCampaignRepeatInput;
  static constexpr std::string_view name = "SetCampaignRepeatInput";
  static constexpr auto fields = std::tuple{
      field("campaignId", &R::campaign_id),
      field("repeatAfterSeconds", &R::repeat_after_seconds),
  };
};

// Replaces both filters as a pair. Unlike in SaveCampaignInput, the Schema entries name no default
// for them, so a caller changing one filter should send the current value of the other as well.
struct SetCampaignRecipientFiltersInput {
  std::int64_t campaign_id = 0;
  std::string recipient_consent_filter;
  std::string recipient_status_filter;
  bool operator==(const SetCampaignRecipientFiltersInput&) const = default;
};

template <>
struct Schema<SetCampaignRecipientFiltersInput> {
  using R = SetCampaignRecipientFiltersInput;
  static constexpr std::string_view name = "SetCampaignRecipientFiltersInput";
  static constexpr auto fields = std::tuple{
      field("campaignId", &R::campaign_id),
      field("recipientConsentFilter", &R::recipient_consent_filter),
      field("recipientStatusFilter", &R::recipient_status_filter),
  };
};

struct StartCampaignInput {
  std::int64_t campaign_id = 0;
  // The same flag appears in Campaign but not in SaveCampaignInput, so it is chosen when starting
  // and not when saving.
  bool ignore_smtp_daily_limit = false;
  bool operator==(const StartCampaignInput&) const = default;
};

template <>
struct Schema<StartCampaignInput> {
  using R = StartCampaignInput;
  static constexpr std::string_view name = "StartCampaignInput";
  static constexpr auto fields = std::tuple{
      field("campaignId", &R::campaign_id),
      field("ignoreSmtpDailyLimit", &R::ignore_smtp_daily_limit),
  };
};

// Names a single account and a single address, independent of the campaign's smtp_accounts and its
// lists.
struct TestSendInput {
  std::int64_t campaign_id = 0;
  std::int64_t smtp_account_id = 0;
  std::string recipient;
  bool operator==(const TestSendInput&) const = default;
};

template <>
struct Schema<TestSendInput> {
  using R = TestSendInput;
  static constexpr std::string_view name = "TestSendInput";
  static constexpr auto fields = std::tuple{
      field("campaignId", &R::campaign_id),
      field("smtpAccountId", &R::smtp_account_id),
      field("recipient", &R::recipient),
  };
};

struct CampaignStartCheck {
  std::int64_t recipient_count = 0;
  std::int64_t remaining_daily_capacity = 0;
  // A stored value, not computed from the two numbers above: setting a count of 120 against a
  // capacity of 100 does not raise it. Whoever fills in the struct must set the flag and the
  // warning to match.
  bool will_exceed_daily_limit = false;
  std::string warning;
  bool operator==(const CampaignStartCheck&) const = default;
};

template <>
struct Schema<CampaignStartCheck> {
  using R = CampaignStartCheck;
  static constexpr std::string_view name = "CampaignStartCheck";
  static constexpr auto fields = std::tuple{
      field("recipientCount", &R::recipient_count),
      field("remainingDailyCapacity", &R::remaining_daily_capacity),
      field("willExceedDailyLimit", &R::will_exceed_daily_limit),
      field("warning", &R::warning),
  };
};

}  // namespace quillmarsh::models
