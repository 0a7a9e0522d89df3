// The compiled-in website API configuration and the update check against an HTTPS service of ours.
#include <gtest/gtest.h>

#include "commands/website_api.hpp"
#include "fixtures/http_fixture.hpp"
#include "fixtures/test_certificates.hpp"
#include "settings/settings_fixture.hpp"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using website_api::parse_config;

// Building the text through the JSON library escapes special characters. A base ending in a
// backslash therefore reaches the URL rules as a value instead of failing as a syntax error.
std::string config_text(const std::string& base, const std::string& update_check) {
  return nlohmann::json{{"baseUrl", base}, {"endpoints", {{"updateCheck", update_check}}}}.dump();
}

// The top-level name .invalid is reserved and never resolves, so the compiled address leads to no
// real service. The second check pins the product and version parameters that are added to the
// endpoint.
TEST(WebsiteApiConfig, TheCompiledTextNamesNoThirdParty) {
  auto api = parse_config(website_api::kCompiledConfig);
  ASSERT_TRUE(api.has_value()) << api.error();
  EXPECT_EQ(api->update_check, "https://updates.quillmarsh.invalid/api/update/check");
  EXPECT_EQ(api->update_check_url("2.3.5"),
            "https://updates.quillmarsh.invalid/api/update/check?product=Quillmarsh&current_version=2.3.5");
}

// One input can break several rules, and the expected message shows which rule answers first. For
// example, "not a url" is no URL either, but its spaces are reported, while "api.example" has no
// whitespace and gets as far as the URL rule.
TEST(WebsiteApiConfig, ValuesAreCheckedInOrder) {
  const std::string prefix = "Invalid config/website-api.json: ";
  const std::string scheme_rule = " must use HTTPS without credentials, backslashes or a fragment";
  const std::string origin_rule = "baseUrl must contain only the HTTPS origin (no path or query)";
  struct Case {
    std::string base, endpoint, expected;  // expected: the message after the prefix, or "=" + URL
  };
  // Some rows guard narrow cases: a password without a user name still counts as credentials, a
  // lone # still counts as a fragment, and an endpoint starting with two slashes is not taken as a
  // path. An absolute endpoint may name a host other than the base.
  const std::vector<Case> cases = {
      {"https://api.example", "/api/update/check", "=https://api.example/api/update/check"},
      {"https://api.example/", "https://other.example/check", "=https://other.example/check"},
      {"https://api.example/", "/", "=https://api.example/"},
      {"https://api.example/v1", "/check", origin_rule},
      {"https://api.example/?a=1", "/check", origin_rule},
      {"https://user@api.example", "/check", "baseUrl" + scheme_rule},
      {"https://:secret@api.example", "/check", "baseUrl" + scheme_rule},
      {"https://api.example/#top", "/check", "baseUrl" + scheme_rule},
      {"https://api.example/#", "/check", "baseUrl" + scheme_rule},
      {"https://api.example\\", "/check", "baseUrl" + scheme_rule},
      {"http://api.example", "/check", "baseUrl" + scheme_rule},
      {" https://api.example", "/check", "baseUrl must not be empty or contain whitespace"},
      {"", "/check", "baseUrl must not be empty or contain whitespace"},
      {"not a url", "/check", "baseUrl must not be empty or contain whitespace"},
      {"api.example", "/check", "baseUrl must be a valid HTTPS URL"},
      {"https://api.example", "/check?x=1", "endpoints.updateCheck must not include query parameters; the app adds them automatically"},
      {"https://api.example", "//api.example/check", "endpoints.updateCheck must be a valid HTTPS URL"},
      {"https://api.example", "", "endpoints.updateCheck must not be empty or contain whitespace"},
      {"https://api.example", "/a b", "endpoints.updateCheck must not be empty or contain whitespace"},
      {"https://api.example", "http://api.example/check", "endpoints.updateCheck" + scheme_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.endpoint);
    auto api = parse_config(config_text(c.base, c.endpoint));
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(api.has_value()) << api.error();
      EXPECT_EQ(api->update_check, c.expected.substr(1));
    } else {
      ASSERT_FALSE(api.has_value());
      EXPECT_EQ(api.error(), prefix + c.expected);
    }
  }
}

