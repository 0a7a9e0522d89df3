/*
 * Fetches a Google Analytics 4 report as a service account and folds it into one snapshot. The
 * credential JSON yields an e-mail address and an RSA key, sign_google_jwt signs a short-lived
 * claim with them, and google_access_token trades that claim for a bearer token.
 * google_analytics_snapshot then posts the bodies from report_requests as one batch and passes the
 * answers to fold_snapshot. Those two functions share a contract: reports and their metrics are
 * read by position, so the order in one must match the other. No token is kept, so a new snapshot
 * signs and exchanges a new claim.
 */
#include "integrations/google.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/json_input.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::integrations {
namespace {

constexpr std::string_view kTokenLabel = "Google authorization";
constexpr std::string_view kReportLabel = "Google Analytics";

// Lets unique_ptr release the OpenSSL object on an early return; the two deleters below do the
// same for the key and the digest context.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An encrypted key is refused here instead of prompting on a terminal.
int refuse_password(char*, int, int, void*) { return -1; }

// Takes the earliest queued error as the reason and empties the rest of this thread's queue, so
// that an old entry is not read as the cause of a later failure.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the signer gave no reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string base64url(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero
  // byte, hence the 1. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and dropping two '='
  // leaves 6.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JWT uses the URL alphabet, where '-' and '_' stand for '+' and '/'.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string form_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // Without the unsigned conversion a byte above 7F could be negative and index outside kHex.
    // For ':', byte 3A, the high half picks '3' and the low half 'A', giving %3A.
    const auto byte = static_cast<unsigned char>(c);
    if (text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Serves as the claim's audience, which Google compares with its token endpoint. It is built from
// the configured base, so an overridden endpoint changes the audience too.
std::string token_url(const Endpoints& endpoints) { return endpoints.google_oauth.base + "/token"; }

// Returns a reference into `answer`, which must outlive its use, or to a static empty list when
// the member is missing or no array. Callers can therefore loop over a report without data and
// need no check.
const Json& list_member(const Json& answer, std::string_view name) {
  static const Json empty = Json::array();
  const Json* found = find_pointer(answer, "/" + std::string(name));
  return found && found->is_array() ? *found : empty;
}

// Reads the row's first dimension; the requests built here ask for one at most.
std::optional<std::string> dimension_text(const Json& row) {
  const Json* value = find_pointer(row, "/dimensionValues/0/value");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The value passes through a double, so a count above 2^53 may lose its last digits.
std::int64_t metric_integer(const Json& row, std::size_t index) { return models::clamp_to_i64(metric_value(row, index)); }

std::string_view month_name(std::string_view digits) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (digits.size() != 2 || !text::is_ascii_digit(digits[0]) || !text::is_ascii_digit(digits[1])) return {};
  // "03" gives 0 * 10 + 3 = 3 and so kMonths[2], "Mar"; "00" and "13" fall outside 1 to 12 and
  // give an empty name.
  const int month = (digits[0] - '0') * 10 + (digits[1] - '0');
  return month >= 1 && month <= 12 ? kMonths[month - 1] : std::string_view();
}

// "07" becomes "7", "10" stays as it is, and a run of zeros becomes empty.
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

Json date_ranges(const AnalyticsPeriod& period) {
  return Json::array({Json{{"startDate", period.start_date}, {"endDate", "today"}}});
}

Json metrics(std::initializer_list<std::string_view> names) {
  Json list = Json::array();
  for (auto name : names) list.push_back(Json{{"name", name}});
  return list;
}

HttpRequest report_http_request(const Client& client, std::string_view token, std::string_view property_id,
                                std::string_view method, const Json& body) {
  HttpRequest request;
  request.endpoint = client.endpoints().google_analytics;
  // The ID becomes part of the path as it stands, which is why google_analytics_snapshot accepts
  // digits alone.
  request.path = "/v1beta/properties/" + std::string(property_id) + ":" + std::string(method);
  request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  return request;
}

// Shared by the single request and the batch, so both word a failed connection and an unusable
// answer alike.
Result<Json> read_report(Result<HttpResponse> answer) {
  if (!answer) return unable("reach Google Analytics", answer.error());
  return response_json(std::move(*answer), kReportLabel);
}

}  // namespace

Result<ServiceAccountCredentials> read_service_account(std::string_view json) {
  const auto invalid = [] { return fail("The Google service-account JSON is not valid."); };
  // Repeated keys are refused because two private_key entries would leave it unclear which one
  // counts.
  auto parsed = json_input::parse_ordered(json, {.refuse_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return invalid();
  const auto email = parsed->find("client_email");
  const auto key = parsed->find("private_key");
  // The end tests must come before the type tests, since an end iterator may not be dereferenced.
  // Other members are ignored, and empty strings pass here; google_access_token refuses those.
  if (email == parsed->end() || key == parsed->end() || !email->is_string() || !key->is_string()) return invalid();
  return ServiceAccountCredentials{email->get<std::string>(), key->get<std::string>()};
}

// Builds the compact JWT form, header, claims and signature joined by dots. `issued_at` is in
// seconds since 1970.
Result<std::string> sign_google_jwt(const ServiceAccountCredentials& credentials, std::string_view audience,
                                    std::uint64_t issued_at) {
  Json claims = Json::object();
  claims["iss"] = credentials.client_email;
  claims["scope"] = kAnalyticsScope;
  claims["aud"] = audience;
  claims["iat"] = issued_at;
  // One hour is the longest life Google accepts for such a claim: issued at 1000, it expires at
  // 4600.
  claims["exp"] = issued_at + 3600;

  // The BIO reads the key's bytes in place, without a copy, so `credentials` must stay unchanged
  // while it is in use.
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(credentials.private_key.data(), static_cast<int>(credentials.private_key.size())));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, nullptr) : nullptr);
  // RS256 needs an RSA key, so an elliptic-curve key is refused even though it parses. Clearing
  // the queue keeps this failure from being reported as the reason for a later one.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return fail("The Google service-account private key is not valid.");
  }

  const std::string signing_input =
      base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  // Signing takes two calls: with a null buffer EVP_DigestSign reports the greatest signature
  // length, then it signs into a string of that size. `length` then holds the bytes written, and
  // the string is cut to it.
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, signing_input.size()) != 1) {
    return unable("sign the Google authorization request", openssl_error());
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     signing_input.size()) != 1) {
    return unable("sign the Google authorization request", openssl_error());
  }
  signature.resize(length);
  // The token starts with the very bytes that were signed; any change to them after signing would
  // void the signature.
  return signing_input + "." + base64url(signature);
}

