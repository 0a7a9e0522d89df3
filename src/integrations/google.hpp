#pragma once
// Google Analytics 4: a service-account access token (a signed JWT exchanged at the OAuth token
// endpoint) and the traffic snapshot built from four reports requested together.
// Nothing is cached: every snapshot signs a new JWT and asks for a new token. The functions block;
// the commands run them on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "integrations/http.hpp"
#include "storage/models/ai.hpp"

namespace quillmarsh::integrations {

inline constexpr std::string_view kAnalyticsScope = "https://www.googleapis.com/auth/analytics.readonly";

struct ServiceAccountCredentials {
  std::string client_email;
  std::string private_key;
};

// The two members of a service-account key file; a member given twice, missing or not a string
// makes the whole text invalid. The message never holds any of the text.
Result<ServiceAccountCredentials> read_service_account(std::string_view json);

// The compact RS256 JWT for `credentials`, issued at `issued_at` (seconds since the epoch) for the
// audience `token_url`.
Result<std::string> sign_google_jwt(const ServiceAccountCredentials& credentials, std::string_view token_url,
                                    std::uint64_t issued_at);

// The access token for the credential text, from the token endpoint.
Result<std::string> google_access_token(std::string_view credential_json);

struct AnalyticsPeriod {
  std::string_view trend_dimension;
  std::string_view start_date;
  std::string_view range_label;
  int trend_limit = 0;
};

Result<AnalyticsPeriod> analytics_period(std::string_view period);
std::string analytics_period_label(std::string_view period, std::string_view value);
double metric_value(const Json& row, std::size_t index);

// The four request bodies in the order campaigns, trend, visitors, realtime.
struct ReportRequest {
  std::string method;  // "runReport" or "runRealtimeReport"
  Json body;
};
std::vector<ReportRequest> report_requests(const AnalyticsPeriod& period);

// One report; the answer's JSON or the reader's message under "Google Analytics".
Result<Json> google_report_request(Client& client, std::string_view token, std::string_view property_id,
                                   std::string_view method, const Json& body);

// The four answers (same order as report_requests) folded into the snapshot; never fails.
models::GoogleAnalyticsSnapshot fold_snapshot(std::string_view property_id, std::string_view period,
                                              const AnalyticsPeriod& table, const std::vector<Json>& answers);

Result<models::GoogleAnalyticsSnapshot> google_analytics_snapshot(std::string_view property_id,
                                                                  std::string_view credential_json,
                                                                  std::string_view period);

}  // namespace quillmarsh::integrations
