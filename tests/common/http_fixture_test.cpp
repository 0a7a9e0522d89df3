// The HTTP peer that the provider, Google and update tests stand on: checked once here with
// libcurl, so a fault in the fixture does not read as a fault of the code under test.
#include "fixtures/http_fixture.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fixtures/test_certificates.hpp"

namespace quillmarsh::test {
namespace {

struct Fetched {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Fetched fetch(const std::string& url, const std::string& ca_file = {}, long timeout_ms = 30000) {
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"q\":1}");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  return result;
}

TEST(HttpFixture, AnswersChosenRepliesAndRecordsRequests) {
  HttpFixture server;
  ASSERT_TRUE(server.ok());
  server.set_reply("/v1/x", HttpReply{.status = 201, .body = "{\"ok\":true}"});
  server.queue_replies("/v1/x", {HttpReply{.status = 503, .reason = "Busy", .body = "<html>"}});

  const auto first = fetch(server.base_url() + "/v1/x?key=1");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "<html>");
  const auto second = fetch(server.base_url() + "/v1/x");
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(fetch(server.base_url() + "/other").status, 404);

  const auto seen = server.requests(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x?key=1");
  EXPECT_EQ(seen[0].path, "/v1/x");
  EXPECT_EQ(seen[0].body, "{\"q\":1}");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(HttpFixture, ServesTlsForTheTestAuthorityAndStalls) {
  TestCertificates ca;
  ASSERT_TRUE(ca.ok());
  const auto cert = ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  HttpFixture server(HttpTls{cert.cert_file, cert.key_file});
  ASSERT_TRUE(server.ok());
  server.set_handler([](const HttpRequestRecord& request) { return HttpReply{.body = request.path}; });
  const auto trusted = fetch(server.base_url() + "/api/update/check", ca.ca_file());
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.body, "/api/update/check");
  // Without the test authority the system store refuses the certificate.
  EXPECT_NE(fetch(server.base_url() + "/", {}).code, CURLE_OK);

  server.set_reply("/slow", HttpReply{.delay = std::chrono::seconds(30)});
  EXPECT_EQ(fetch(server.base_url() + "/slow", ca.ca_file(), 3000).code, CURLE_OPERATION_TIMEDOUT);
}  // the stalled connection must not hold up the server's end

}  // namespace
}  // namespace quillmarsh::test
