/*
 * Sends POST requests through libcurl and turns what comes back into JSON or an error sentence.
 * Endpoints and limits come from a process-wide settings object guarded by a mutex; each client
 * copies it when made, so a later replacement doesn't reach clients already in use. A request
 * becomes a Transfer, joins the client's multi handle, and ends in exactly one of three ways:
 * refused before sending, finished by libcurl, or abandoned. The callback hears of these until it
 * answers false. An HTTP error status still counts as a finished transfer here; only the JSON
 * reader turns it into a failure.
 */
#include "integrations/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json_input.hpp"

namespace quillmarsh::integrations {
namespace {

// Ties a variable and its default URL to the field they fill; the member pointer lets one loop set
// every field.
struct EndpointDefault {
  const char* variable;
  const char* url;
  Endpoint Endpoints::*member;
};

constexpr EndpointDefault kDefaults[] = {
    {"QUILLMARSH_OPENAI_URL", "https://api.openai.com", &Endpoints::openai},
    {"QUILLMARSH_CLAUDE_URL", "https://api.anthropic.com", &Endpoints::claude},
    {"QUILLMARSH_GEMINI_URL", "https://generativelanguage.googleapis.com", &Endpoints::gemini},
    {"QUILLMARSH_GOOGLE_OAUTH_URL", "https://oauth2.googleapis.com", &Endpoints::google_oauth},
    {"QUILLMARSH_GOOGLE_ANALYTICS_URL", "https://analyticsdata.googleapis.com", &Endpoints::google_analytics},
};

bool loopback_host(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Gives nothing when the URL lacks the part. With flags 0 libcurl reports a port only if the URL
// spells one out. The text belongs to libcurl, so it is copied before the holder frees it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, TextDeleter> held(raw);
  return std::string(raw);
}

// Global initialisation must happen before other libcurl calls and only once, even when several
// threads make their first client together.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex overrides_mutex;
std::optional<Overrides> overrides;

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool header_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// libcurl keeps raw pointers to this object, its error buffer and its header list, so it must stay
// at one address until the easy handle is gone. That is why the handle is cleaned up before the
// list is freed.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<std::string> refused;  // set when nothing may be sent

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR;
// the flag tells that case from other write errors. A body of exactly 16 MiB (16777216 bytes)
// passes, one byte more does not.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > kAnswerLimit) {
    transfer->too_large = true;
    return 0;  // ends the transfer: the rest is never held in memory
  }
  transfer->body.append(data, n);
  return n;
}

// Prepares one request. The request's strings must outlive the transfer (the body is not copied).
std::unique_ptr<Transfer> prepare(const HttpRequest& request, const Overrides& settings) {
  auto transfer = std::make_unique<Transfer>();
  // The refusals up to the creation of the easy handle leave it null, and such a transfer must
  // never be added to the multi handle.
  if (!request.endpoint.refusal.empty()) {
    transfer->refused = request.endpoint.refusal;
    return transfer;
  }
  for (const auto& [name, value] : request.headers) {
    // A key with a line break would smuggle headers of its own; the value itself is never shown.
    if (!header_safe(name) || !header_safe(value)) {
      transfer->refused = "the " + name + " header holds a line break";
      return transfer;
    }
  }
  transfer->easy = curl_easy_init();
  if (!transfer->easy) {
    transfer->refused = "out of memory";
    return transfer;
  }
  for (const auto& [name, value] : request.headers) {
    // libcurl copies the string into the list, so the temporary may go away at once.
    transfer->headers = curl_slist_append(transfer->headers, (name + ": " + value).c_str());
  }
  // An entry with no value removes the header. Otherwise libcurl may announce a larger body with
  // "Expect: 100-continue" and wait for the server before sending it.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  const std::string url = request.endpoint.base + request.path;
  CURL* c = transfer->easy;
  // The chain stops at the first option that fails, and the transfer is then refused rather than
  // sent half configured. The URL is copied by libcurl, so the local string may end here. The
  // explicit body size lets a body contain NUL bytes. CURLOPT_PRIVATE stores the Transfer so that
  // a finished handle can be traced back to it, and NOPROXY "*" overrides any proxy set in the
  // environment.
  const bool ok =
      curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.endpoint.loopback ? "http,https" : "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transfer->error) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK &&
      (!request.endpoint.loopback || curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK) &&
      (settings.ca_file.empty() || curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK);
  if (!ok) transfer->refused = "the HTTP library refused the request's options";
  return transfer;
}

