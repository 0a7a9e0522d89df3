// The shared client and answer reader of the integrations: endpoint overrides, error answers,
// transport failures, redirects and the answer size limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fixtures/test_certificates.hpp"
#include "integrations/http.hpp"
#include "integrations_support.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using namespace quillmarsh::integrations;
using namespace std::chrono_literals;

namespace {

// An accepted value must fill base and leave refusal empty, and a refused one must do the reverse,
// so a caller can tell the two apart by refusal alone.
TEST(EndpointOverride, OnlyLoopbackHttpBaseUrlsAreAccepted) {
  struct Case {
    const char* value;
    const char* base;  // empty: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://127.1.2.3:9", "https://127.1.2.3:9"},
      {"http://[::1]:4000/", "http://[::1]:4000"},
      {"https://localhost:8443", "https://localhost:8443"},
      {"http://localhost", "http://localhost"},
      {"https://api.openai.com", ""},
      {"http://10.0.0.1:80", ""},
      {"http://127.0.0.1.example.com", ""},
      {"ftp://127.0.0.1", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://127.0.0.1:8080/?x=1", ""},
      {"http://user:pw@127.0.0.1:8080", ""},
      {"http://[::2]:80", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Endpoint e = override_endpoint("QUILLMARSH_OPENAI_URL", c.value);
    EXPECT_EQ(e.base, c.base) << c.value;
    // Both sides are true for an accepted value and both false for a refused one.
    EXPECT_EQ(e.refusal.empty(), *c.base != '\0') << c.value;
    if (!e.refusal.empty()) {
      EXPECT_EQ(e.refusal, "QUILLMARSH_OPENAI_URL is not a loopback http or https address");
    }
  }
}

// The lookup is passed in as a function, so these cases leave the environment of the test process
// untouched.
TEST(EndpointOverride, DefaultsUntilAVariableIsSet) {
  const auto none = endpoints_from_environment([](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(none.openai.base, "https://api.openai.com");
  EXPECT_EQ(none.claude.base, "https://api.anthropic.com");
  EXPECT_EQ(none.gemini.base, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(none.google_oauth.base, "https://oauth2.googleapis.com");
  EXPECT_EQ(none.google_analytics.base, "https://analyticsdata.googleapis.com");
  EXPECT_FALSE(none.openai.loopback);
  // Gemini gets a valid override, Claude an https address outside loopback, and the other
  // variables count as unset. One bad variable must affect its own endpoint only, so OpenAI still
  // gets its default.
  const auto some = endpoints_from_environment([](const char* name) -> const char* {
    if (std::string_view(name) == "QUILLMARSH_GEMINI_URL") return "http://127.0.0.1:1";
    if (std::string_view(name) == "QUILLMARSH_CLAUDE_URL") return "https://claude.example";
    return nullptr;
  });
  EXPECT_EQ(some.gemini.base, "http://127.0.0.1:1");
  EXPECT_TRUE(some.gemini.loopback);
  EXPECT_EQ(some.claude.base, "");  // no fallback to the real host
  EXPECT_FALSE(some.claude.refusal.empty());
  EXPECT_EQ(some.openai.base, "https://api.openai.com");
}

// The last member is too_large, so these answers count as having arrived complete.
HttpResponse answer(long status, std::string body) { return HttpResponse{status, std::move(body), false}; }

// The message is looked for at error.message, then error.type, then the top-level message, and the
// first one present decides even if it is not a string. With {"message":7,"type":"auth"} the
// number ends the search, so the general sentence appears instead of "auth"; a null type hides the
// later "message" in the same way. A status without a known phrase, such as 599, stands alone in
// the parentheses.
TEST(ResponseJson, ErrorAnswersNameTheStatusAndTheProvidersMessage) {
  struct Case {
    long status;
    const char* body;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {200, R"({"ok":1})", ""},
      {204, "{}", ""},
      {429, R"({"error":{"message":"Slow down","type":"rate_limit"}})",
       "OpenAI request failed (429 Too Many Requests): Slow down"},
      {400, R"({"error":{"type":"invalid_request_error"}})",
       "OpenAI request failed (400 Bad Request): invalid_request_error"},
      {401, R"({"error":{"message":7,"type":"auth"}})", "OpenAI request failed (401 Unauthorized): The provider rejected the request."},
      {403, R"({"message":"Denied"})", "OpenAI request failed (403 Forbidden): Denied"},
      {400, R"({"error":"invalid_grant","error_description":"Bad JWT"})",
       "OpenAI request failed (400 Bad Request): The provider rejected the request."},
      {500, R"([1,2])", "OpenAI request failed (500 Internal Server Error): The provider rejected the request."},
      {404, R"({"error":{"type":null},"message":"later"})",
       "OpenAI request failed (404 Not Found): The provider rejected the request."},
      {599, R"({"message":"odd"})", "OpenAI request failed (599): odd"},
      // An error page that is not JSON keeps its status, so a 503 still reads as temporary.
      {503, "<html><body>Service Unavailable</body></html>",
       "OpenAI request failed (503 Service Unavailable): The provider rejected the request."},
      {502, "", "OpenAI request failed (502 Bad Gateway): The provider rejected the request."},
  };
  for (const auto& c : cases) {
    auto result = response_json(answer(c.status, c.body), "OpenAI");
    // error_of yields an empty string for a success, which is why the 200 and 204 cases carry an
    // empty error.
    EXPECT_EQ(test::error_of(result), c.error) << c.status << " " << c.body;
  }
}

TEST(ResponseJson, AnUnreadableSuccessSaysSo) {
  // Nothing at all, text that is not JSON, an object cut short, and a byte that is not valid
  // UTF-8.
  for (const char* body : {"", "<html>", "{\"a\":", "\xff"}) {
    auto result = response_json(answer(200, body), "Gemini");
    ASSERT_FALSE(result) << body;
    EXPECT_TRUE(result.error().starts_with("Gemini returned an unreadable response: ")) << result.error();
    // The message must be longer than its prefix, so some reason has to follow the colon; its
    // wording is left open.
    EXPECT_GT(result.error().size(), std::string("Gemini returned an unreadable response: ").size());
  }
  // The body "{}" would parse on its own, so the error can only come from the too_large flag,
  // which has to be checked before the body is used.
  HttpResponse huge{200, "{}", true};
  EXPECT_EQ(test::error_of(response_json(huge, "Claude")),
            "Claude returned an unreadable response: the answer is larger than 16 MiB");
  // 200 opening and 200 closing brackets are well-formed JSON, so it is the nesting depth that is
  // refused here, not the syntax.
  std::string deep(200, '[');
  EXPECT_EQ(test::error_of(response_json(answer(200, deep + std::string(200, ']')), "Claude")),
            "Claude returned an unreadable response: recursion limit exceeded");
}

// Json has to be the ordered variant of the library: the default one sorts its keys and would dump
// {"a":2,"z":1}.
TEST(ResponseJson, MembersKeepTheirOrder) {
  auto result = response_json(answer(200, R"({"z":1,"a":2})"), "OpenAI");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"z":1,"a":2})");
}

// A path that does not fit the value gives nullptr instead of an exception. Index 1 is past the
// end of a one-element array, "00" has a leading zero and is no valid index, "x" is no number, and
// "/n/0" tries to step into a plain number.
TEST(FindPointer, WalksObjectsAndArraysOnly) {
  const auto value = Json::parse(R"({"choices":[{"message":{"content":"hi"}}],"n":1})");
  // Asserted rather than expected, because the next line dereferences the same lookup.
  ASSERT_NE(find_pointer(value, "/choices/0/message/content"), nullptr);
  EXPECT_EQ(*find_pointer(value, "/choices/0/message/content"), "hi");
  EXPECT_EQ(find_pointer(value, "/choices/1/message"), nullptr);
  EXPECT_EQ(find_pointer(value, "/choices/00/message"), nullptr);
  EXPECT_EQ(find_pointer(value, "/choices/x"), nullptr);
  EXPECT_EQ(find_pointer(value, "/n/0"), nullptr);
  // The empty pointer names the whole document. Comparing addresses shows that the result points
  // into the value passed in, so it must not outlive that value.
  EXPECT_EQ(find_pointer(value, ""), &value);
}

class ClientTest : public ::testing::Test {
 protected:
  test::HttpFixture fixture;
  // "TEST" only serves as the variable name in a refusal text. The endpoint is accepted because
  // the fixture listens on loopback.
  HttpRequest request(const std::string& path = "/x") {
    HttpRequest r;
    r.endpoint = override_endpoint("TEST", fixture.base_url());
    r.path = path;
    // Authorization has to stay first: the line break test overwrites headers[0] and expects the
    // error to name that header.
    r.headers = {{"Authorization", "Bearer sk-secret"}, {"Content-Type", "application/json"}};
    r.body = "{}";
    return r;
  }
};

TEST_F(ClientTest, PostsTheBodyWithItsHeadersAndReadsTheAnswer) {
  fixture.set_reply("/x", test::json_reply(201, R"({"done":true})"));
  // Put in place before client() is called, and kept alive until the end of the test, because its
  // destructor turns all endpoints into refused ones.
  test::PointedAt pointed(fixture);
  auto http = client();
  ASSERT_TRUE(http);
  auto got = http->post(request());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"done":true})");
  auto seen = fixture.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // With an Expect header a client may wait for the server's go-ahead before it sends the body, so
  // none may be added to what the caller listed.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "{}");
}

// A 307 asks the client to repeat the same method and body at the new address, which would carry
// the Authorization header along. The answer is returned as it came, and response_json then
// reports it like any other status that is not a success.
TEST_F(ClientTest, ARedirectIsAnsweredNotFollowedSoTheKeyStaysHere) {
  test::HttpReply moved;
  moved.status = 307;
  moved.headers = {{"Location", fixture.base_url() + "/elsewhere"}};
  fixture.set_reply("/x", moved);
  test::PointedAt pointed(fixture);
  auto got = client()->post(request());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 307);
  EXPECT_EQ(test::error_of(response_json(*got, "OpenAI")),
            "OpenAI request failed (307 Temporary Redirect): The provider rejected the request.");
  // A single recorded request shows that /elsewhere was never asked.
  EXPECT_EQ(fixture.requests().size(), 1u);
}

TEST_F(ClientTest, AClosedPortAStallAndADropAreTransportFailures) {
  // Port 0 lets the system pick a free port, getsockname reads which one it was, and closing the
  // socket leaves nobody listening there. A connection to it is then refused at once, without
  // relying on a fixed port number being unused.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const int closed_port = ntohs(address.sin_port);
  close(probe);

  // The short limit is for the stall below: the fixture holds its answer for 5 s, so the request
  // has to end by the 300 ms timeout. The 3 s bound leaves room for a slow machine and still lies
  // clearly below the 5 s.
  test::PointedAt pointed(fixture, 300ms);
  auto http = client();
  HttpRequest to_closed = request();
  to_closed.endpoint = override_endpoint("TEST", "http://127.0.0.1:" + std::to_string(closed_port));
  auto refused = http->post(to_closed);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());

