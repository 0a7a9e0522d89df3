// The HTTP service in this process, spoken to over raw loopback sockets: heads no client sends,
// stalled and oversized bodies, the permits, keep-alive and disabling while a request is in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "email_bridge/bridge_fixture.hpp"
#include "family/email_bridge_http.hpp"
#include "fixtures/loopback_socket.hpp"

using namespace quillmarsh;
using namespace quillmarsh::email_bridge;
using namespace std::chrono_literals;

namespace {


// One client connection: send bytes, read what comes until the server closes or time runs out.
class Client {
 public:
  // Connects at once. A failed connect is recorded instead of reported, so a test can also assert
  // that nothing listens on the port any more.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL matters because the bridge may refuse and close before it has taken all the
      // bytes: without it, a send on such a connection would raise SIGPIPE and end the whole test
      // program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the peer closes, `until` is seen, or `limit` passes.
  std::string read(std::chrono::milliseconds limit = 5000ms, std::string_view until = {}) {
    // One deadline covers the whole call. Each poll gets only the time still left, so bytes
    // arriving in small pieces cannot stretch the wait beyond `limit`.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Searches everything received since the connection opened, so a read returns at once when
      // an earlier one already took in `until`.
      if (!until.empty() && received_.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result a broken connection; both count as closed.
      // Running out of time above leaves `closed_` false, which is how a test tells a connection
      // kept open from one the bridge dropped.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    // Returns the bytes of all reads so far, not just of this call.
    return received_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// The status is taken by position: in "HTTP/1.1 400" the digits start at index 9 and the text is
// 12 characters long. Without that much text or a blank line the reply keeps status 0 and an empty
// body, so the caller's expectation fails. The body is whatever follows the first blank line, so a
// second reply on the same connection would run into it.
Reply parse_reply(const std::string& raw) {
  Reply reply;
  const auto split = raw.find("\r\n\r\n");
  if (raw.size() < 12 || split == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, split);
  reply.body = raw.substr(split + 4);
  return reply;
}

class EmailBridgeHttp : public test::BridgeTest {
 protected:
  // The port is read back after the start because host() builds the Host header from it, and a
  // wrong port there would turn requests into refused heads.
  EmailBridgeHttp() {
    bridge = make(&runtime);
    enable();
    EXPECT_TRUE(bridge->start());
    port = bridge->bound_port();
  }
  // Disabling here, in the destructor's body, stops the bridge while the `runtime` member it was
  // given still exists; members are destroyed after the body.
  ~EmailBridgeHttp() override { EXPECT_TRUE(bridge->disable()); }

  std::string host() { return "127.0.0.1:" + std::to_string(port); }
  // A valid envelope with a fresh request id per call. The default action, capabilities, is served
  // without a credential, so tests about heads, sizes and permits need no pairing.
  std::string body(const std::string& action = "capabilities") {
    return nlohmann::json{{"version", 2},
                          {"requestId", uuid::v4()},
                          {"clientInstanceId", client},
                          {"action", action},
                          {"targetInstanceId", instance()}}
        .dump();
  }
  // `extra` must consist of whole header lines, each ending in CRLF, since it is pasted in front
  // of Content-Length. "Connection: close" lets exchange() finish as soon as the reply is
  // complete; otherwise its read would wait out the five seconds.
  std::string request(const std::string& payload, const std::string& extra = {}, const std::string& method = "POST",
                      const std::string& target = "/v2/email") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
  }
  Reply exchange(const std::string& raw) {
    Client client_socket(port);
    EXPECT_TRUE(client_socket.connected());
    client_socket.send(raw);
    return parse_reply(client_socket.read());
  }

  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 4}};
  std::uint16_t port = 0;
};

}  // namespace

