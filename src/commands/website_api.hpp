#pragma once
// Where the maker's web service lives (config/website-api.json, compiled in, strictly validated
// once per process) and the update check against it. Nothing here fetches or runs an installer.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "storage/models/agreement.hpp"

namespace quillmarsh::website_api {

// The text compiled into the program.
extern const std::string_view kCompiledConfig;

struct WebsiteApi {
  std::string update_check;  // absolute HTTPS URL without credentials, query or fragment

  // The update-check URL with product=Quillmarsh and current_version=<version> appended.
  std::string update_check_url(std::string_view current_version) const;
};

// "Invalid config/website-api.json: " + message.
std::string config_error(std::string_view message);

// The URL check of one field; the refusal is the field's message without the prefix.
Result<url::ParsedUrl> https_url(std::string_view text, std::string_view field);
// A value beginning with one "/" joined to the base, anything else a full URL of its own; no query.
Result<url::ParsedUrl> resolve_endpoint(std::string_view base, std::string_view value, std::string_view field);

// Exactly {"baseUrl": text, "endpoints": {"updateCheck": text}}: unknown, missing or repeated keys
// are refused. `origin` replaces baseUrl before it is validated (the loopback override).
Result<WebsiteApi> parse_config(std::string_view text, std::optional<std::string> origin = std::nullopt);

// The compiled-in configuration, with QUILLMARSH_WEBSITE_API_ORIGIN in place of baseUrl when it
// names a loopback host (any other value fails every check), parsed once; the outcome is kept.
const Result<WebsiteApi>& config();

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

struct UpdateCheckOptions {
  std::chrono::milliseconds timeout{15000};
  std::optional<std::string> extra_ca_file;  // trust anchors added for this request
};

// The request and the answer's reading, against a given configuration.
Result<models::UpdateStatus> check_for_updates_at(const WebsiteApi& api, const UpdateCheckOptions& options);

// The command: blocking on the network for at most 15 seconds.
Result<models::UpdateStatus> check_for_updates();

}  // namespace quillmarsh::website_api