  test::HttpReply stalled = test::json_reply(200, "{}");
  stalled.delay = 5s;
  fixture.set_reply("/stall", stalled);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = http->post(request("/stall"));
  ASSERT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  test::HttpReply dropped;
  // The fixture breaks off without an answer, which must come back as an error and not as an empty
  // response.
  dropped.drop = true;
  fixture.set_reply("/drop", dropped);
  EXPECT_FALSE(http->post(request("/drop")));
}

TEST_F(ClientTest, ARefusedEndpointOrAKeyWithALineBreakSendsNothing) {
  test::PointedAt pointed(fixture);
  auto http = client();
  HttpRequest elsewhere = request();
  // A refused endpoint can still be put into a request; post returns its refusal text as the
  // error.
  elsewhere.endpoint = override_endpoint("QUILLMARSH_CLAUDE_URL", "https://api.anthropic.com");
  EXPECT_EQ(test::error_of(http->post(elsewhere)), "QUILLMARSH_CLAUDE_URL is not a loopback http or https address");
  HttpRequest smuggled = request();
  // Sent as it stands, the value would end its header line at the break, and "X-Other: 1" would
  // arrive as a second header.
  smuggled.headers[0].second = "Bearer sk\r\nX-Other: 1";
  auto got = http->post(smuggled);
  // The error names the header but not its value, so the key does not end up in a message.
  EXPECT_EQ(test::error_of(got), "the Authorization header holds a line break");
  // Counts connections rather than requests: both checks have to come before a socket is opened.
  EXPECT_EQ(fixture.connections(), 0u);
}

