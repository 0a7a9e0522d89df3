#pragma once
// What every outgoing request of the AI and analytics integrations shares: where each service
// lives, the HTTP client (libcurl, one easy handle per request, certificates verified, no
// redirects, so no key header ever travels to another host) and the reader of every answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmarsh::integrations {

using Json = nlohmann::ordered_json;

// A service's base URL (scheme and authority, no path). An override that is not a loopback
// http(s) URL leaves `refusal` set: every request to it fails unsent, with no fallback.
struct Endpoint {
  std::string base;
  std::string refusal;
  bool loopback = false;  // an accepted override: http allowed, never through a proxy
};

struct Endpoints {
  Endpoint openai;
  Endpoint claude;
  Endpoint gemini;
  Endpoint google_oauth;
  Endpoint google_analytics;
};

// The defaults, each replaced by its QUILLMARSH_…_URL variable when one is set.
Endpoints endpoints_from_environment(const std::function<const char*(const char*)>& getenv);
// `value` as an override of the variable `variable`: accepted only for http or https on
// 127.0.0.0/8, ::1 or localhost, with at most a port and no path, query, fragment or user.
Endpoint override_endpoint(std::string_view variable, std::string_view value);

struct Overrides {
  Endpoints endpoints;
  std::chrono::milliseconds timeout{std::chrono::seconds(90)};
  std::string ca_file;  // extra trust anchors; only tests set it
};

// Read from the environment once, at first use.
Overrides process_overrides();
// Lets tests point the integrations at their own peers and shorten the time limit.
void replace_overrides_for_tests(Overrides overrides);

inline constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;

struct HttpRequest {
  Endpoint endpoint;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool too_large = false;  // the body passed kAnswerLimit and was cut off
};

// One HTTP client per operation. Transfers run on the calling thread (the blocking pool) through
// one curl multi handle, so several requests of one operation travel together.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One POST. The error is the cause alone, for the caller's "Unable to reach …: " sentence.
  Result<HttpResponse> post(const HttpRequest& request);
  // All at once. `done` is told of each as it ends, in the order they end; when it answers false
  // the transfers still running are abandoned with their connections.
  void post_all(const std::vector<HttpRequest>& requests,
                const std::function<bool(std::size_t, Result<HttpResponse>)>& done);
  // Where the services are, as read when the client was made.
  const Endpoints& endpoints() const;
  // Once `stop` turns true the transfers still running are abandoned; each fails with
  // "the request was stopped".
  void stop_when(std::shared_ptr<const std::atomic<bool>> stop);

 private:
  friend Result<Client> client();
  struct Inner;
  explicit Client(Inner* inner);
  Inner* inner_;
};

// "Unable to prepare the integration client: " + cause when libcurl cannot start.
Result<Client> client();

// The standard reason phrase of a status, from our own table ("Too Many Requests"); empty when
// the code has none.
std::string_view reason_phrase(long status);

// The answer as JSON, or label + " returned an unreadable response: " + cause, or label +
// " request failed (" + status + "): " + the provider's message. An error status whose body is
// unreadable (a gateway's HTML page) keeps its status, so callers can still tell a 503 from a 400.
Result<Json> response_json(HttpResponse response, std::string_view label);

// The member at a JSON pointer ("/choices/0/message/content"), or null when absent.
const Json* find_pointer(const Json& value, std::string_view pointer);

}  // namespace quillmarsh::integrations
