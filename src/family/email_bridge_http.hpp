#pragma once
// The bridge's HTTP service on 127.0.0.1 (Boost.Beast over the shell's runtime). One handler for
// every method and path; only 200 and 400, no cross-origin headers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "runtime/runtime.hpp"

namespace quillmarsh::email_bridge {

class Bridge;

inline constexpr std::size_t kBodyLimit = 8192;
inline constexpr std::size_t kAnswerLimit = 262'144;
inline constexpr std::chrono::seconds kReadLimit{3};
// Connections served at once; more are closed as they are accepted, so idle callers cannot use up
// the descriptors that the database and the rest of the program need.
inline constexpr std::size_t kConnectionLimit = 16;

// The head of a request as the checks see it: values as sent, the first occurrence of a name.
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
};
bool headers_valid(const RequestHead& head, std::string_view expected_host);
// The text after "Bearer ", or nothing.
std::optional<std::string> bearer_of(const RequestHead& head);
// {"error":code}
std::string failure_body(std::string_view code);

// One request read from `bytes` as a connection's are read: the head within its limit, then a body of
// at most kBodyLimit bytes (none when it is longer or incomplete). Nothing when no head parses.
struct ParsedRequest {
  RequestHead head;
  std::optional<std::string> body;
};
std::optional<ParsedRequest> parse_request(std::string_view bytes);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds 127.0.0.1:port (SO_REUSEADDR, never SO_REUSEPORT) and listens; qlmr.port when taken.
  static Result<std::shared_ptr<HttpServer>> bind(runtime::Runtime& runtime, std::uint16_t port);
  ~HttpServer();

  // Starts accepting; the task holds the bridge until it ends and clears `running` on an error.
  void run(std::shared_ptr<Bridge> bridge, std::shared_ptr<std::atomic<bool>> running);
  // Closes the listener and connections waiting for a head; requests being served are answered.
  void stop();
  std::uint16_t port() const { return port_; }

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quillmarsh::email_bridge
