// Analytics snapshots (token, then four reports at once) against a loopback stand-in whose
// reports each answer after 200 ms, next to a bare libcurl multi loop making the same five
// requests in the same run. Target: a snapshot takes at most 1.2 times the bare loop.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/http_fixture.hpp"
#include "fixtures/service_account_key.hpp"
#include "integrations/google.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;

// Returning the full byte count tells libcurl the data was taken; any other count would abort the
// transfer. Without this callback libcurl would write the reply bodies to standard output, among
// the results.
size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

// Only the header list is borrowed: libcurl keeps the pointer, so the caller frees the list after
// the transfer. The URL string is copied by libcurl, and run_all cleans up the returned handle.
CURL* bare_post(const std::string& url, const std::string& body, curl_slist* headers) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // The copying form matters because the body passed for a report is a temporary string that is
  // gone before run_all starts the transfer.
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore_body);
  return c;
}

// Takes over the handles and returns when none is running any more. Starting at 1 makes the loop
// call curl_multi_perform at least once, and the poll wakes early on socket activity, so 100 ms is
// only the longest wait.
void run_all(CURLM* multi, const std::vector<CURL*>& handles) {
  for (CURL* c : handles) curl_multi_add_handle(multi, c);
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (CURL* c : handles) {
    // A handle has to leave the multi handle before it is cleaned up.
    curl_multi_remove_handle(multi, c);
    curl_easy_cleanup(c);
  }
}

// The token, then the four reports together; a fresh multi handle per round, as a snapshot has.
void bare_round(const std::string& base) {
  CURLM* multi = curl_multi_init();
  curl_slist* form = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  json = curl_slist_append(json, "Authorization: Bearer ya29.bench");
  // This call returns only after the token transfer has ended, so no report overlaps it, just as a
  // snapshot needs its token first.
  run_all(multi, {bare_post(base + "/token", "grant_type=x&assertion=y", form)});
  std::vector<CURL*> reports;
  for (const char* method : {"runReport", "runReport", "runReport", "runRealtimeReport"}) {
    reports.push_back(bare_post(base + "/v1beta/properties/1:" + std::string(method), "{}", json));
  }
  run_all(multi, reports);
  curl_slist_free_all(form);
  curl_slist_free_all(json);
  curl_multi_cleanup(multi);
}

// Sorts its own copy, so the caller's order stays. The input must not be empty; with the nine
// rounds here it picks index 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::ServiceAccountKey key;
  if (!key.ok()) {
    std::fprintf(stderr, "openssl could not make a key\n");
    return 1;
  }
  test::HttpFixture fixture;
  fixture.set_handler([](const test::HttpRequestRecord& request) {
    test::HttpReply reply;
    if (request.path == "/token") {
      reply.body = R"({"access_token":"ya29.bench"})";
    } else {
      reply.body = R"({"rows":[{"dimensionValues":[{"value":"20260101"}],"metricValues":[{"value":"5"},{"value":"3"}]}]})";
      // Only the reports wait. Four overlapping reports cost about 200 ms, four in a row about 800
      // ms, so a snapshot that sent them one by one would land near ratio 4.
      reply.delay = std::chrono::milliseconds(200);
    }
    return reply;
  });
  integrations::Overrides overrides;
  const auto at = integrations::override_endpoint("BENCH", fixture.base_url());
  overrides.endpoints = {at, at, at, at, at};
  integrations::replace_overrides_for_tests(overrides);
  const std::string credential = key.json();

  constexpr int kRounds = 9;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRounds; ++i) {
    auto started = Clock::now();
    auto snapshot = integrations::google_analytics_snapshot("1", credential, "day");
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (!snapshot) {
      std::fprintf(stderr, "snapshot failed: %s\n", snapshot.error().c_str());
      return 1;
    }
    started = Clock::now();
    bare_round(fixture.base_url());
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const double ratio = median(ours) / median(bare);
  std::printf("snapshot median %.1f ms, bare libcurl multi loop median %.1f ms, ratio %.3f (target <= 1.2)\n",
              median(ours), median(bare), ratio);
  // Exit status 2 means the target was missed, 1 that the run itself failed.
  return ratio <= 1.2 ? 0 : 2;
}