TEST_F(ClientTest, AnAnswerAbove16MiBIsCutOffAndUnreadable) {
  // With its two brackets the body is kAnswerLimit + 12 bytes long and still valid JSON, so only
  // its size is at issue.
  fixture.set_reply("/big", test::json_reply(200, "[" + std::string(kAnswerLimit + 10, ' ') + "]"));
  test::PointedAt pointed(fixture);
  auto got = client()->post(request("/big"));
  // Crossing the limit is not a transport failure: post succeeds with too_large set and at most
  // kAnswerLimit bytes kept, and response_json turns the flag into an error.
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->too_large);
  EXPECT_LE(got->body.size(), kAnswerLimit);
}

TEST_F(ClientTest, SeveralRequestsTravelTogetherAndTheRestAreAbandonedAtAFailure) {
  test::HttpReply slow = test::json_reply(200, "{}");
  slow.delay = 1s;
  fixture.set_reply("/slow", slow);
  fixture.set_reply("/fail", test::json_reply(403, "{}"));
  test::PointedAt pointed(fixture);
  auto http = client();

  std::vector<HttpRequest> all = {request("/slow"), request("/slow"), request("/slow")};
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  // Returning true lets the remaining requests run on; returning false abandons them. The sum adds
  // 1 for each 200, and it can be read right after post_all because the callbacks have run by
  // then.
  http->post_all(all, [&](std::size_t, Result<HttpResponse> got) {
    answered += got && got->status == 200;
    return true;
  });
  EXPECT_EQ(answered, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // one after another: 3 s

  // /fail has no delay, so index 1 is reported first and its 403 makes the callback return false.
  // The two slow requests are then dropped without a callback, which leaves told as {1}, and the
  // call ends before their 1 s delay is over.
  std::vector<HttpRequest> mixed = {request("/slow"), request("/fail"), request("/slow")};
  std::vector<std::size_t> told;
  const auto again = std::chrono::steady_clock::now();
  http->post_all(mixed, [&](std::size_t index, Result<HttpResponse> got) {
    told.push_back(index);
    return got && got->status == 200;
  });
  EXPECT_EQ(told, std::vector<std::size_t>{1});
  EXPECT_LT(std::chrono::steady_clock::now() - again, 900ms);
}

// The fixture would answer after 60 s and the default timeout of PointedAt is 90 s, so neither can
// end the request before the flag does.
TEST_F(ClientTest, AStoppedRequestIsAbandonedBeforeItsAnswer) {
  test::HttpReply stalled = test::json_reply(200, "{}");
  stalled.delay = 60s;
  fixture.set_reply("/stall", stalled);
  test::PointedAt pointed(fixture);
  auto http = client();
  ASSERT_TRUE(http);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  http->stop_when(stop);
  // post blocks this thread until it has a result, so the flag has to be set from another one.
  std::thread stopper([&] {
    fixture.requests(1);
    stop->store(true);
  });
  auto got = http->post(request("/stall"));
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  stopper.join();
  EXPECT_EQ(test::error_of(got), "the request was stopped");
  // A flag already set sends nothing more.
  EXPECT_EQ(test::error_of(http->post(request("/stall"))), "the request was stopped");
}

TEST(ClientTls, ALoopbackHttpsPeerIsVerifiedAgainstTheTrustedAuthorityOnly) {
  test::TestCertificates certificates;
  ASSERT_TRUE(certificates.ok());
  auto issued = certificates.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  test::HttpFixture fixture(test::HttpTls{issued.cert_file, issued.key_file});
  fixture.set_reply("/token", test::json_reply(200, R"({"access_token":"t"})"));
  HttpRequest request;
  request.endpoint = override_endpoint("TEST", fixture.base_url());
  request.path = "/token";

  // Only ca_file is set; the endpoint comes from the request itself, so PointedAt is not needed
  // here.
  Overrides trusted;
  trusted.ca_file = certificates.ca_file();
  replace_overrides_for_tests(trusted);
  auto got = client()->post(request);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);

  replace_overrides_for_tests(Overrides{});  // the system's authorities do not know the test CA
  EXPECT_FALSE(client()->post(request));
  // Still the one request from the trusted run: the second attempt failed at the certificate,
  // before the request and its headers were sent.
  EXPECT_EQ(fixture.requests().size(), 1u);
}

TEST(ReasonPhrase, StandardPhrasesFromOurOwnTable) {
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(200), "OK");
  // An unknown status gives an empty phrase, which response_json relies on to print "(599)"
  // without trailing text.
  EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
