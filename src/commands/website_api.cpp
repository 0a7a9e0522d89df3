/*
 * Asks the update service whether a newer version exists. config parses the compiled settings
 * once, with an optional origin override from the environment, and yields the endpoint as an HTTPS
 * URL without a query. check_for_updates picks the options for that endpoint, and
 * check_for_updates_at sends the request with libcurl and hands the body to read_answer. The
 * settings are read strictly and unknown keys are refused, while unknown keys in the service's
 * answer are ignored, so the service can add fields without breaking installed copies.
 */
#include "commands/website_api.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "common/json_input.hpp"
#include "common/text.hpp"

namespace quillmarsh::website_api {
namespace {

constexpr const char* kVersion = QUILLMARSH_VERSION;
constexpr const char* kOriginVariable = "QUILLMARSH_WEBSITE_API_ORIGIN";
constexpr const char* kCaFileVariable = "QUILLMARSH_WEBSITE_API_CA_FILE";
constexpr const char* kUnavailable = "The Quillmarsh update service is unavailable.";

std::string type_name(const nlohmann::ordered_json& value) { return value.type_name(); }

// The members of `object`, which must be exactly `keys`, each a string or (for `object_key`) an object.
Status check_members(const nlohmann::ordered_json& object, std::string_view where,
                     std::initializer_list<std::string_view> keys) {
  // Checks names only; callers test the value types afterwards. Unknown keys are reported before
  // missing ones, so a misspelt key is named as it was written instead of being reported as
  // absent.
  if (!object.is_object()) return fail("invalid type: " + type_name(object) + ", expected " + std::string(where));
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return fail("unknown field `" + key + "` in " + std::string(where));
    }
  }
  for (std::string_view key : keys) {
    if (!object.contains(std::string(key))) return fail("missing field `" + std::string(key) + "` in " + std::string(where));
  }
  return {};
}

Status expect_string(const nlohmann::ordered_json& value, std::string_view field) {
  if (!value.is_string()) return fail("invalid type: " + type_name(value) + ", expected a string for " + std::string(field));
  return {};
}

// The answer of the update service; keys it does not name are ignored.
struct UpdateAnswer {
  // The defaults matter: available stays false when the service leaves it out or sends null,
  // whereas read_answer insists on ok.
  bool ok = false;
  std::optional<std::string> message;
  bool available = false;
  std::optional<std::string> latest_version, download_url, notes;
};

// An absent key and a null both give an empty optional, but a value of another type is an error:
// "notes": 5 is refused, not turned into text.
Result<std::optional<std::string>> optional_text(const nlohmann::ordered_json& answer, const char* key) {
  // contains has to come first, because reading a missing key from a const JSON object is
  // undefined.
  if (!answer.contains(key) || answer[key].is_null()) return std::optional<std::string>();
  if (!answer[key].is_string()) return fail("invalid type: " + type_name(answer[key]) + ", expected a string for " + key);
  return std::optional<std::string>(answer[key].get<std::string>());
}

