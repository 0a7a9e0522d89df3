/*
 * Assembles the start-up configuration and manages the one resource in it that needs manual
 * release, a reference to the icon's pixbuf. The builder checks the version and the start page
 * before it decodes the icon, so both failures return with no icon held. An icon that is absent or
 * cannot be decoded is no failure and leaves the pointer null.
 */
#include "shell/gtk/app_context.hpp"

#include <gio/gio.h>

#include <regex>
#include <utility>

#include "shell/gtk/assets.hpp"

namespace quillmarsh::desktop {

ApplicationContext::ApplicationContext(ApplicationContext&& other) noexcept
    : identifier(std::move(other.identifier)),
      product_name(std::move(other.product_name)),
      version(std::move(other.version)),
      description(std::move(other.description)),
      window(std::move(other.window)),
      start_url(std::move(other.start_url)),
      icon(std::exchange(other.icon, nullptr)) {}

ApplicationContext& ApplicationContext::operator=(ApplicationContext&& other) noexcept {
  // On a self-move the unref below could free the pixbuf while the exchange put the same pointer
  // back.
  if (this != &other) {
    if (icon) g_object_unref(icon);
    identifier = std::move(other.identifier);
    product_name = std::move(other.product_name);
    version = std::move(other.version);
    description = std::move(other.description);
    window = std::move(other.window);
    start_url = std::move(other.start_url);
    icon = std::exchange(other.icon, nullptr);
  }
  return *this;
}

ApplicationContext::~ApplicationContext() {
  if (icon) g_object_unref(icon);
}

bool is_semantic_version(std::string_view version) {
  // Static, so the pattern is compiled once, on the first call. "1.2.0-rc.1" matches; "1.2" lacks
  // a part and "01.2.0" has a leading zero, so both are refused.
  static const std::regex pattern(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(version.begin(), version.end(), pattern);
}

namespace {

GdkPixbuf* decode_icon() {
  auto asset = find_asset("/quillmarsh-icon.png");
  if (!asset) return nullptr;
  // The stream reads the asset's bytes in place and, given no destroy function, does not free
  // them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  return icon;
}

}  // namespace

Result<ApplicationContext> build_application_context() {
  ApplicationContext context;
  context.version = QUILLMARSH_VERSION;
  if (!is_semantic_version(context.version)) {
    return fail("The application version \"" + context.version + "\" is not a semantic version.");
  }
  if (!find_asset("/index.html")) return fail("The embedded interface has no /index.html.");
  context.start_url = std::string(kStartUrl);
  context.icon = decode_icon();
  return context;
}

}  // namespace quillmarsh::desktop
