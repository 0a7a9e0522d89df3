#pragma once
// The web view that shows the embedded interface from the program's own scheme.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/gtk/assets.hpp"

namespace quillmarsh::desktop {

struct WebViewOptions {
  // Website data (local storage) is kept here, or only in memory without a folder.
  std::optional<std::filesystem::path> data_folder;
  // The policy attached to the pages; only tests change it.
  std::string content_policy = std::string(content_security_policy());
};

// A web context that serves the embedded files under the program's scheme.
WebKitWebContext* create_web_context(const WebViewOptions& options);

// Called with the address of a web link the user clicked; the view itself opens nothing.
using LinkHandler = std::function<void(const std::string& url)>;

// A view on that context that refuses top-level navigation away from the program's pages, opens no
// window, connects nowhere ahead of a navigation, hands clicked web links to `on_link` and shows
// confirmation prompts as native questions.
WebKitWebView* create_web_view(WebKitWebContext* context, GtkWindow* dialog_parent, LinkHandler on_link);

}  // namespace quillmarsh::desktop
