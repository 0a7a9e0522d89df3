// Requests per second through the running email bridge ("connect" with its client proof checked and
// the existing grant returned, and "accounts"), each on a new loopback connection, over a database
// file and the in-memory keyring, the policy clock stepped past each window. Beside it, in the same
// run, a bare Beast server that reads the request, parses the body, recomputes and compares the same
// HMAC in constant time and answers a fixed body.
// Target: both actions at least 0.05 of the bare server's rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.hpp"
#include "common/json_input.hpp"
#include "common/uuid.hpp"
#include "family/email_bridge.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "runtime/runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One request on a fresh connection; false when no answer with this status came.
bool exchange(std::uint16_t port, const std::string& request, const char* status) {
  // A new socket for every call makes connection set-up part of each measured request.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the peer closes or an error occurs, without looking at Content-Length. The server
  // therefore has to close after its answer, which is why post asks for Connection: close; on a
  // connection kept open this would go on waiting.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Compares only the beginning of the answer, so callers pass the protocol version and status
  // code and the body goes unchecked.
  return answer.starts_with(status);
}

// Content-Length counts the bytes of the body. extra is inserted between the other headers as it
// stands, so it must consist of complete header lines, each ending in CRLF.
std::string post(std::uint16_t port, const std::string& body, const std::string& extra = {}) {
  return "POST /v2/email HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Latencies are in microseconds and cover the exchange alone, while rate is requests per second
// over the whole loop, including the time spent building requests.
struct Figures {
  double rate = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

// Sends the requests one after another, never in parallel. between, when given, runs before each
// request is built. count must be at least 1, because the percentiles index into the samples.
template <class MakeRequest>
Figures measure(int count, std::uint16_t port, MakeRequest make, const std::function<void()>& between = {}) {
  std::vector<double> latencies;
  latencies.reserve(count);
  Figures figures;
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (between) between();
    const std::string request = make();
    // The clock starts after the request has been built, so random ids and proofs do not enter the
    // latency.
    const auto begin = Clock::now();
    // A failed request still adds its latency and counts towards the rate, so the figures mean
    // something only when failures is 0. main turns any failure into a failing exit status.
    if (!exchange(port, request, "HTTP/1.1 200")) ++figures.failures;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  figures.rate = count / std::chrono::duration<double>(Clock::now() - started).count();
  std::ranges::sort(latencies);
  figures.p50_us = latencies[latencies.size() / 2];
  // With 2,000 samples this is index 1,980, and the median above is index 1,000.
  figures.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return figures;
}

// The least a server doing the same check can do.
class BareServer {
 public:
  // Port 0 lets the system choose a free port, which is then read back from the acceptor. The
  // thread starts last, in the body, when every member it uses has been initialized. The acceptor
  // is already listening by then, so clients may connect before serve reaches accept.
  explicit BareServer(std::string secret, std::string text)
      : secret_(std::move(secret)), text_(std::move(text)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    // The flag has to be set before the wake-up connection. serve is normally blocked in accept;
    // the connection releases it, and it then sees the flag and leaves the loop. In the other
    // order it could go back to waiting, and join would never return.
    stopping_ = true;
    exchange(port_, "x", "");
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time with blocking calls. A failed accept or an unreadable request
  // drops that connection and moves on to the next.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      bool proven = false;
      auto envelope = json_input::parse(request.body());
      if (envelope && envelope->is_object() && envelope->contains("proof")) {
        unsigned char expected[32];
        unsigned int length = 0;
        // Computed afresh for every request, although the text never changes, so that the cost of
        // the HMAC is part of the floor.
        HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
             reinterpret_cast<const unsigned char*>(text_.data()), text_.size(), expected, &length);
        // A 32-byte digest is 44 characters in base64. EVP_DecodeBlock turns these into 33 bytes
        // because it writes the padding as a zero byte, so the buffer has one byte more than the
        // 32 compared.
        unsigned char decoded[33];
        const std::string proof = (*envelope)["proof"].get<std::string>();
        EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(proof.data()), static_cast<int>(proof.size()));
        proven = CRYPTO_memcmp(decoded, expected, 32) == 0;
      }
      // 11 is Beast's notation for HTTP/1.1, which measure expects at the start of the answer. A
      // proof that does not match gets 400 and so counts as a failure there.
      http::response<http::string_body> response{proven ? http::status::ok : http::status::bad_request, 11};
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"revoked":true})";
      // The connection ends after one answer; exchange depends on that to know the answer is
      // complete.
      response.keep_alive(false);
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  std::string secret_;
  std::string text_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on one thread while serve reads it on another.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A bare rate of 0 prints a ratio of 0 instead of dividing by it.
void report(const char* name, const Figures& f, double bare_rate) {
  std::printf("%-10s %9.0f req/s  p50 %7.1f us  p99 %7.1f us  %.3f of bare%s\n", name, f.rate, f.p50_us, f.p99_us,
              bare_rate > 0 ? f.rate / bare_rate : 0.0, f.failures ? "  (FAILURES)" : "");
}

}  // namespace

