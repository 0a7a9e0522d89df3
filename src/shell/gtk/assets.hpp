#pragma once
// The interface files compiled into the program, and how they are served to the web view.
#include <optional>
#include <span>
#include <string_view>

namespace quillmarsh::desktop {

struct EmbeddedAsset {
  std::string_view path;  // absolute, "/index.html"
  std::span<const unsigned char> bytes;
};

// Defined in the source generated from ui/ at build time.
std::span<const EmbeddedAsset> embedded_assets();

std::optional<EmbeddedAsset> find_asset(std::string_view path);

// The standard content type of a file by its extension.
std::string_view content_type_for(std::string_view path);

// The program's own scheme and origin; the page lives at kStartUrl.
inline constexpr std::string_view kScheme = "quillmarsh";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "quillmarsh://app";
inline constexpr std::string_view kStartUrl = "quillmarsh://app/index.html";

// True for URLs of the program's own pages (scheme and host exactly ours).
bool is_own_url(std::string_view url);

// The content-security policy attached to the page.
std::string_view content_security_policy();

}  // namespace quillmarsh::desktop
