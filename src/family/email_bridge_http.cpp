/*
 * Serves HTTP on the loopback address: takes in connections, checks each request's head and size,
 * hands the decoded envelope to the bridge and writes back its JSON answer. HttpServer::bind opens
 * the listener and must succeed before run starts the accept loop, which spawns one serving
 * coroutine per admitted socket on a strand of that socket's own. A request passes through the
 * permit, the head checks, the length check, the body read and the envelope decoder in that order,
 * and a refusal by one of the first four closes the connection. The coroutines share the server
 * state, whose stopping flag and mutex-guarded connection list let stop() reach them from another
 * thread.
 */
#include "family/email_bridge_http.hpp"

#include <fcntl.h>

#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "family/email_bridge.hpp"

namespace quillmarsh::email_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using runtime::Task;

namespace {

// How long a refused connection is read and discarded after its answer, so the client reads the
// answer rather than a reset.
constexpr auto kDrainLimit = 500ms;
// One MiB, that is 256 full reads of the 4096-byte scrap buffer. The time limit above or this
// count ends the discarding, whichever comes first.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kHeadLimit = 8192;

// Accepts tab and bytes 32 to 126. The loop variable is unsigned so that bytes from 128 up compare
// as large numbers and are refused instead of turning negative. An empty value passes, so callers
// that need text test for emptiness themselves.
bool visible(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Reads the flags first and adds one bit, so others already set on the descriptor survive. Without
// the bit, a program started by this process would inherit the socket and could keep the port or
// connection open.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

RequestHead head_of(const http::request_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  RequestHead head;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  // Fields in the order sent: the first occurrence of a name counts.
  for (const auto& field : message) {
    const auto name = field.name_string();
    std::optional<std::string>* slot = nullptr;
    if (beast::iequals(name, "Host")) slot = &head.host;
    else if (beast::iequals(name, "Origin")) slot = &head.origin;
    else if (beast::iequals(name, "Sec-Fetch-Site")) slot = &head.sec_fetch_site;
    else if (beast::iequals(name, "Content-Type")) slot = &head.content_type;
    else if (beast::iequals(name, "Authorization")) slot = &head.authorization;
    if (slot != nullptr && !*slot) *slot = std::string(field.value());
  }
  return head;
}

}  // namespace

// Host must equal the bound address and port exactly, so "localhost" with the right port is
// refused. Browsers attach Origin or Sec-Fetch-Site to such requests, hence their mere presence
// refuses, whatever the value. Content-Type is compared whole: "application/json; charset=utf-8"
// does not pass.
bool headers_valid(const RequestHead& head, std::string_view expected_host) {
  if (head.method != "POST" || head.target != "/v2/email") return false;
  if (!head.host || head.host->empty() || !visible(*head.host) || *head.host != expected_host) return false;
  if (head.origin || head.sec_fetch_site) return false;
  if (!head.content_type || head.content_type->empty() || !visible(*head.content_type) ||
      *head.content_type != "application/json") {
    return false;
  }
  return true;
}

// The scheme is matched with its case and one space, seven characters in all: "Bearer abc" gives
// "abc", "bearer abc" gives nothing. A missing token is no refusal here, because some actions are
// answered without one.
std::optional<std::string> bearer_of(const RequestHead& head) {
  if (!head.authorization || !visible(*head.authorization)) return std::nullopt;
  if (!head.authorization->starts_with("Bearer ")) return std::nullopt;
  return head.authorization->substr(7);
}

std::string failure_body(std::string_view code) { return nlohmann::json{{"error", std::string(code)}}.dump(); }

std::optional<ParsedRequest> parse_request(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  // Beast compares a declared length with this limit while finishing the head. A real cap here
  // would fail the head itself, and the caller would get nothing instead of a head without a body.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    const std::size_t taken = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || taken == 0) return std::nullopt;
    used += taken;
  }
  ParsedRequest request{head_of(parser), std::nullopt};
  // A declared length of 8192 goes on to the body, 8193 returns the head alone. A chunked body
  // declares no length and is left to the parser's own cap below.
  if (auto declared = parser.content_length(); declared && *declared > kBodyLimit) return request;
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  while (!parser.is_done()) {
    const std::size_t taken = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || taken == 0) return request;
    used += taken;
  }
  request.body = std::move(parser.get().body());
  return request;
}

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  // Touched on the connection's strand only.
  bool waiting_for_head = true;
  bool timed_out = false;
  std::uint64_t generation = 0;

  // Cancels the pending read or write when `limit` passes first.
  void arm(std::chrono::steady_clock::duration limit, const std::shared_ptr<Connection>& self) {
    timed_out = false;
    // Each arming takes a new number. A timer that has already expired can have its handler queued
    // with a success code when it is cancelled or set again; the number tells that stale handler
    // apart, so it cannot cancel a later read or write.
    const auto armed = ++generation;
    timer.expires_after(limit);
    timer.async_wait([self, armed](const error_code& ec) {
      if (ec || self->generation != armed) return;
      // Stays set after disarm(), until the next arm(), so the code after the await can still tell
      // a timeout from another failure.
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }
};

// Releases the permit once the answer is ready, on every path.
struct Permit {
  std::counting_semaphore<kPermits>* semaphore = nullptr;
  void release() {
    if (semaphore != nullptr) semaphore->release();
    // Clearing the pointer makes a second call do nothing, so an early release followed by the
    // destructor gives the permit back once.
    semaphore = nullptr;
  }
  ~Permit() { release(); }
};

}  // namespace