TEST(WebsiteApiConfig, TheShapeIsStrict) {
  // Each row pairs a faulty text with a fragment its message must contain. A plain nlohmann parse
  // accepts a repeated key silently, so the duplicate rows guard a check that must be made on
  // purpose.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"baseUrl":"https://a.example","endpoints":{"updateCheck":"/c"},"extra":1})", "unknown field `extra`"},
      {R"({"baseUrl":"https://a.example","endpoints":{"updateCheck":"/c","other":"/o"}})", "unknown field `other`"},
      {R"({"baseUrl":"https://a.example","baseUrl":"https://b.example","endpoints":{"updateCheck":"/c"}})",
       "duplicate key"},
      {R"({"baseUrl":"https://a.example","endpoints":{"updateCheck":"/c","updateCheck":"/d"}})", "duplicate key"},
      {R"({"baseUrl":"https://a.example"})", "missing field `endpoints`"},
      {R"({"baseUrl":"https://a.example","endpoints":{}})", "missing field `updateCheck`"},
      {R"({"baseUrl":7,"endpoints":{"updateCheck":"/c"}})", "invalid type"},
      {R"({"baseUrl":"https://a.example","endpoints":[]})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({"baseUrl":)", "syntax error"},
  };
  for (const auto& [text, fragment] : cases) {
    auto api = parse_config(text);
    // The fatal assertion protects the error access below. It also ends the test at the first text
    // that is wrongly accepted, leaving later rows untried.
    ASSERT_FALSE(api.has_value()) << text;
    EXPECT_TRUE(api.error().starts_with("Invalid config/website-api.json: ")) << api.error();
    EXPECT_NE(api.error().find(fragment), std::string::npos) << api.error();
  }
}

TEST(WebsiteApiConfig, LoopbackHosts) {
  // The whole 127 block counts, not just 127.0.0.1. IPv6 loopback is accepted with or without
  // brackets, and letter case does not matter.
  for (const char* host : {"127.0.0.1", "127.8.9.10", "[::1]", "::1", "localhost", "LOCALHOST"}) {
    EXPECT_TRUE(website_api::is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "example.com", "localhost.example.com", "[::2]", "10.0.0.1", ""}) {
    EXPECT_FALSE(website_api::is_loopback_host(host)) << host;
  }
}

// Runs the check in process against a local HTTPS server whose certificate comes from a test
// authority. Setup issues the certificate, starts the server with it, and only then takes the
// address for the API, so these steps cannot be swapped. A test sets a reply and calls the check
// directly.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificates_.ok());
    // Naming both the host and the IP address lets the certificate match whichever of the two a
    // client uses to connect.
    auto issued = certificates_.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
    server_.emplace(HttpTls{issued.cert_file, issued.key_file});
    ASSERT_TRUE(server_->ok());
    // The address is set directly, without going through parse_config, because it comes from the
    // running server.
    api_.update_check = server_->base_url() + "/api/update/check";
    // The test authority is not among the usual trusted roots, so without this file the connection
    // fails, as the untrusted case below shows.
    options_.extra_ca_file = certificates_.ca_file();
  }

  // Replaces the reply for the path and runs one check before returning, so a test can call it
  // repeatedly with different answers.
  Result<models::UpdateStatus> answer(int status, std::string body) {
    server_->set_reply("/api/update/check", HttpReply{.status = status, .body = std::move(body)});
    return website_api::check_for_updates_at(api_, options_);
  }

  // The certificates are declared before the server, so the server is destroyed first and the
  // files it was started with outlast it.
  TestCertificates certificates_;
  std::optional<HttpFixture> server_;
  website_api::WebsiteApi api_;
  website_api::UpdateCheckOptions options_;
};

TEST_F(UpdateCheck, ARequestOfOneGetWithOnlyAcceptAdded) {
  auto status = answer(200, R"({"ok":true})");
  ASSERT_TRUE(status.has_value()) << status.error();
  auto requests = server_->requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The version here is the application's own, unlike the one passed by hand in the configuration
  // test. It has to be changed together with the application version, as do the other expected
  // texts holding it.
  EXPECT_EQ(requests[0].target, "/api/update/check?product=Quillmarsh&current_version=2.3.5");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // HTTP client libraries often add headers such as User-Agent by themselves. Going through the
  // whole list makes any such addition fail the test.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
  }
}

// The body is judged before the status: an HTML page with status 500 is an invalid response, not
// an unavailable service. Once the body is valid, both a status such as 503 or 302 and a false ok
// make an error, which uses the service's message if there is one.
TEST_F(UpdateCheck, AnswersOfTheService) {
  const std::string invalid = "The Quillmarsh update service returned an invalid response: ";
  const std::string unavailable = "The Quillmarsh update service is unavailable.";
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: a status is expected
  };
  // A message that is null, empty or only whitespace falls back to the fixed text. Unknown fields
  // are tolerated here, unlike in the configuration, but a known field of the wrong type or a
  // repeated ok is refused.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"unknown":[1]})", ""},
      {503, R"({"ok":true,"message":"Down for maintenance"})", "Down for maintenance"},
      {503, R"({"ok":true})", unavailable},
      {200, R"({"ok":false})", unavailable},
      {200, R"({"ok":false,"message":null})", unavailable},
      {200, R"({"ok":false,"message":""})", unavailable},
      {200, R"({"ok":false,"message":" \n"})", unavailable},
      {200, R"({"ok":false,"message":"Try again later.","latestVersion":"9"})", "Try again later."},
      {302, R"({"ok":true})", unavailable},
      {500, "<html><body>Internal error</body></html>", invalid},
      {200, "<!doctype html><p>Hello</p>", invalid},
      {200, "", invalid},
      {200, R"({"available":true})", invalid + "missing field `ok`"},
      {200, R"({"ok":null})", invalid},
      {200, R"({"ok":"true"})", invalid},
      {200, R"({"ok":true,"ok":false})", invalid},
      {200, R"({"ok":true,"latestVersion":2})", invalid},
      {200, R"({"ok":true,"available":"yes"})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto status = answer(c.status, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error();
      // Comparing the dumped text pins the key order as well as the values. The order is not
      // alphabetical, so a JSON type that sorts its keys would fail. Values the service left out
      // must appear as null.
      EXPECT_EQ(models::to_json(*status).dump(),
                R"({"configured":true,"available":false,"currentVersion":"2.3.5","latestVersion":null,)"
                R"("notes":null,"downloadUrl":null,"message":"Quillmarsh is up to date."})");
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
      // Rows that expect only the invalid-response prefix leave the parser's detail open. The
      // others, including the one for the missing ok field, must match to the last character.
      if (c.error != invalid) {
        EXPECT_EQ(status.error(), c.error);
      }
    }
  }
}