Result<std::string> google_access_token(std::string_view credential_json) {
  auto credentials = read_service_account(credential_json);
  if (!credentials) return fail(credentials.error());
  if (text::is_blank(credentials->client_email) || text::is_blank(credentials->private_key)) {
    return fail("The service-account JSON is missing client_email or private_key.");
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count would turn into a huge number in the unsigned conversion below.
  if (seconds < 0) return unable("read the system clock", "the clock is set before 1970");
  const std::string audience = token_url(process_overrides().endpoints);
  auto jwt = sign_google_jwt(*credentials, audience, static_cast<std::uint64_t>(seconds));
  if (!jwt) return fail(jwt.error());

  auto http = client();
  if (!http) return fail(http.error());
  HttpRequest request;
  request.endpoint = http->endpoints().google_oauth;
  request.path = "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The colons in the grant type need escaping in a form body. The JWT passes through unchanged,
  // since its letters, digits, '-', '_' and '.' are all unreserved.
  request.body = "grant_type=" + form_escape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + form_escape(*jwt);
  auto answer = http->post(request);
  if (!answer) return unable("reach Google authorization", answer.error());
  auto json = response_json(std::move(*answer), kTokenLabel);
  if (!json) return fail(json.error());
  const Json* token = find_pointer(*json, "/access_token");
  if (!token || !token->is_string()) return fail("Google authorization did not return an access token.");
  return token->get<std::string>();
}

// The last number limits the trend rows and leaves room for the whole range except for hours. From
// 30 days ago to today is 31 dates, under 40, while yesterday and today can hold about 48 hours,
// of which 24 are kept.
Result<AnalyticsPeriod> analytics_period(std::string_view period) {
  if (period == "hour") return AnalyticsPeriod{"dateHour", "yesterday", "Last 24 reported hours", 24};
  if (period == "day") return AnalyticsPeriod{"date", "30daysAgo", "Last 30 days", 40};
  if (period == "week") return AnalyticsPeriod{"yearWeek", "84daysAgo", "Last 12 weeks", 20};
  if (period == "month") return AnalyticsPeriod{"yearMonth", "365daysAgo", "Last 12 months", 20};
  return fail("Choose Hourly, Day, Week, or Month for the Analytics report.");
}

// Cuts the value at fixed positions: hour "2025030709" gives "Mar 7, 09:00", day "20250307" gives
// "Mar 7", week "202510" gives "Week 10 · 2025" and month "202503" gives "Mar 2025". A value whose
// length does not fit its period is returned unchanged.
std::string analytics_period_label(std::string_view period, std::string_view value) {
  // The positions assume ASCII digits; any other value is shown as it came.
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::string(value);
  }
  if (period == "hour" && value.size() == 10) {
    return std::string(month_name(value.substr(4, 2))) + " " + without_leading_zeros(value.substr(6, 2)) + ", " +
           std::string(value.substr(8, 2)) + ":00";
  }
  if (period == "day" && value.size() == 8) {
    return std::string(month_name(value.substr(4, 2))) + " " + without_leading_zeros(value.substr(6, 2));
  }
  if (period == "week" && value.size() == 6) {
    return "Week " + std::string(value.substr(4, 2)) + " \u00b7 " + std::string(value.substr(0, 4));
  }
  if (period == "month" && value.size() == 6) {
    return std::string(month_name(value.substr(4, 2))) + " " + std::string(value.substr(0, 4));
  }
  return std::string(value);
}