// A transfer cut off by the size limit still counts as an answer, so its status survives: a 200
// with a 20 MiB body gives status 200 and too_large. For other failures the error buffer is
// preferred, being more detailed; it can be empty, and then the code's general text is used.
Result<HttpResponse> outcome(Transfer& transfer, CURLcode code) {
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.too_large)) {
    return fail(transfer.error[0] ? std::string(transfer.error) : std::string(curl_easy_strerror(code)));
  }
  HttpResponse response;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.too_large = transfer.too_large;
  return response;
}

}  // namespace

Endpoint override_endpoint(std::string_view variable, std::string_view value) {
  // Built first so that every failed check below can return the same refusal.
  Endpoint refused;
  refused.refusal = std::string(variable) + " is not a loopback http or https address";
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(value).c_str(), 0) != CURLUE_OK) return refused;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  const auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || !loopback_host(*host)) return refused;
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
      (path && *path != "/" && !path->empty())) {
    return refused;
  }
  Endpoint accepted;
  accepted.base = *scheme + "://" + *host;
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) accepted.base += ":" + *port;
  accepted.loopback = true;
  return accepted;
}

Endpoints endpoints_from_environment(const std::function<const char*(const char*)>& getenv) {
  Endpoints endpoints;
  for (const auto& known : kDefaults) {
    const char* value = getenv(known.variable);
    endpoints.*known.member = value ? override_endpoint(known.variable, value) : Endpoint{known.url, {}, false};
  }
  return endpoints;
}

Overrides process_overrides() {
  // The lock covers both the first fill and the copy, so no caller sees half-filled settings.
  std::lock_guard lock(overrides_mutex);
  if (!overrides) {
    overrides.emplace();
    overrides->endpoints = endpoints_from_environment([](const char* name) { return std::getenv(name); });
  }
  return *overrides;
}

void replace_overrides_for_tests(Overrides replacement) {
  std::lock_guard lock(overrides_mutex);
  // If this runs before the first read, the environment is never consulted.
  overrides = std::move(replacement);
}

struct Client::Inner {
  CURLM* multi = nullptr;
  Overrides settings;
  std::shared_ptr<const std::atomic<bool>> stop;
  ~Inner() {
    if (multi) curl_multi_cleanup(multi);
  }
};

Client::Client(Inner* inner) : inner_(inner) {}
// The moved-from client holds null: it may be destroyed or assigned to, but its other methods
// would dereference null.
Client::Client(Client&& other) noexcept : inner_(other.inner_) { other.inner_ = nullptr; }
Client& Client::operator=(Client&& other) noexcept {
  // After the swap the other client owns the old state and frees it when destroyed.
  std::swap(inner_, other.inner_);
  return *this;
}
Client::~Client() { delete inner_; }
const Endpoints& Client::endpoints() const { return inner_->settings.endpoints; }

Result<Client> client() {
  ensure_curl();
  // Held by a unique_ptr until the end, so an early return frees it; release() then hands
  // ownership to the Client.
  auto inner = std::make_unique<Client::Inner>();
  inner->multi = curl_multi_init();
  if (!inner->multi) return fail("Unable to prepare the integration client: libcurl could not start a transfer set");
  inner->settings = process_overrides();
  return Client(inner.release());
}

void Client::stop_when(std::shared_ptr<const std::atomic<bool>> stop) { inner_->stop = std::move(stop); }

Result<HttpResponse> Client::post(const HttpRequest& request) {
  std::optional<Result<HttpResponse>> answer;
  // The callback runs on this thread before post_all returns, and a single request is always
  // reported once, so the answer is set when it is read below. The copy of the request in the list
  // lives through the whole call, as its body must.
  post_all({request}, [&](std::size_t, Result<HttpResponse> result) {
    answer = std::move(result);
    return true;
  });
  return std::move(*answer);
}