TEST_F(UpdateCheck, ANewerInstallerIsReportedAndNeverFetched) {
  auto status = answer(200, R"({"ok":true,"available":true,"latestVersion":"2.4.0",)"
                            R"("downloadUrl":"https://localhost/Quillmarsh-2.4.0.dmg","notes":"Faster sending"})");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->message, "A newer Quillmarsh installer is available.");
  EXPECT_EQ(status->latest_version, "2.4.0");
  EXPECT_EQ(status->notes, "Faster sending");
  EXPECT_EQ(status->download_url, "https://localhost/Quillmarsh-2.4.0.dmg");
  // Availability does not depend on a version being named: the same message is given, and the
  // version stays empty.
  status = answer(200, R"({"ok":true,"available":true})");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->message, "A newer Quillmarsh installer is available.");
  EXPECT_FALSE(status->latest_version.has_value());
  EXPECT_EQ(server_->requests(2).size(), 2u);
}

// Had the redirect been followed, the second path would have answered ok and the check would have
// succeeded. The error "Moved" shows that the body of the redirect itself was read.
TEST_F(UpdateCheck, RedirectsAreNotFollowed) {
  server_->set_reply("/api/update/check", HttpReply{.status = 301,
                                                    .headers = {{"Location", server_->base_url() + "/elsewhere"},
                                                                {"Content-Type", "application/json"}},
                                                    .body = R"({"ok":false,"message":"Moved"})"});
  server_->set_reply("/elsewhere", HttpReply{.body = R"({"ok":true})"});
  auto status = website_api::check_for_updates_at(api_, options_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Moved");
  EXPECT_EQ(server_->requests(1).size(), 1u);
}

TEST_F(UpdateCheck, AStallAndAnUntrustedCertificateDoNotReachTheService) {
  options_.timeout = 1s;
  // The reply is held for three seconds against a limit of one, so the check has to give up by
  // itself.
  server_->set_reply("/api/update/check", HttpReply{.body = R"({"ok":true})", .delay = 3s});
  auto stalled = website_api::check_for_updates_at(api_, options_);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().starts_with("Unable to reach the Quillmarsh update service: ")) << stalled.error();

  options_.extra_ca_file.reset();
  // This reply has no delay, so the second failure comes from the missing authority and not from
  // the one-second limit that is still set.
  server_->set_reply("/api/update/check", HttpReply{.body = R"({"ok":true})"});
  auto untrusted = website_api::check_for_updates_at(api_, options_);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("Unable to reach the Quillmarsh update service: ")) << untrusted.error();
}