// Coroutines hold this by shared_ptr, so it can outlive the HttpServer; the runtime is a plain
// pointer and must outlive both. The acceptor is used on the strand once the loop runs. The mutex
// guards the connection list, whose weak pointers let a finished connection free its place.
struct HttpServer::State {
  explicit State(runtime::Runtime& r) : runtime(&r), strand(asio::make_strand(r.executor())), acceptor(strand) {}
  runtime::Runtime* runtime;
  asio::strand<runtime::Runtime::Executor> strand;
  tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::string host;  // the Host value a request must carry: the address and the bound port
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
};

namespace {

using ServerState = HttpServer::State;

// Returns whether the whole answer was written in time. prepare_payload() derives Content-Length
// from the body and so has to follow its assignment. The connection is taken by reference, which
// holds because the awaiting caller keeps its own pointer.
Task<bool> write_answer(const std::shared_ptr<Connection>& connection, http::status status, std::string body,
                        bool keep_alive) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  error_code ec;
  connection->arm(kReadLimit, connection);
  co_await http::async_write(connection->socket, response, asio::redirect_error(asio::use_awaitable, ec));
  connection->disarm();
  co_return !ec;
}

// The answer first, then what the client still sends is read briefly and dropped before closing.
Task<void> refuse_and_close(std::shared_ptr<Connection> connection, std::string_view code) {
  if (co_await write_answer(connection, http::status::bad_request, failure_body(code), false)) {
    error_code ec;
    connection->socket.shutdown(tcp::socket::shutdown_send, ec);
    // Armed once for the whole loop, not per read, so a client that sends a byte at a time cannot
    // stretch the wait.
    connection->arm(kDrainLimit, connection);
    char scrap[4096];
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
      const std::size_t n = co_await connection->socket.async_read_some(
          asio::buffer(scrap), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    connection->disarm();
  }
  error_code ignored;
  connection->socket.close(ignored);
}

using Outcome = Result<nlohmann::json>;

// Runs on the connection's strand from first read to close. The buffer lives outside the loop
// because a read may take in the start of the next request, while a parser serves a single message
// and is made anew each round.
Task<void> serve_connection(std::shared_ptr<ServerState> server, std::shared_ptr<Bridge> bridge,
                            std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  for (;;) {
    if (server->stopping) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    // The declared length is judged after the head checks, in their order.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    connection->waiting_for_head = true;
    connection->arm(kReadLimit, connection);
    co_await http::async_read_header(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    connection->disarm();
    connection->waiting_for_head = false;
    if (ec) {
      // A stalled or closed head is dropped; anything the parser refuses is answered.
      const bool answerable = ec.category() == http::make_error_code(http::error::bad_version).category() &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (answerable && !connection->timed_out && !server->stopping) {
        co_await refuse_and_close(connection, code::authorization);
      }
      break;
    }

    Permit permit;
    if (!bridge->permits().try_acquire()) {
      co_await refuse_and_close(connection, code::busy);
      break;
    }
    permit.semaphore = &bridge->permits();

    const RequestHead head = head_of(parser);
    if (!headers_valid(head, server->host)) {
      permit.release();
      co_await refuse_and_close(connection, code::authorization);
      break;
    }
    std::optional<std::string> bearer = bearer_of(head);
    if (auto declared = parser.content_length(); declared && *declared > kBodyLimit) {
      permit.release();
      co_await refuse_and_close(connection, code::limit);
      break;
    }
    parser.body_limit(kBodyLimit);  // a chunked body is capped as it arrives
    connection->arm(kReadLimit, connection);
    // A timeout, a malformed chunk and a body over the cap all end here with the same code.
    // Cancelling ends the read but leaves the socket open, so the refusal can still be written.
    co_await http::async_read(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    connection->disarm();
    if (ec) {
      permit.release();
      co_await refuse_and_close(connection, code::limit);
      break;
    }

    const bool keep_alive = parser.get().keep_alive();
    Outcome outcome = nlohmann::json();
    if (auto envelope = decode_envelope(parser.get().body()); !envelope) {
      outcome = fail(std::move(envelope).error());
    } else {
      // The bridge call may block on the database or keyring, so it is handed to the runtime's
      // blocking call instead of occupying the strand. The lambda owns the bridge pointer,
      // envelope and token, and turns an exception into an ordinary failure.
      auto work = [bridge, envelope = std::move(*envelope), bearer = std::move(bearer)]() mutable -> Outcome {
        try {
          return bridge->handle(std::move(envelope), std::move(bearer));
        } catch (...) {
          return failure(code::unavailable);
        }
      };
      outcome = co_await bridge->runtime().blocking(std::move(work));
    }
    http::status status = http::status::ok;
    std::string body;
    if (outcome) {
      body = outcome->dump();
      // An answer of 262,144 bytes is sent; one byte more replaces the outcome, and the next block
      // then rewrites both status and body.
      if (body.size() > kAnswerLimit) outcome = failure(code::limit);
    }
    if (!outcome) {
      status = http::status::bad_request;
      body = failure_body(outcome.error());
    }
    // Given back before the write, so a client slow to read its answer does not keep others from
    // being served.
    permit.release();
    const bool again = keep_alive && !server->stopping;
    if (!co_await write_answer(connection, status, std::move(body), again) || !again) break;
  }
  error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

// Errors that concern a single connection or a passing shortage. Anything else ends the accept
// loop and clears the running flag.
bool transient(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset;
}

// Over the connection limit: one busy answer if the socket takes it at once, then closed unread.
void refuse_at_accept(tcp::socket& socket) {
  static const std::string answer = [] {
    const std::string body = failure_body(code::busy);
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  error_code ec;
  // Runs inside the accept loop, so a blocking write would hold up every later connection. Errors
  // are ignored because the socket is closed in any case.
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(answer), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

Task<void> accept_loop(std::shared_ptr<ServerState> server, std::shared_ptr<Bridge> bridge,
                       std::shared_ptr<std::atomic<bool>> running) {
  for (;;) {
    tcp::socket socket(asio::make_strand(server->runtime->executor()));
    error_code ec;
    co_await server->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Tested before the error: stop() closes the acceptor, which fails this accept, and that must
    // not be reported as a fault or clear the running flag.
    if (server->stopping) break;
    if (ec) {
      if (transient(ec)) {
        // With descriptors exhausted the accept would fail again at once; the pause keeps the loop
        // from spinning until some are freed.
        co_await runtime::sleep_for(50ms);
        continue;
      }
      std::cerr << code::unavailable << std::endl;
      running->store(false);
      break;
    }
    close_on_exec(socket.native_handle());
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(server->mutex);
      // Finished connections are dropped before counting, under the same lock as the insertion.
      // With 16 still alive the socket is not moved from, so it can be refused below.
      std::erase_if(server->connections, [](const auto& held) { return held.expired(); });
      if (server->connections.size() < kConnectionLimit) {
        connection = std::make_shared<Connection>(std::move(socket));
        server->connections.push_back(connection);
      }
    }
    if (!connection) {
      refuse_at_accept(socket);
      continue;
    }
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serve_connection(server, bridge, connection), asio::detached);
  }
  error_code ignored;
  server->acceptor.close(ignored);
}

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::bind(runtime::Runtime& runtime, std::uint16_t port) {
  // The constructor is private, which rules out make_shared. The state is set at once because the
  // destructor calls stop(), which dereferences it on the error returns too.
  std::shared_ptr<HttpServer> server(new HttpServer());
  server->state_ = std::make_shared<State>(runtime);
  auto& acceptor = server->state_->acceptor;
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return failure(code::unavailable);
  close_on_exec(acceptor.native_handle());
  // A restart binds again despite connections in TIME_WAIT. Never SO_REUSEPORT: another process
  // could then share the port and answer in the bridge's name.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    return failure(code::port);
  }
  acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close(ec);
    return failure(code::unavailable);
  }
  server->port_ = acceptor.local_endpoint(ec).port();
  if (ec) {
    acceptor.close(ec);
    return failure(code::unavailable);
  }
  server->state_->host = "127.0.0.1:" + std::to_string(server->port_);
  return server;
}

HttpServer::~HttpServer() { stop(); }

// The loop gets the state, not the HttpServer, so a running loop does not keep the server object
// alive and dropping the last pointer to it stops the service.
void HttpServer::run(std::shared_ptr<Bridge> bridge, std::shared_ptr<std::atomic<bool>> running) {
  asio::co_spawn(state_->strand, accept_loop(state_, std::move(bridge), std::move(running)), asio::detached);
}

// The first call does the work; later ones return at once without waiting. The flag is set before
// anything is posted, so a connection that misses the cancellation below sees it before reading
// another head.
void HttpServer::stop() {
  if (state_->stopping.exchange(true)) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(state_->strand, [state = state_, closed] {
    error_code ignored;
    state->acceptor.close(ignored);
    closed->set_value();
  });
  // Strong pointers are gathered under the lock and used after it, so a connection cannot vanish
  // before its handler is posted.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& held : state_->connections) {
      if (auto connection = held.lock()) open.push_back(std::move(connection));
    }
    state_->connections.clear();
  }
  // Connections between requests end now; a request being served is answered first.
  for (auto& connection : open) {
    asio::post(connection->socket.get_executor(), [connection] {
      if (!connection->waiting_for_head) return;
      error_code ignored;
      connection->socket.cancel(ignored);
    });
  }
  // The port is free once this returns, unless the runtime no longer runs.
  done.wait_for(2s);
}

}  // namespace quillmarsh::email_bridge
