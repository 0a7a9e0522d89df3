#pragma once
// The read-only report of one campaign: its deliveries, events and unsubscribes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/campaign.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct DeliveryReport {
  std::int64_t id = 0;
  std::int64_t campaign_id = 0;
  std::int64_t contact_id = 0;
  std::string email;
  std::optional<std::int64_t> smtp_account_id;
  std::optional<std::string> smtp_account_name;
  std::string status;
  std::int64_t attempt_count = 0;
  std::string provider_response;
  std::string error_category;
  std::string queued_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> next_attempt_at;
  std::string updated_at;
  bool operator==(const DeliveryReport&) const = default;
};

template <>
struct Schema<DeliveryReport> {
  using R = DeliveryReport;
  static constexpr std::string_view name = "DeliveryReport";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("campaignId", &R::campaign_id),
      field("contactId", &R::contact_id),
      field("email", &R::email),
      field("smtpAccountId", &R::smtp_account_id),
      field("smtpAccountName", &R::smtp_account_name),
      field("status", &R::status),
      field("attemptCount", &R::attempt_count),
      field("providerResponse", &R::provider_response),
      field("errorCategory", &R::error_category),
      field("queuedAt", &R::queued_at),
      field("sentAt", &R::sent_at),
      field("nextAttemptAt", &R::next_attempt_at),
      field("updatedAt", &R::updated_at),
  };
};

struct CampaignEvent {
  std::string event_type;
  std::string detail;
  std::string created_at;
  bool operator==(const CampaignEvent&) const = default;
};

template <>
struct Schema<CampaignEvent> {
  using R = CampaignEvent;
  static constexpr std::string_view name = "CampaignEvent";
  static constexpr auto fields = std::tuple{
      field("eventType", &R::event_type),
      field("detail", &R::detail),
      field("createdAt", &R::created_at),
  };
};

struct UnsubscribeReport {
  std::int64_t id = 0;
  std::string email;
  std::string account_name;
  std::string attribution;  // "message_id", "sender_fallback" or "unattributed"
  std::string detected_at;
  bool operator==(const UnsubscribeReport&) const = default;
};

template <>
struct Schema<UnsubscribeReport> {
  using R = UnsubscribeReport;
  static constexpr std::string_view name = "UnsubscribeReport";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("email", &R::email),
      field("accountName", &R::account_name),
      field("attribution", &R::attribution),
      field("detectedAt", &R::detected_at),
  };
};

struct CampaignReport {
  Campaign campaign;
  std::vector<DeliveryReport> deliveries;
  std::vector<CampaignEvent> events;  // newest first
  std::int64_t unsubscribe_count = 0;  // always the length of unsubscribes
  std::vector<UnsubscribeReport> unsubscribes;
  bool operator==(const CampaignReport&) const = default;
};

template <>
struct Schema<CampaignReport> {
  using R = CampaignReport;
  static constexpr std::string_view name = "CampaignReport";
  static constexpr auto fields = std::tuple{
      field("campaign", &R::campaign),
      field("deliveries", &R::deliveries),
      field("events", &R::events),
      field("unsubscribeCount", &R::unsubscribe_count),
      field("unsubscribes", &R::unsubscribes),
  };
};

// A refresh of a held report: what changed since the answer whose `latest_change` it was asked with.
// Merged into the held report (rows by delivery id, unsubscribes by entry id, new events in front), it
// is the whole report read at the same moment; `whole` says the lists are the whole report instead.
struct CampaignReportChanges {
  Campaign campaign;
  bool whole = false;
  std::vector<DeliveryReport> deliveries;       // changed or new, ascending id
  std::vector<CampaignEvent> events;            // new, newest first
  std::int64_t unsubscribe_count = 0;           // of the whole report
  std::vector<UnsubscribeReport> unsubscribes;  // new or changed entries, in report order
  std::string latest_change;                    // the next refresh's starting point
  bool operator==(const CampaignReportChanges&) const = default;
};

template <>
struct Schema<CampaignReportChanges> {
  using R = CampaignReportChanges;
  static constexpr std::string_view name = "CampaignReportChanges";
  static constexpr auto fields = std::tuple{
      field("campaign", &R::campaign),
      field("whole", &R::whole),
      field("deliveries", &R::deliveries),
      field("events", &R::events),
      field("unsubscribeCount", &R::unsubscribe_count),
      field("unsubscribes", &R::unsubscribes),
      field("latestChange", &R::latest_change),
  };
};

}  // namespace quillmarsh::models
