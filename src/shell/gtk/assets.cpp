/*
 * Finds embedded interface files by exact, case-sensitive path, and supplies the content type,
 * origin test and security policy that go with showing them.
 */
#include "shell/gtk/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quillmarsh::desktop {

std::optional<EmbeddedAsset> find_asset(std::string_view path) {
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "/v1.2/readme" has no
  // extension and gets the fallback type.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    // Runs from the last dot, so "/app.min.js" gives ".js". The match is case-sensitive, and
    // ".PNG" falls through to the fallback.
    auto extension = path.substr(dot);
    for (const auto& [suffix, type] : types) {
      if (extension == suffix) return type;
    }
  }
  return "application/octet-stream";
}

bool is_own_url(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  auto rest = url.substr(kOrigin.size());
  // The prefix alone would also accept a longer host name that merely begins with the origin's
  // text, so the origin must end the URL or be followed by a slash.
  return rest.empty() || rest.front() == '/';
}

// Scripts have no directive of their own and fall back to default-src, which admits the own origin
// and blocks inline script.
std::string_view content_security_policy() {
  // The command channel is a script message, not a network connection, so no connection is allowed.
  return "default-src 'self'; "
         "img-src 'self' data: blob: https: http:; "
         "frame-src 'self' data: blob:; "
         "object-src 'self' data: blob:; "
         "style-src 'self' 'unsafe-inline'; "
         "connect-src 'none'";
}

}  // namespace quillmarsh::desktop