// Analytics sends metric values as strings, so anything else counts as missing. Missing gives 0,
// which keeps one incomplete row from failing the snapshot.
double metric_value(const Json& row, std::size_t index) {
  const Json* value = find_pointer(row, "/metricValues/" + std::to_string(index) + "/value");
  if (!value || !value->is_string()) return 0;
  return models::metric_real(value->get_ref<const std::string&>());
}

std::vector<ReportRequest> report_requests(const AnalyticsPeriod& period) {
  std::vector<ReportRequest> requests;

  Json campaigns = Json::object();
  campaigns["dateRanges"] = date_ranges(period);
  campaigns["dimensions"] = Json::array({Json{{"name", "sessionCampaignName"}}});
  // fold_snapshot reads these by index: 0 active users, 1 sessions, 2 page views, 3 key events. A
  // new metric belongs at the end, where it moves none of them.
  campaigns["metrics"] = metrics({"activeUsers", "sessions", "screenPageViews", "keyEvents"});
  // Asks for the totals row that supplies the snapshot's overall figures; the campaign rows stop
  // at 20 and need not add up to them.
  campaigns["metricAggregations"] = Json::array({"TOTAL"});
  campaigns["orderBys"] = Json::array({Json{{"metric", Json{{"metricName", "sessions"}}}, {"desc", true}}});
  // The API's limit is a 64-bit integer, which its JSON form writes as a string.
  campaigns["limit"] = "20";
  requests.push_back({"runReport", std::move(campaigns)});

  Json trend = Json::object();
  trend["dateRanges"] = date_ranges(period);
  trend["dimensions"] = Json::array({Json{{"name", period.trend_dimension}}});
  trend["metrics"] = metrics({"sessions", "activeUsers"});
  Json order = Json::object();
  order["dimension"] = Json{{"dimensionName", period.trend_dimension}, {"orderType", "NUMERIC"}};
  // The limit keeps the first rows, so hours are sorted newest first to keep the latest 24. The
  // other periods are requested oldest first, as they are shown.
  order["desc"] = period.trend_dimension == "dateHour";
  trend["orderBys"] = Json::array({std::move(order)});
  trend["limit"] = std::to_string(period.trend_limit);
  requests.push_back({"runReport", std::move(trend)});

  Json visitors = Json::object();
  visitors["dateRanges"] = date_ranges(period);
  visitors["dimensions"] = Json::array({Json{{"name", "newVsReturning"}}});
  visitors["metrics"] = metrics({"activeUsers"});
  visitors["limit"] = "3";
  requests.push_back({"runReport", std::move(visitors)});

  Json realtime = Json::object();
  // With no dimension the answer has at most one row, the one fold_snapshot reads.
  realtime["metrics"] = metrics({"activeUsers"});
  requests.push_back({"runRealtimeReport", std::move(realtime)});
  return requests;
}

Result<Json> google_report_request(Client& client, std::string_view token, std::string_view property_id,
                                   std::string_view method, const Json& body) {
  return read_report(client.post(report_http_request(client, token, property_id, method, body)));
}