// The same through the command host, with the overrides read from its environment.
class UpdateCheckHost : public UpdateCheck {
 protected:
  // The folder is declared before the runner because the runner's initializer reads its path.
  TempDir scratch_;
  HostRunner host_{scratch_.path()};
};

TEST_F(UpdateCheckHost, TheOverridesReachOurService) {
  // The override replaces only the origin. The path still comes from the compiled configuration,
  // so the reply has to be set at that same path.
  server_->set_reply("/api/update/check", HttpReply{.body = R"({"ok":true,"available":false,"latestVersion":"2.3.5"})"});
  // The host is a separate process and cannot see the fixture's options, so the authority file is
  // passed through the environment.
  auto answers = host_.run({{"check_for_updates", nlohmann::json::object()}},
                           {"QUILLMARSH_WEBSITE_API_ORIGIN=" + server_->base_url(),
                            "QUILLMARSH_WEBSITE_API_CA_FILE=" + certificates_.ca_file()});
  // If the host gave no answer, the entry is a null value, for which contains returns false, so
  // the test stops here and prints null.
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["message"], "Quillmarsh is up to date.");
  EXPECT_EQ(answers[0]["ok"]["latestVersion"], "2.3.5");
  EXPECT_EQ(server_->requests(1).size(), 1u);
}

// Each origin breaks one rule: a host that is not loopback, a scheme other than HTTPS, or a path
// after the origin. The last two name a loopback host and so get past the first rule to the
// ordinary baseUrl checks.
TEST_F(UpdateCheckHost, AFaultyOverrideSendsNothing) {
  const std::string plain = "http://localhost:" + std::to_string(server_->port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://updates.example.com",
       "Invalid config/website-api.json: QUILLMARSH_WEBSITE_API_ORIGIN must name a loopback host (127.0.0.0/8, ::1 or localhost)"},
      {plain, "Invalid config/website-api.json: baseUrl must use HTTPS without credentials, backslashes or a fragment"},
      {server_->base_url() + "/api",
       "Invalid config/website-api.json: baseUrl must contain only the HTTPS origin (no path or query)"},
  };
  for (const auto& [origin, expected] : cases) {
    // The second call passes null instead of an empty object and must fail the same way. Both
    // calls run in one process, so the error must also come back on a repeated call.
    auto answers = host_.run({{"check_for_updates", nlohmann::json::object()}, {"check_for_updates", nullptr}},
                             {"QUILLMARSH_WEBSITE_API_ORIGIN=" + origin});
    EXPECT_EQ(answers[0]["error"], expected) << origin;
    EXPECT_EQ(answers[1]["error"], expected) << origin;
  }
  // Counting connections is stricter than counting requests, since an attempt that broke off
  // before sending a request would show here too.
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(UpdateCheckHost, AServiceSilentForFifteenSecondsIsUnreachable) {
  // The delay is far longer than the expected limit, so an answer from the service cannot be what
  // ends the wait.
  server_->set_reply("/api/update/check", HttpReply{.body = R"({"ok":true})", .delay = 60s});
  const auto started = std::chrono::steady_clock::now();
  auto answers = host_.run({{"check_for_updates", nlohmann::json::object()}},
                           {"QUILLMARSH_WEBSITE_API_ORIGIN=" + server_->base_url(),
                            "QUILLMARSH_WEBSITE_API_CA_FILE=" + certificates_.ca_file()});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answers[0].contains("error")) << answers[0].dump();
  EXPECT_TRUE(answers[0]["error"].get<std::string>().starts_with("Unable to reach the Quillmarsh update service: "))
      << answers[0].dump();
  // The host's own start-up counts here too; the service would have answered after a minute.
  EXPECT_GE(waited, 15s);
  // This leaves up to thirty seconds for a slow machine beyond the limit, yet stays below the
  // sixty after which the service would reply.
  EXPECT_LT(waited, 45s);
}

}  // namespace
}  // namespace quillmarsh::test