TEST_F(EmailBridgeHttp, EveryHeadOutsideTheRulesIsRefusedAsAuthorization) {
  const std::string payload = body();
  const std::string json = "Content-Type: application/json\r\n";
  // For cases that need their own Host or Content-Type: request() writes both itself, so a wrong
  // or missing one cannot be made with it.
  auto with_head = [&](const std::string& head) {
    return head + "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
  };
  const std::string h = "Host: " + host() + "\r\n";
  struct {
    std::string name;
    std::string raw;
  } cases[] = {
      {"GET", request(payload, {}, "GET")},
      {"PUT", request(payload, {}, "PUT")},
      {"preflight", request("", "Origin: http://example.com\r\nAccess-Control-Request-Method: POST\r\n", "OPTIONS")},
      {"lower-case method", request(payload, {}, "post")},
      {"trailing slash", request(payload, {}, "POST", "/v2/email/")},
      {"empty query", request(payload, {}, "POST", "/v2/email?")},
      {"query", request(payload, {}, "POST", "/v2/email?a=1")},
      {"absolute form", request(payload, {}, "POST", "http://" + host() + "/v2/email")},
      {"localhost", with_head("POST /v2/email HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + json)},
      {"no port", with_head("POST /v2/email HTTP/1.1\r\nHost: 127.0.0.1\r\n" + json)},
      {"trailing full stop", with_head("POST /v2/email HTTP/1.1\r\nHost: " + host() + ".\r\n" + json)},
      {"no host", with_head("POST /v2/email HTTP/1.0\r\n" + json)},
      {"empty host", with_head("POST /v2/email HTTP/1.1\r\nHost: \r\n" + json)},
      {"second host counts not", with_head("POST /v2/email HTTP/1.1\r\nHost: localhost\r\n" + h + json)},
      {"charset", with_head("POST /v2/email HTTP/1.1\r\n" + h + "Content-Type: application/json; charset=utf-8\r\n")},
      {"letter case", with_head("POST /v2/email HTTP/1.1\r\n" + h + "Content-Type: Application/JSON\r\n")},
      {"no content type", with_head("POST /v2/email HTTP/1.1\r\n" + h)},
      {"origin", request(payload, "Origin: http://127.0.0.1\r\n")},
      {"origin null", request(payload, "Origin: null\r\n")},
      {"empty origin", request(payload, "Origin:\r\n")},
      {"sec-fetch-site", request(payload, "sec-fetch-site: same-origin\r\n")},
      {"not HTTP", "HELLO THERE\r\n\r\n"},
      {"bad header line", "POST /v2/email HTTP/1.1\r\nHost " + host() + "\r\n\r\n"},
      {"control byte", with_head("POST /v2/email HTTP/1.1\r\n" + h + json + "X-A: a\x01b\r\n")},
      {"head over 8 KiB", request(payload, "X-Filler: " + std::string(9000, 'x') + "\r\n")},
  };
  for (const auto& c : cases) {
    auto reply = exchange(c.raw);
    EXPECT_EQ(reply.status, 400) << c.name << "\n" << reply.head;
    // The refusals share one body, so the reply does not tell the caller which rule the head
    // broke.
    EXPECT_EQ(reply.body, R"({"error":"qlmr.authorization"})") << c.name;
    // The preflight case depends on this: without an Access-Control header in the answer, a
    // browser does not let a page of another origin send its JSON request.
    EXPECT_EQ(reply.head.find("Access-Control"), std::string::npos) << c.name;
  }
  // The control: the same kind of body under an ordinary head is served, so the refusals above
  // come from the heads.
  auto served = exchange(request(body()));
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_NE(served.head.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(EmailBridgeHttp, TheBearerCredentialIsTakenOnlyFromAnExactPrefix) {
  // A malformed Authorization header is no bearer credential, not a refused head.
  for (std::string value : {"bearer x", "Bearerx", "Basic abc", "Bearer ", "Bearer \x80x"}) {
    // Two actions are needed to tell the outcomes apart, because a refused head and a missing
    // credential give the same error body. Capabilities needs no credential, so its 200 shows the
    // head was accepted; accounts needs one, so its refusal shows the value was not taken as a
    // bearer.
    EXPECT_EQ(exchange(request(body(), "Authorization: " + value + "\r\n")).status, 200) << value;
    EXPECT_EQ(exchange(request(body("accounts"), "Authorization: " + value + "\r\n")).body,
              R"({"error":"qlmr.authorization"})")
        << value;
  }
  const std::string bearer = pair();
  auto listed = exchange(request(body("accounts"), "Authorization: Bearer " + bearer + "\r\n"));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, R"({"accounts":[],"instanceId":")" + instance() + R"(","version":2})");
  // The first Authorization header counts.
  EXPECT_EQ(exchange(request(body("accounts"), "Authorization: Basic x\r\nAuthorization: Bearer " + bearer + "\r\n")).body,
            R"({"error":"qlmr.authorization"})");
}

TEST_F(EmailBridgeHttp, BodiesAreCappedAtEightKibibytes) {
  std::string exact = body();
  // The padding goes before the closing brace, where JSON allows white space, so the body stays
  // valid and only its size changes. A body of 200 bytes, for instance, would get 7992 spaces.
  exact.insert(exact.size() - 1, std::string(8192 - exact.size(), ' '));
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_EQ(exchange(request(exact)).status, 200);
  std::string over = exact;
  // One more space makes 8193 bytes, the smallest size over the cap.
  over.insert(over.size() - 1, " ");
  EXPECT_EQ(exchange(request(over)).body, R"({"error":"qlmr.limit"})");

  // A declared length over the cap is refused before any of the body is sent.
  Client declared(port);
  declared.send("POST /v2/email HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
  // The limit stays under the three seconds after which a stalled body is refused. That refusal
  // carries the same code, so a longer wait could not show that the declared length alone was
  // enough.
  auto reply = parse_reply(declared.read(2000ms));
  EXPECT_EQ(reply.body, R"({"error":"qlmr.limit"})");
  EXPECT_TRUE(declared.closed());

  // A chunked body is capped as it arrives.
  Client chunked(port);
  chunked.send("POST /v2/email HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(4000, ' ');
  // fa0 is 4000 in hexadecimal. Two pieces make 8000 bytes, still under 8192; the third brings the
  // total to 12000 and crosses the cap, with no declared length to warn of it.
  for (int i = 0; i < 3; ++i) chunked.send("fa0\r\n" + piece + "\r\n");
  chunked.send("0\r\n\r\n");
  EXPECT_EQ(parse_reply(chunked.read()).body, R"({"error":"qlmr.limit"})");

  // Both bodies are well under the cap, so here the content decides and the code is a different
  // one.
  EXPECT_EQ(exchange(request("{}")).body, R"({"error":"qlmr.invalid"})");
  EXPECT_EQ(exchange(request("not json")).body, R"({"error":"qlmr.invalid"})");
}

TEST_F(EmailBridgeHttp, StalledHeadsAreDroppedAndStalledBodiesRefusedAfterThreeSeconds) {
  // This connection stops inside its head and the next one inside its body. They stall side by
  // side, so one wait of about three seconds serves both.
  Client head(port);
  head.send("POST /v2/email HTTP/1.1\r\nHost: ");
  Client paused(port);
  const std::string payload = body();
  paused.send("POST /v2/email HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(payload.size()) + "\r\n\r\n" + payload.substr(0, 10));
  const auto started = std::chrono::steady_clock::now();
  auto refused = parse_reply(paused.read(6000ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.body, R"({"error":"qlmr.limit"})");
  // The clock starts after the partial body was sent, so the measured wait may fall slightly short
  // of three seconds. The upper bound lies below the read's own limit of 6000 ms, so a client that
  // merely gave up would not pass.
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 5000ms);
  // A stalled head gets no reply at all, just a close, whereas the stalled body above was answered
  // with an error.
  EXPECT_EQ(head.read(3000ms), "");
  EXPECT_TRUE(head.closed());
}

TEST_F(EmailBridgeHttp, AFifthRequestHeldOpenIsBusyBeforeItsHeadIsExamined) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port));
    // The head is complete, but of the 100 declared bytes only one is sent, so the request stays
    // open and keeps its permit while the bridge waits for the rest.
    held.back()->send("POST /v2/email HTTP/1.1\r\nHost: " + host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
  }
  // Lets the bridge take in the four requests before the fifth arrives. The pause must stay well
  // below three seconds, when the stalled bodies would be refused and their permits freed.
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  // GET is a refused method and would normally give qlmr.authorization. Getting qlmr.busy instead
  // shows that the permit is asked for before the head is looked at.
  auto fifth = exchange(request(body(), {}, "GET"));
  // An answer within a second shows the fifth request was turned away at once and did not queue
  // until a held body timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(fifth.status, 400);
  EXPECT_EQ(fifth.body, R"({"error":"qlmr.busy"})");
  held.clear();  // their connections close; the permits come back
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exchange(request(body())).status, 200);
}

TEST_F(EmailBridgeHttp, ConnectionsBeyondTheLimitAreRefusedAsTheyArrive) {
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < kConnectionLimit; ++i) idle.push_back(std::make_unique<Client>(port));
  std::this_thread::sleep_for(300ms);
  Client over(port);
  // The connect itself succeeds: the refusal arrives as an HTTP reply followed by a close, not as
  // a refused connection.
  ASSERT_TRUE(over.connected());
  const auto started = std::chrono::steady_clock::now();
  // Nothing was sent on this connection, so the reply cannot depend on a request.
  const std::string answer = over.read(2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_TRUE(over.closed());
  EXPECT_EQ(parse_reply(answer).body, R"({"error":"qlmr.busy"})");
  idle.clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exchange(request(body())).status, 200);
}

TEST_F(EmailBridgeHttp, AKeptAliveConnectionServesOneRequestAfterAnother) {
  Client kept(port);
  // Leaves out "Connection: close", which request() always adds; an HTTP/1.1 connection then stays
  // open by default.
  auto keep = [&](const std::string& payload) {
    return "POST /v2/email HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(payload.size()) + "\r\n\r\n" + payload;
  };
  kept.send(keep(body()));
  // The reply's keys are in alphabetical order, so "version" comes last and this text marks the
  // end of the body. Without it the read would last the full three seconds on a connection that
  // stays open.
  kept.read(3000ms, "\"version\":2}");
  kept.send(keep(body()));
  // Since read() gathers all replies in one string, a closing brace directly followed by a status
  // line appears where the second reply starts behind the first body.
  const std::string both = kept.read(3000ms, "}HTTP/1.1 200");
  std::size_t answers = 0;
  for (auto at = both.find("HTTP/1.1 200 OK"); at != std::string::npos; at = both.find("HTTP/1.1 200 OK", at + 1)) ++answers;
  EXPECT_GE(answers, 1u);
  // With no text to stop at, this read ends only on a close or after the full second, which makes
  // the next check meaningful.
  kept.read(1000ms);
  EXPECT_FALSE(kept.closed());
}

TEST_F(EmailBridgeHttp, DisablingAnswersTheRequestInFlightAndFreesThePort) {
  Client in_flight(port);
  const std::string payload = body();
  // Sends just the first five bytes of the body, so the request is still unfinished when the
  // bridge is disabled.
  in_flight.send("POST /v2/email HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(payload.size()) + "\r\n\r\n" + payload.substr(0, 5));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(bridge->disable());
  // The listening socket is gone by the time disable() returns, although the earlier connection is
  // still waiting for its answer.
  EXPECT_FALSE(Client(port).connected());
  in_flight.send(payload.substr(5));
  auto reply = parse_reply(in_flight.read());
  EXPECT_EQ(reply.body, R"({"error":"qlmr.authorization"})");  // answered, by a bridge now disabled
  EXPECT_TRUE(in_flight.closed());
  ASSERT_TRUE(bridge->start());
  port = bridge->bound_port();
}

TEST(EmailBridgeListener, ARestartBindsTheSamePortAgainDespiteTimeWait) {
  test::TempDir home;
  auto database = *Database::initialize(home.path());
  runtime::Runtime runtime(runtime::Runtime::Sizes{2, 2});
  // A port chosen beforehand and passed in the options, because the test is about binding the very
  // same number again.
  const std::uint16_t port = test::free_loopback_port();
  Bridge::Options options;
  options.vault = std::make_shared<ProtectedVault>(std::make_shared<test::MemorySecretBackend>());
  options.runtime = &runtime;
  options.port = port;
  auto bridge = initialize(database, std::move(options));
  ASSERT_TRUE(bridge->start());
  {
    // The bridge closes first after a refusal, so its side of the connection waits in TIME_WAIT.
    Client refused(port);
    refused.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_reply(refused.read()).status, 400);
  }
  ASSERT_TRUE(bridge->disable());
  auto again = bridge->start();
  EXPECT_TRUE(again) << again.error();
  EXPECT_EQ(bridge->bound_port(), port);

  // Another listener on the port: the bridge cannot share it.
  ASSERT_TRUE(bridge->disable());
  // The reuse options allow this bind despite connections of the bridge still in TIME_WAIT.
  // SO_REUSEPORT sharing works only when both sockets ask for it, so setting it here as well tests
  // that the bridge's own socket does not.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  EXPECT_EQ(bridge->start().error(), "qlmr.port");
  ::close(other);
}