// Returns 1 when setting up fails or any measured request fails, 2 when all requests succeeded but
// a target was missed, and 0 otherwise.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  test::TempDir home;
  auto database = Database::initialize(home.path());
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  // Declared before the bridge, which receives a pointer to it, so it is destroyed after the
  // bridge.
  runtime::Runtime runtime;
  auto backend = std::make_shared<test::MemorySecretBackend>();
  // Each request lands in a window of its own, so the rate limit never answers for the bridge.
  std::atomic<std::int64_t> shift{0};
  email_bridge::Bridge::Options options;
  options.vault = std::make_shared<email_bridge::ProtectedVault>(backend);
  options.runtime = &runtime;
  // Any free port will do; the real number is asked for once the bridge has started.
  options.port = 0;
  // Real steady time plus an offset, so the policy clock can jump ahead without any waiting. The
  // latencies use Clock directly and are not affected by the offset.
  options.clock = [&shift] { return Clock::now() + std::chrono::seconds(shift.load()); };
  auto bridge = email_bridge::initialize(*database, std::move(options));
  {
    auto connection = database->connect();
    for (int i = 0; i < 10; ++i) {
      (void)connection->execute("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, "
                                "is_verified, verification_recipient) VALUES ('Account " + std::to_string(i) +
                                "', 'h', 25, 'none', 'u', 'a" + std::to_string(i) + "@example.com', 1, 'm@example.com')");
    }
  }
  if (auto started = bridge->start(); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  auto listed = bridge->accounts();
  std::vector<std::string> ids;
  for (const auto& account : *listed) ids.push_back(account.id);
  (void)bridge->select(ids);
  const std::uint16_t port = bridge->bound_port();
  const std::string instance = *bridge->instance();
  const std::string secret = bridge->bootstrap()->secret;
  // One client id serves the whole run. With a new id per request, the measured connects would not
  // come from the client whose grant already exists.
  const std::string client = uuid::v4();

  // The proof covers the request id, so it has to be computed anew for each id. The id is a
  // parameter because the bare server needs a request whose id is known in advance.
  auto connect_for = [&](const std::string& request_id) {
    return nlohmann::json{{"version", 2},
                          {"requestId", request_id},
                          {"clientInstanceId", client},
                          {"action", "connect"},
                          {"targetInstanceId", instance},
                          {"proof", email_bridge::proof(secret, "client", request_id, client, instance)}}
        .dump();
  };
  auto connect_body = [&] { return connect_for(uuid::v4()); };
  // Runs before each bridge request, outside its latency. A pass of 2,000 requests moves the
  // policy clock by 122,000 seconds, about 34 hours.
  auto step = [&] { shift += 61; };
  // The first "connect" makes the grant; the measured ones find it.
  std::string bearer;
  {
    // Calls the bridge directly, without HTTP, to obtain the grant id and token. Joined by a colon
    // they form the bearer value sent with every accounts request.
    auto answer = bridge->handle(*email_bridge::decode_envelope(connect_body()), std::nullopt);
    bearer = (*answer)["grantId"].get<std::string>() + ":" + (*answer)["token"].get<std::string>();
  }
  step();

  // The bare server checks against one fixed text, so this id goes into both that text and the
  // request below. If the two differed, every bare answer would be 400 and the run would end with
  // status 1.
  const std::string request_id = uuid::v4();
  const std::string bare_text =
      std::string(email_bridge::kProofLabel) + "client/" + request_id + "/" + client + "/" + instance;
  BareServer bare(secret, bare_text);
  const std::string bare_request = post(bare.port(), connect_for(request_id));

  // A twentieth of the measured count, 100 for the default 2,000, and never less than the one
  // sample measure needs. The warm-up figures are thrown away.
  const int warm = std::max(1, count / 20);
  measure(warm, bare.port(), [&] { return bare_request; });
  measure(warm, port, [&] { return post(port, connect_body()); }, step);
  // The bare request is built once and only copied per call, whereas the bridge passes build a new
  // body each time. That work counts in their rates but not in their latencies.
  auto bare_figures = measure(count, bare.port(), [&] { return bare_request; });
  auto connect_figures = measure(count, port, [&] { return post(port, connect_body()); }, step);
  // Accounts requests carry no proof; the bearer header identifies the grant instead. Each still
  // has a new request id.
  auto accounts_figures = measure(
      count, port,
      [&] {
        return post(port,
                    nlohmann::json{{"version", 2},
                                   {"requestId", uuid::v4()},
                                   {"clientInstanceId", client},
                                   {"action", "accounts"},
                                   {"targetInstanceId", instance}}
                        .dump(),
                    "Authorization: Bearer " + bearer + "\r\n");
      },
      step);

  std::printf("email bridge, %d sequential requests each, one new loopback connection per request\n", count);
  report("bare", bare_figures, bare_figures.rate);
  report("connect", connect_figures, bare_figures.rate);
  report("accounts", accounts_figures, bare_figures.rate);
  bool met = true;
  for (const auto& [path, figures] : {std::pair{"email bridge connect", &connect_figures},
                                      std::pair{"email bridge accounts", &accounts_figures}}) {
    const double ratio = bare_figures.rate > 0 ? figures->rate / bare_figures.rate : 0.0;
    // &= evaluates its right-hand side every time, so the second row is printed even after the
    // first has missed. At 10,000 bare requests per second each action needs 500.
    met &= bench::row(path, std::to_string(std::lround(figures->rate)) + " req/s",
                      std::to_string(std::lround(bare_figures.rate)) + " req/s bare", ratio, "at least 0.05x",
                      ratio >= 0.05);
  }
  (void)bridge->disable();
  // Checked before the targets because a refused request may return quickly and flatter the rate.
  if (connect_figures.failures + accounts_figures.failures + bare_figures.failures != 0) return 1;
  return met ? 0 : 2;
}