models::GoogleAnalyticsSnapshot fold_snapshot(std::string_view property_id, std::string_view period,
                                              const AnalyticsPeriod& table, const std::vector<Json>& answers) {
  // at() throws when an answer is absent, so the caller must pass one per entry of
  // report_requests, in that order.
  const Json& campaign_answer = answers.at(0);
  const Json& trend_answer = answers.at(1);
  const Json& visitor_answer = answers.at(2);
  const Json& realtime_answer = answers.at(3);

  models::GoogleAnalyticsSnapshot snapshot;
  snapshot.property_id = std::string(property_id);
  snapshot.period = std::string(period);
  snapshot.range_label = std::string(table.range_label);

  if (const Json& totals = list_member(campaign_answer, "totals"); !totals.empty()) {
    snapshot.active_users = metric_integer(totals[0], 0);
    snapshot.sessions = metric_integer(totals[0], 1);
    snapshot.page_views = metric_integer(totals[0], 2);
    snapshot.key_events = metric_value(totals[0], 3);
  }
  if (const Json& rows = list_member(realtime_answer, "rows"); !rows.empty()) {
    snapshot.active_users_now = metric_integer(rows[0], 0);
  }
  for (const Json& row : list_member(campaign_answer, "rows")) {
    const auto name = dimension_text(row);
    if (!name) continue;
    std::string campaign = text::trim(*name);
    // "(not set)" is Analytics' mark for a missing campaign name. Such rows are left out of the
    // list but do not change the totals taken above.
    if (campaign.empty() || campaign == "(not set)") continue;
    // Sessions, index 1, go in before active users, index 0; the request lists them the other way
    // round.
    snapshot.campaigns.push_back(
        {std::move(campaign), metric_integer(row, 1), metric_integer(row, 0), metric_value(row, 3)});
  }
  for (const Json& row : list_member(trend_answer, "rows")) {
    const auto value = dimension_text(row);
    if (!value) continue;
    snapshot.trend.push_back({analytics_period_label(period, *value), metric_integer(row, 0), metric_integer(row, 1)});
  }
  // The newest hours are asked for first; the page shows them oldest first.
  if (period == "hour") std::reverse(snapshot.trend.begin(), snapshot.trend.end());
  for (const Json& row : list_member(visitor_answer, "rows")) {
    const auto value = dimension_text(row);
    // An optional without a value equals no string, so a row without a dimension matches neither
    // test.
    if (value == "new") snapshot.visitors.new_visitors = metric_integer(row, 0);
    if (value == "returning") snapshot.visitors.returning_visitors = metric_integer(row, 0);
  }
  snapshot.fetched_at = time::rfc3339_now();
  return snapshot;
}

Result<models::GoogleAnalyticsSnapshot> google_analytics_snapshot(std::string_view stored_property_id,
                                                                  std::string_view credential_json,
                                                                  std::string_view period) {
  const std::string property_id = text::trim(stored_property_id);
  // all_of accepts an empty range, so emptiness needs a test of its own. This and the period are
  // checked before the token exchange, so a wrong setting causes no network traffic.
  if (property_id.empty() || !std::all_of(property_id.begin(), property_id.end(), text::is_ascii_digit)) {
    return fail("Enter the numeric GA4 Property ID in Settings.");
  }
  auto table = analytics_period(period);
  if (!table) return fail(table.error());
  auto token = google_access_token(credential_json);
  if (!token) return fail(token.error());
  auto http = client();
  if (!http) return fail(http.error());

  std::vector<HttpRequest> requests;
  for (const auto& report : report_requests(*table)) {
    requests.push_back(report_http_request(*http, *token, property_id, report.method, report.body));
  }
  // One slot per request lets the callback store an answer under its request's index, whatever
  // order the answers come in.
  std::vector<Json> answers(requests.size());
  std::optional<std::string> failure;
  http->post_all(requests, [&](std::size_t index, Result<HttpResponse> answer) {
    auto json = read_report(std::move(answer));
    if (!json) {
      // One failed report fails the whole snapshot: the message is kept here and returned after
      // post_all, so no partly filled snapshot leaves this function.
      failure = json.error();
      return false;  // the other reports are abandoned
    }
    answers[index] = std::move(*json);
    return true;
  });
  if (failure) return fail(*failure);
  return fold_snapshot(property_id, period, *table, answers);
}

}  // namespace quillmarsh::integrations
