#include "commands/accounts/external_links.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

namespace quillmarsh::commands {
namespace {

constexpr const char* kNotParsed = "Enter a valid external URL.";
constexpr const char* kRefused = "Only a valid HTTP or HTTPS external URL can be opened.";

bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// A backslash is refused too: browsers read it as "/", other parsers do not, so a checked
// address could name another host than the one the browser opens.
bool unsafe_characters(const std::string& text) {
  return text::has_space_or_control(text) || text.find('\\') != std::string::npos;
}

}  // namespace

Status check_external_url(const std::string& trimmed) {
  auto parsed = url::parse(trimmed);
  if (!parsed) {
    // The parser wants "scheme://"; an address of another scheme ("mailto:") is refused as such,
    // and so is a web address that fails only for a space, a control character or a backslash.
    auto scheme = url::scheme_prefix(trimmed);
    if (scheme && (!web_scheme(*scheme) || unsafe_characters(trimmed))) return fail(kRefused);
    return fail(kNotParsed);
  }
  if (!web_scheme(parsed->scheme) || parsed->host.empty() || (parsed->user && !parsed->user->empty()) ||
      parsed->password || unsafe_characters(trimmed)) {
    return fail(kRefused);
  }
  return {};
}

Status open_external_url(const runtime::App& app, const std::string& url) {
  const std::string trimmed = text::trim(url);
  if (auto allowed = check_external_url(trimmed); !allowed) return allowed;
  return app.open_external_url(trimmed);
}

}  // namespace quillmarsh::commands
