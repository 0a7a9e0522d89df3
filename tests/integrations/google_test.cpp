// The Google token exchange and the Analytics snapshot against a loopback token endpoint that
// checks the JWT's signature and claims, and a reporting API stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/time.hpp"
#include "fixtures/service_account_key.hpp"
#include "integrations/google.hpp"
#include "integrations_support.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using namespace quillmarsh::integrations;
using namespace std::chrono_literals;

namespace {

const test::ServiceAccountKey& rsa_key() {
  static const test::ServiceAccountKey key;
  return key;
}

class Google : public ::testing::Test {
 protected:
  test::HttpFixture fixture;
  test::PointedAt pointed{fixture};
  const test::ServiceAccountKey& key = rsa_key();

  void SetUp() override { ASSERT_TRUE(key.ok()); }

  // The token endpoint grants "ya29.token" for a JWT signed by the key; reports answer `report`.
  void serve(std::function<test::HttpReply(const std::string& method, const Json& body)> report,
             test::HttpReply token = test::json_reply(200, R"({"access_token":"ya29.token","expires_in":3599})")) {
    fixture.set_handler([this, report, token](const test::HttpRequestRecord& request) {
      if (request.path == "/token") {
        auto jwt = test::form_field(request.body, "assertion");
        auto decoded = jwt ? key.decode(*jwt) : std::nullopt;
        if (!decoded || !decoded->signature_ok) return test::json_reply(400, R"({"error":"invalid_grant"})");
        return token;
      }
      const std::string prefix = "/v1beta/properties/";
      if (!request.path.starts_with(prefix) || request.header("Authorization") != "Bearer ya29.token") {
        return test::json_reply(401, R"({"error":{"message":"no"}})");
      }
      return report(request.path.substr(request.path.find(':') + 1), Json::parse(request.body));
    });
  }
  std::vector<test::HttpRequestRecord> reports(std::size_t at_least = 5) {
    std::vector<test::HttpRequestRecord> out;
    for (auto& r : fixture.requests(at_least)) {
      if (r.path != "/token") out.push_back(r);
    }
    return out;
  }
};

TEST_F(Google, TheTokenRequestCarriesASignedJwtWithTheClaimsInOrder) {
  serve([](const std::string&, const Json&) { return test::json_reply(200, "{}"); });
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = google_access_token(key.json(" reporter@p.iam.gserviceaccount.com "));
  ASSERT_EQ(test::error_of(token), "");
  EXPECT_EQ(*token, "ya29.token");

  auto seen = fixture.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/token");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_TRUE(request.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="))
      << request.body;
  const auto jwt = test::form_field(request.body, "assertion");
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->find('='), std::string::npos);  // base64url without padding
  auto decoded = key.decode(*jwt);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->signature_ok);
  EXPECT_EQ(decoded->header.dump(), R"({"alg":"RS256","typ":"JWT"})");
  const auto& claims = decoded->claims;
  std::vector<std::string> names;
  for (auto it = claims.begin(); it != claims.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"iss", "scope", "aud", "iat", "exp"}));
  EXPECT_EQ(claims["iss"], " reporter@p.iam.gserviceaccount.com ");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/analytics.readonly");
  EXPECT_EQ(claims["aud"], fixture.base_url() + "/token");
  ASSERT_TRUE(claims["iat"].is_number_unsigned());
  const auto iat = claims["iat"].get<std::int64_t>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, before + 5);
  EXPECT_EQ(claims["exp"].get<std::int64_t>(), iat + 3600);
  // Whole seconds: plain integers in the signed text.
  EXPECT_TRUE(decoded->claims_text.ends_with(",\"iat\":" + std::to_string(iat) + ",\"exp\":" + std::to_string(iat + 3600) + "}"))
      << decoded->claims_text;
}

