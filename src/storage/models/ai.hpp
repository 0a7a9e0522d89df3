/*
 * Defines plain value types with a Schema beside each, which ties the C++ members to camelCase
 * JSON keys. Equality is memberwise and does not use the Schema, so a new member takes part in
 * comparison at once but reaches the JSON side only when it is added to fields too. The row types
 * come before the snapshot that holds them, since it needs them complete. The two metric functions
 * supply numbers in the types the snapshot uses, double for key events and 64-bit integers for the
 * counts.
 */
#pragma once
// The AI e-mail writer's request and result, and the web-analytics snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct AiEmailInput {
  std::string instruction;
  // None and an empty string are different values here and compare unequal.
  std::optional<std::string> current_html;
  // Has no default of its own: a default-constructed input holds "", which is neither of the two
  // modes.
  std::string mode;                          // "generate" or "modify"
  std::optional<std::string> output_format;  // none means "html"
  bool operator==(const AiEmailInput&) const = default;
};

template <>
struct Schema<AiEmailInput> {
  using R = AiEmailInput;
  static constexpr std::string_view name = "AiEmailInput";
  // The keys are the outside contract: renaming a C++ member is free, while changing a quoted key
  // changes the JSON.
  static constexpr auto fields = std::tuple{
      field("instruction", &R::instruction),
      field("currentHtml", &R::current_html),
      field("mode", &R::mode),
      field("outputFormat", &R::output_format),
  };
};

// Unlike the request, output_format is a plain string here, so the result has to name its format
// instead of leaving "html" implied.
struct AiEmailResult {
  std::string html_content;
  std::string output_format;
  std::string provider;
  std::string model;
  bool operator==(const AiEmailResult&) const = default;
};

template <>
struct Schema<AiEmailResult> {
  using R = AiEmailResult;
  static constexpr std::string_view name = "AiEmailResult";
  static constexpr auto fields = std::tuple{
      field("htmlContent", &R::html_content),
      field("outputFormat", &R::output_format),
      field("provider", &R::provider),
      field("model", &R::model),
  };
};

struct GoogleAnalyticsTrendPoint {
  std::string label;
  // The zero initialisers matter: without them a default-constructed point would hold
  // indeterminate counts, and comparing two of them would be undefined.
  std::int64_t sessions = 0;
  std::int64_t active_users = 0;
  bool operator==(const GoogleAnalyticsTrendPoint&) const = default;
};

template <>
struct Schema<GoogleAnalyticsTrendPoint> {
  using R = GoogleAnalyticsTrendPoint;
  static constexpr std::string_view name = "GoogleAnalyticsTrendPoint";
  static constexpr auto fields = std::tuple{
      field("label", &R::label),
      field("sessions", &R::sessions),
      field("activeUsers", &R::active_users),
  };
};

struct GoogleAnalyticsCampaignRow {
  std::string campaign;
  std::int64_t sessions = 0;
  std::int64_t active_users = 0;
  // A double where the neighbouring counts are integers, so fractions survive. If it ever holds
  // NaN, the row compares unequal even to itself.
  double key_events = 0;
  bool operator==(const GoogleAnalyticsCampaignRow&) const = default;
};

template <>
struct Schema<GoogleAnalyticsCampaignRow> {
  using R = GoogleAnalyticsCampaignRow;
  static constexpr std::string_view name = "GoogleAnalyticsCampaignRow";
  static constexpr auto fields = std::tuple{
      field("campaign", &R::campaign),
      field("sessions", &R::sessions),
      field("activeUsers", &R::active_users),
      field("keyEvents", &R::key_events),
  };
};

struct GoogleAnalyticsVisitorBreakdown {
  std::int64_t new_visitors = 0;
  std::int64_t returning_visitors = 0;
  bool operator==(const GoogleAnalyticsVisitorBreakdown&) const = default;
};

template <>
struct Schema<GoogleAnalyticsVisitorBreakdown> {
  using R = GoogleAnalyticsVisitorBreakdown;
  static constexpr std::string_view name = "GoogleAnalyticsVisitorBreakdown";
  static constexpr auto fields = std::tuple{
      field("newVisitors", &R::new_visitors),
      field("returningVisitors", &R::returning_visitors),
  };
};

// Equality covers fetched_at as well, so two snapshots with the same figures but different fetch
// times are not equal. Trend and campaigns compare element by element, in order.
struct GoogleAnalyticsSnapshot {
  std::string property_id;
  std::string period;  // "hour", "day", "week" or "month"
  std::string range_label;
  std::int64_t active_users_now = 0;
  std::int64_t active_users = 0;
  std::int64_t sessions = 0;
  std::int64_t page_views = 0;
  double key_events = 0;
  std::vector<GoogleAnalyticsTrendPoint> trend;  // oldest first
  // Held by value, so it is present even without data, with both counts at 0.
  GoogleAnalyticsVisitorBreakdown visitors;
  std::vector<GoogleAnalyticsCampaignRow> campaigns;
  std::string fetched_at;
  bool operator==(const GoogleAnalyticsSnapshot&) const = default;
};

template <>
struct Schema<GoogleAnalyticsSnapshot> {
  using R = GoogleAnalyticsSnapshot;
  static constexpr std::string_view name = "GoogleAnalyticsSnapshot";
  // trend, visitors and campaigns hold types that have their own Schema above. Those
  // specialisations must stay ahead of any use that would instantiate them.
  static constexpr auto fields = std::tuple{
      field("propertyId", &R::property_id),
      field("period", &R::period),
      field("rangeLabel", &R::range_label),
      field("activeUsersNow", &R::active_users_now),
      field("activeUsers", &R::active_users),
      field("sessions", &R::sessions),
      field("pageViews", &R::page_views),
      field("keyEvents", &R::key_events),
      field("trend", &R::trend),
      field("visitors", &R::visitors),
      field("campaigns", &R::campaigns),
      field("fetchedAt", &R::fetched_at),
  };
};

// A metric value as delivered in text: a real number, 0 when missing or unreadable.
double metric_real(std::optional<std::string_view> text);
// The same as an integer: toward zero, held to the integer range, NaN as 0.
std::int64_t metric_integer(std::optional<std::string_view> text);

}  // namespace quillmarsh::models