Result<UpdateAnswer> read_answer(std::string_view body) {
  auto parsed = json_input::parse_ordered(body, {.refuse_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  const auto& answer = *parsed;
  if (!answer.is_object()) return fail("invalid type: " + type_name(answer) + ", expected an object");
  UpdateAnswer out;
  if (!answer.contains("ok")) return fail("missing field `ok`");
  if (!answer["ok"].is_boolean()) return fail("invalid type: " + type_name(answer["ok"]) + ", expected a boolean for ok");
  out.ok = answer["ok"].get<bool>();
  if (answer.contains("available") && !answer["available"].is_null()) {
    if (!answer["available"].is_boolean()) {
      return fail("invalid type: " + type_name(answer["available"]) + ", expected a boolean for available");
    }
    out.available = answer["available"].get<bool>();
  }
  // Pairs each JSON key with the field it fills, so the four optional texts share one set of
  // rules.
  for (auto [key, target] : {std::pair{"message", &out.message}, std::pair{"latestVersion", &out.latest_version},
                             std::pair{"downloadUrl", &out.download_url}, std::pair{"notes", &out.notes}}) {
    auto value = optional_text(answer, key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  return out;
}

// Lets unique_ptr free the libcurl handle on every return path; the next type does the same for
// the header list.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl may call this many times for one body, so it appends. It must return the full byte
// count, since any other number makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

const std::optional<std::string>& extra_ca_file() {
  // Read once and kept, so a later change of the variable has no effect in this process. An empty
  // value counts as not set.
  static const std::optional<std::string> file = []() -> std::optional<std::string> {
    const char* value = std::getenv(kCaFileVariable);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  }();
  return file;
}

}  // namespace

std::string config_error(std::string_view message) {
  return "Invalid config/website-api.json: " + std::string(message);
}

std::string WebsiteApi::update_check_url(std::string_view current_version) const {
  // The "?" can be added without looking, because resolve_endpoint refuses an endpoint that
  // already has a query.
  return update_check + "?product=" + url::form_encode("Quillmarsh") + "&current_version=" + url::form_encode(current_version);
}

bool is_loopback_host(std::string_view host) {
  std::string name(host);
  // Strips the brackets of an IPv6 host, so "[::1]" is compared as "::1". The length test keeps
  // front and back off an empty string and leaves a lone bracket alone.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return text::ascii_lower(name) == "localhost" || url::is_loopback_address(name);
}

// Checks any URL of the settings, with field naming the culprit in the message. On success the
// parsed form is returned, and callers use its text from then on.
Result<url::ParsedUrl> https_url(std::string_view text, std::string_view field) {
  const std::string f(field);
  if (text.empty() || text::has_space_or_control(text)) return fail(f + " must not be empty or contain whitespace");
  const std::string refused = f + " must use HTTPS without credentials, backslashes or a fragment";
  // Noted before parsing, because it is needed whether the parser accepts the text or not.
  const bool backslash = text.find('\\') != std::string_view::npos;
  auto parsed = url::parse(text);
  if (!parsed) {
    // A URL reader that takes "\" for "/" would have parsed it; the refusal names the backslash.
    if (backslash && url::scheme_prefix(text)) return fail(refused);
    return fail(f + " must be a valid HTTPS URL");
  }
  // The parser drops an empty fragment, so "#" is looked for in the text itself.
  if (parsed->scheme != "https" || parsed->host.empty() || (parsed->user && !parsed->user->empty()) ||
      parsed->password || parsed->fragment || text.find('#') != std::string_view::npos || backslash) {
    return fail(refused);
  }
  return parsed;
}

Result<url::ParsedUrl> resolve_endpoint(std::string_view base, std::string_view value, std::string_view field) {
  std::string candidate;
  // A value with one leading slash is a path under the base; anything else, including one that
  // starts with "//", is judged as a complete URL.
  if (value.starts_with('/') && !value.starts_with("//")) {
    // Trailing slashes are cut because the path brings its own, so a base ending in "/" joined
    // with "/check" has one slash between them, not two.
    std::string_view origin = base;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    candidate = std::string(origin) + std::string(value);
  } else {
    candidate = std::string(value);
  }
  auto parsed = https_url(candidate, field);
  if (!parsed) return parsed;
  if (parsed->query) return fail(std::string(field) + " must not include query parameters; the app adds them automatically");
  return parsed;
}

// Each problem is wrapped by config_error, so the message names the settings file. The member
// check must precede the lookups, because reading a missing key from this non-const object would
// insert it.
Result<WebsiteApi> parse_config(std::string_view text, std::optional<std::string> origin) {
  auto parsed = json_input::parse_ordered(text, {.refuse_duplicate_keys = true});
  if (!parsed) return fail(config_error(parsed.error()));
  if (auto ok = check_members(*parsed, "the configuration object", {"baseUrl", "endpoints"}); !ok) {
    return fail(config_error(ok.error()));
  }
  const auto& endpoints = (*parsed)["endpoints"];
  if (auto ok = expect_string((*parsed)["baseUrl"], "baseUrl"); !ok) return fail(config_error(ok.error()));
  if (auto ok = check_members(endpoints, "endpoints", {"updateCheck"}); !ok) return fail(config_error(ok.error()));
  if (auto ok = expect_string(endpoints["updateCheck"], "endpoints.updateCheck"); !ok) {
    return fail(config_error(ok.error()));
  }
  // The override replaces only the origin. The compiled baseUrl must still be present and be a
  // string, as that was checked above.
  const std::string base_text = origin ? *origin : (*parsed)["baseUrl"].get<std::string>();
  auto base = https_url(base_text, "baseUrl");
  if (!base) return fail(config_error(base.error()));
  // The base may be nothing more than an origin: a path other than "/" or any query is refused,
  // since the endpoint path is appended to it.
  if (base->path != "/" || base->query) return fail(config_error("baseUrl must contain only the HTTPS origin (no path or query)"));
  auto endpoint = resolve_endpoint(base->text, endpoints["updateCheck"].get<std::string>(), "endpoints.updateCheck");
  if (!endpoint) return fail(config_error(endpoint.error()));
  return WebsiteApi{endpoint->text};
}

// Both outcomes are kept: after a failure each later call returns the same error without trying
// again, and the override variable is read only once per process.
const Result<WebsiteApi>& config() {
  // A function-local static: concurrent first calls wait for the one parse.
  static const Result<WebsiteApi> outcome = []() -> Result<WebsiteApi> {
    const char* origin = std::getenv(kOriginVariable);
    // Without an override, or with an empty one, the compiled settings are used alone.
    if (!origin || !*origin) return parse_config(kCompiledConfig);
    // The override serves tests against a local service only; anything else would send the
    // request to a host the build never named.
    auto parsed = url::parse(origin);
    if (!parsed || !is_loopback_host(parsed->host)) {
      return fail(config_error(std::string(kOriginVariable) + " must name a loopback host (127.0.0.0/8, ::1 or localhost)"));
    }
    return parse_config(kCompiledConfig, std::string(origin));
  }();
  return outcome;
}

Result<models::UpdateStatus> check_for_updates_at(const WebsiteApi& api, const UpdateCheckOptions& options) {
  const std::string target = api.update_check_url(kVersion);
  // Declared before the header list so that the list is freed first, when the transfer is over.
  // libcurl keeps only a pointer to the list, which must therefore live until the request ends.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("Unable to prepare the update check: the HTTP client could not be created");
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  if (!headers) return fail("Unable to prepare the update check: the request headers could not be built");
  std::string body;
  // Zeroed so that an empty buffer can be told from a filled one below. It has to outlive the
  // transfer, because libcurl writes into it.
  char detail[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Redirects are not followed, so the request stays with the configured host. A redirect answer
  // goes through the same checks as any other and cannot succeed, its status being outside 200 to
  // 299.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  if (options.extra_ca_file) {
    // Added to the system's anchors, not in their place.
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.extra_ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  // Covers transport failures such as a timeout or a bad certificate. An HTTP error status is not
  // one of them, so its body is still read below. The detailed text is preferred, with the generic
  // text for the code as fallback.
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) {
    std::string cause = *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
    return fail("Unable to reach the Quillmarsh update service: " + cause);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Parsed before the status is judged, because a refusal may carry a message for the user. Status
  // 503 with ok false and the message "Back soon" shows that text, while an HTML error page is
  // reported as an invalid response.
  auto answer = read_answer(body);
  if (!answer) return fail("The Quillmarsh update service returned an invalid response: " + answer.error());
  // Both must agree: status 200 with ok false is a failure, and so is status 500 with ok true.
  if (status >= 200 && status <= 299 && answer->ok) {
    return models::make_update_status(kVersion, answer->available, std::move(answer->latest_version),
                                      std::move(answer->notes), std::move(answer->download_url));
  }
  // A blank message would show the user an empty error.
  if (answer->message && !text::is_blank(*answer->message)) return fail(*answer->message);
  return fail(kUnavailable);
}

Result<models::UpdateStatus> check_for_updates() {
  const auto& api = config();
  if (!api) return std::unexpected(api.error());
  UpdateCheckOptions options;
  // Looks at the host of the final endpoint, not at the override, since an endpoint may be a
  // complete URL with its own host. For any other host the extra CA file is left out, even when
  // its variable is set.
  if (auto target = url::parse(api->update_check); target && is_loopback_host(target->host)) {
    options.extra_ca_file = extra_ca_file();
  }
  return check_for_updates_at(*api, options);
}

}  // namespace quillmarsh::website_api