TEST_F(Google, EachCredentialFaultHasItsTextAndSendsNothing) {
  test::ServiceAccountKey ec("EC");
  ASSERT_TRUE(ec.ok());
  test::TempDir dir;
  const std::string plain = (dir.path() / "plain.pem").string();
  const std::string locked = (dir.path() / "locked.pem").string();
  { std::ofstream(plain) << key.pem(); }
  ASSERT_EQ(test::run_program({"openssl", "pkey", "-in", plain, "-aes256", "-passout", "pass:pw", "-out", locked}, {}, true)
                .exit_code,
            0);
  std::ifstream in(locked);
  const std::string encrypted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::string invalid = "The Google service-account JSON is not valid.";
  const std::string missing = "The service-account JSON is missing client_email or private_key.";
  const std::string bad_key = "The Google service-account private key is not valid.";
  auto file = [](const std::string& email, const std::string& pem) {
    return Json{{"client_email", email}, {"private_key", pem}}.dump();
  };
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"not json", invalid},
      {"[]", invalid},
      {R"({"client_email":"a@b"})", invalid},
      {R"({"client_email":"a@b","private_key":5})", invalid},
      {R"({"client_email":"a@b","client_email":"c@d","private_key":"k"})", invalid},
      {file("   ", key.pem()), missing},
      {file("a@b", ""), missing},
      {file("a@b", " \n"), missing},
      {file("a@b", "hello"), bad_key},
      {file("a@b", ec.pem()), bad_key},
      {file("a@b", encrypted), bad_key},
  };
  for (const auto& c : cases) {
    auto result = google_access_token(c.text);
    EXPECT_EQ(test::error_of(result), c.error) << c.text.substr(0, 60);
  }
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Google, TokenEndpointAnswersWithoutATokenOrWithAnOAuthError) {
  struct Case {
    test::HttpReply reply;
    std::string token, error;
  };
  const std::vector<Case> cases = {
      {test::json_reply(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"), "",
       "Google authorization request failed (400 Bad Request): The provider rejected the request."},
      {test::json_reply(200, R"({"access_token":42})"), "", "Google authorization did not return an access token."},
      {test::json_reply(200, R"({"token_type":"Bearer"})"), "", "Google authorization did not return an access token."},
      {test::json_reply(200, R"({"access_token":""})"), "", ""},
      {test::json_reply(502, "<html>Bad gateway</html>"), "",
       "Google authorization request failed (502 Bad Gateway): The provider rejected the request."},
  };
  for (const auto& c : cases) {
    fixture.set_reply("/token", c.reply);
    auto result = google_access_token(key.json());
    EXPECT_EQ(test::error_of(result), c.error);
    if (result) {
      EXPECT_EQ(*result, c.token);
    }
  }
}

TEST(AnalyticsLabels, EachPeriodFormsItsLabel) {
  struct Case {
    const char* period;
    const char* value;
    const char* label;
  };
  const Case cases[] = {
      {"hour", "2026031509", "Mar 15, 09:00"},
      {"hour", "2026120100", "Dec 1, 00:00"},
      {"day", "20260305", "Mar 5"},
      {"week", "202603", "Week 03 \u00b7 2026"},
      {"month", "202611", "Nov 2026"},
      {"month", "2026-11", "2026-11"},
      {"month", "202613", " 2026"},
      {"day", "2026030", "2026030"},
      {"hour", "20260305", "20260305"},
      {"day", "2026\xc3\xa9" "05", "2026\xc3\xa9" "05"},
  };
  for (const auto& c : cases) EXPECT_EQ(analytics_period_label(c.period, c.value), c.label) << c.value;
}

TEST(AnalyticsPeriods, OnlyTheFourExactNames) {
  for (const char* name : {"Hour", " day", "", "weekly"}) {
    EXPECT_EQ(test::error_of(analytics_period(name)), "Choose Hourly, Day, Week, or Month for the Analytics report.");
  }
  EXPECT_EQ(analytics_period("week")->trend_dimension, "yearWeek");
}

Json row(std::optional<std::string> dimension, std::vector<std::string> metrics) {
  Json r = Json::object();
  if (dimension) r["dimensionValues"] = Json::array({Json{{"value", *dimension}}});
  Json values = Json::array();
  for (auto& m : metrics) values.push_back(Json{{"value", m}});
  r["metricValues"] = values;
  return r;
}

TEST(AnalyticsFold, TotalsRowsLabelsAndMetricRules) {
  Json campaigns = Json::object();
  campaigns["rows"] = Json::array({row(" Spring ", {"3", "10.9", "0", "2.5"}), row("(not set)", {"1", "1", "1", "1"}),
                                   row("  ", {"1", "1", "1", "1"}), row(std::nullopt, {"1", "1", "1", "1"}),
                                   row("Autumn", {"n/a", "4", "0", "1e400"})});
  campaigns["totals"] = Json::array({row(std::nullopt, {"12.9", "99999999999999999999", "-1e30", "7.25"})});
  Json trend = Json::object();
  trend["rows"] = Json::array({row("2026031510", {"5", "4"}), row("2026031509", {"2", "1"}), row(std::nullopt, {"9", "9"})});
  Json visitors = Json::object();
  visitors["rows"] = Json::array({row("new", {"4"}), row("returning", {"6"}), row("(not set)", {"100"}), row("new", {"5"})});
  Json realtime = Json::object();
  realtime["rows"] = Json::array({row(std::nullopt, {"nan"})});

  auto snapshot = fold_snapshot("123", "hour", *analytics_period("hour"), {campaigns, trend, visitors, realtime});
  EXPECT_EQ(snapshot.property_id, "123");
  EXPECT_EQ(snapshot.period, "hour");
  EXPECT_EQ(snapshot.range_label, "Last 24 reported hours");
  EXPECT_EQ(snapshot.active_users, 12);
  EXPECT_EQ(snapshot.sessions, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(snapshot.page_views, std::numeric_limits<std::int64_t>::min());
  EXPECT_DOUBLE_EQ(snapshot.key_events, 7.25);
  EXPECT_EQ(snapshot.active_users_now, 0);
  ASSERT_EQ(snapshot.campaigns.size(), 2u);
  EXPECT_EQ(snapshot.campaigns[0], (models::GoogleAnalyticsCampaignRow{"Spring", 10, 3, 2.5}));
  EXPECT_EQ(snapshot.campaigns[1].active_users, 0);
  EXPECT_EQ(snapshot.campaigns[1].sessions, 4);
  ASSERT_EQ(snapshot.trend.size(), 2u);  // oldest first
  EXPECT_EQ(snapshot.trend[0], (models::GoogleAnalyticsTrendPoint{"Mar 15, 09:00", 2, 1}));
  EXPECT_EQ(snapshot.trend[1], (models::GoogleAnalyticsTrendPoint{"Mar 15, 10:00", 5, 4}));
  EXPECT_EQ(snapshot.visitors.new_visitors, 5);
  EXPECT_EQ(snapshot.visitors.returning_visitors, 6);
  EXPECT_TRUE(quillmarsh::time::parse_rfc3339(snapshot.fetched_at));

  auto day = fold_snapshot("1", "day", *analytics_period("day"), {campaigns, trend, visitors, realtime});
  ASSERT_EQ(day.trend.size(), 2u);
  EXPECT_EQ(day.trend[0].label, "2026031510");  // another period's form stays as it came, in the answer's order

  auto empty = fold_snapshot("1", "month", *analytics_period("month"),
                             {Json::object(), Json{{"rows", "x"}}, Json::array(), Json{{"rows", Json::array()}}});
  EXPECT_EQ(empty.active_users + empty.sessions + empty.page_views + empty.active_users_now, 0);
  EXPECT_TRUE(empty.trend.empty());
  EXPECT_TRUE(empty.campaigns.empty());
  EXPECT_EQ(empty.visitors.new_visitors + empty.visitors.returning_visitors, 0);
}

TEST(AnalyticsFold, TwentyCampaignRowsWithTwoUnsetAndOneBlankGiveSeventeen) {
  Json campaigns = Json::object();
  campaigns["rows"] = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string name = i == 3 || i == 9 ? "(not set)" : i == 15 ? "" : "c" + std::to_string(i);
    campaigns["rows"].push_back(row(name, {"1", "2", "3", "4"}));
  }
  auto snapshot = fold_snapshot("1", "day", *analytics_period("day"), {campaigns, Json::object(), Json::object(), Json::object()});
  EXPECT_EQ(snapshot.campaigns.size(), 17u);
}

const char* const kCampaignBody =
    R"({"dateRanges":[{"startDate":"%s","endDate":"today"}],"dimensions":[{"name":"sessionCampaignName"}],)"
    R"("metrics":[{"name":"activeUsers"},{"name":"sessions"},{"name":"screenPageViews"},{"name":"keyEvents"}],)"
    R"("metricAggregations":["TOTAL"],"orderBys":[{"metric":{"metricName":"sessions"},"desc":true}],"limit":"20"})";
const char* const kTrendBody =
    R"({"dateRanges":[{"startDate":"%s","endDate":"today"}],"dimensions":[{"name":"%s"}],)"
    R"("metrics":[{"name":"sessions"},{"name":"activeUsers"}],)"
    R"("orderBys":[{"dimension":{"dimensionName":"%s","orderType":"NUMERIC"},"desc":%s}],"limit":"%s"})";
const char* const kVisitorBody =
    R"({"dateRanges":[{"startDate":"%s","endDate":"today"}],"dimensions":[{"name":"newVsReturning"}],)"
    R"("metrics":[{"name":"activeUsers"}],"limit":"3"})";

std::string format(const char* pattern, std::vector<std::string> values) {
  std::string out;
  std::size_t next = 0;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += values.at(next++);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

TEST_F(Google, EachPeriodSendsTheFourReportBodies) {
  serve([](const std::string&, const Json&) { return test::json_reply(200, "{}"); });
  struct Case {
    std::string period, start, dimension, desc, limit;
  };
  const std::vector<Case> cases = {
      {"hour", "yesterday", "dateHour", "true", "24"},
      {"day", "30daysAgo", "date", "false", "40"},
      {"week", "84daysAgo", "yearWeek", "false", "20"},
      {"month", "365daysAgo", "yearMonth", "false", "20"},
  };
  std::size_t seen_so_far = 0;
  for (const auto& c : cases) {
    auto snapshot = google_analytics_snapshot(" 0123456 ", key.json(), c.period);
    ASSERT_EQ(test::error_of(snapshot), "") << c.period;
    EXPECT_EQ(snapshot->property_id, "0123456");
    seen_so_far += 5;
    auto all = fixture.requests(seen_so_far);
    ASSERT_EQ(all.size(), seen_so_far);
    std::map<std::string, std::string> bodies;  // by what the report asks for
    for (std::size_t i = seen_so_far - 5; i < seen_so_far; ++i) {
      const auto& r = all[i];
      if (r.path == "/token") continue;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      if (r.path == "/v1beta/properties/0123456:runRealtimeReport") {
        bodies["realtime"] = r.body;
        continue;
      }
      ASSERT_EQ(r.path, "/v1beta/properties/0123456:runReport");
      bodies[Json::parse(r.body)["dimensions"][0]["name"].get<std::string>()] = r.body;
    }
    EXPECT_EQ(bodies["sessionCampaignName"], format(kCampaignBody, {c.start}));
    EXPECT_EQ(bodies[c.dimension], format(kTrendBody, {c.start, c.dimension, c.dimension, c.desc, c.limit}));
    EXPECT_EQ(bodies["newVsReturning"], format(kVisitorBody, {c.start}));
    EXPECT_EQ(bodies["realtime"], R"({"metrics":[{"name":"activeUsers"}]})");
  }
}

TEST_F(Google, TheFourReportsOverlapAndOneRefusalFailsTheWholeSnapshot) {
  std::atomic<bool> refuse_realtime = false;
  serve([&](const std::string& method, const Json&) {
    test::HttpReply reply = test::json_reply(200, R"({"rows":[]})");
    reply.delay = 1s;
    if (method == "runRealtimeReport" && refuse_realtime) {
      reply = test::json_reply(403, R"({"error":{"message":"User does not have sufficient permissions"}})");
    }
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = google_analytics_snapshot("42", key.json(), "day");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(test::error_of(snapshot), "");
  EXPECT_LT(took, 2500ms);  // one after another would take 4 s
  auto sent = reports();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_LT(r.received - sent.front().received, 500ms);

  refuse_realtime = true;
  const auto again = std::chrono::steady_clock::now();
  snapshot = google_analytics_snapshot("42", key.json(), "day");
  EXPECT_EQ(test::error_of(snapshot),
            "Google Analytics request failed (403 Forbidden): User does not have sufficient permissions");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 900ms);  // the slower three were abandoned
}

TEST_F(Google, PropertyAndPeriodAreCheckedBeforeTheToken) {
  serve([](const std::string&, const Json&) { return test::json_reply(200, "{}"); });
  const std::string property = "Enter the numeric GA4 Property ID in Settings.";
  const std::string period = "Choose Hourly, Day, Week, or Month for the Analytics report.";
  struct Case {
    std::string property, period, error;
  };
  const std::vector<Case> cases = {
      {"", "nonsense", property},     {"  ", "day", property},       {"12a", "day", property},
      {"1-2", "day", property},       {"1 2", "day", property},      {"\xd9\xa1\xd9\xa2", "day", property},
      {"12", "Hour", period},         {"12", " day", period},        {"12", "", period},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_of(google_analytics_snapshot(c.property, key.json(), c.period)), c.error) << c.property;
  }
  EXPECT_EQ(test::error_of(google_analytics_snapshot("12", "{}", "day")), "The Google service-account JSON is not valid.");
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(Google, AnUnreachableReportingApiSaysSo) {
  serve([](const std::string&, const Json&) {
    test::HttpReply dropped;
    dropped.drop = true;
    return dropped;
  });
  auto snapshot = google_analytics_snapshot("42", key.json(), "week");
  EXPECT_TRUE(test::error_of(snapshot).starts_with("Unable to reach Google Analytics: ")) << test::error_of(snapshot);
}

}  // namespace