void Client::post_all(const std::vector<HttpRequest>& requests,
                      const std::function<bool(std::size_t, Result<HttpResponse>)>& done) {
  // Index i here is index i in the requests, and is what the callback receives. Holding pointers
  // keeps each Transfer in place while the vector grows.
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (const auto& request : requests) transfers.push_back(prepare(request, inner_->settings));
  CURLM* multi = inner_->multi;
  std::vector<bool> finished(transfers.size(), false);
  std::size_t pending = 0;
  bool go_on = true;
  // Refusals are told at once: nothing of them is sent.
  for (std::size_t i = 0; i < transfers.size() && go_on; ++i) {
    Transfer& transfer = *transfers[i];
    if (!transfer.refused && curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
      transfer.refused = "the HTTP library could not start the request";
    }
    if (transfer.refused) {
      finished[i] = true;
      go_on = done(i, fail(*transfer.refused));
    } else {
      ++pending;
    }
  }
  // The flag is looked at only between rounds, so a stop doesn't interrupt a callback.
  const auto stopped = [&] { return inner_->stop && inner_->stop->load(); };
  while (pending > 0 && go_on && !stopped()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // The result is read before the handle is removed, because removal invalidates the message.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      std::size_t index = 0;
      while (transfers[index].get() != transfer) ++index;
      finished[index] = true;
      --pending;
      // Once the callback has answered false, results still queued are taken out of the set but no
      // longer reported.
      if (go_on) go_on = done(index, outcome(*transfer, code));
    }
    // Sleeps until there is network activity, at most 100 ms, which bounds how long a stop request
    // goes unnoticed here.
    if (pending > 0 && go_on) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Abandoned transfers leave the set before their handles are freed.
    if (!finished[i]) curl_multi_remove_handle(multi, transfers[i]->easy);
    // Reached with go_on still true only after a stop or a multi handle error; the leftovers are
    // then failed in request order until the callback answers false.
    if (!finished[i] && go_on) {
      go_on = done(i, fail(stopped() ? "the request was stopped" : "the HTTP library stopped the transfers"));
    }
  }
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Walks one token per round: for "/choices/0" it looks up "choices", keeps "/0", then takes
// element 0. An empty pointer gives the value itself. The result points into the given value and
// is valid only while that lives unchanged. The escapes "~0" and "~1" are not decoded.
const Json* find_pointer(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    const std::string_view token = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    if (at->is_object()) {
      auto found = at->find(std::string(token));
      if (found == at->end()) return nullptr;
      at = &*found;
    } else if (at->is_array()) {
      // Nine digits at most keep the number within an unsigned long, so std::stoul cannot throw.
      // "0" is an index, while "01" and "-" are not.
      if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string_view::npos ||
          (token.size() > 1 && token.front() == '0')) {
        return nullptr;
      }
      const std::size_t index = std::stoul(std::string(token));
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

Result<Json> response_json(HttpResponse response, std::string_view label) {
  const long status = response.status;
  const bool success = status >= 200 && status <= 299;
  std::string status_text = std::to_string(status);
  if (const auto phrase = reason_phrase(status); !phrase.empty()) status_text.append(" ").append(phrase);
  const std::string failed = std::string(label) + " request failed (" + status_text + "): ";
  const std::string rejected = "The provider rejected the request.";

  // An oversized body is cut off, so it isn't parsed but takes the same path as unreadable JSON.
  Result<Json> parsed = response.too_large ? fail("the answer is larger than 16 MiB")
                                           : json_input::parse_ordered(response.body);
  if (!parsed) {
    // An error page that is not JSON still says which status it was.
    if (!success) return fail(failed + rejected);
    return fail(std::string(label) + " returned an unreadable response: " + parsed.error());
  }
  if (success) return std::move(*parsed);
  std::string message = rejected;
  // The first pointer that exists decides, even if it holds no string: a numeric /error/message
  // gives the general sentence and /error/type is not tried.
  for (const char* pointer : {"/error/message", "/error/type", "/message"}) {
    if (const Json* found = find_pointer(*parsed, pointer)) {
      if (found->is_string()) message = found->get<std::string>();
      break;
    }
  }
  return fail(failed + message);
}

}  // namespace quillmarsh::integrations
