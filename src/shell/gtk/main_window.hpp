#pragma once
// The one window "main": a web view showing the embedded interface, with the script bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/gtk/app_context.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/web_view.hpp"

namespace quillmarsh::desktop {

// The event that carries a web link clicked in the window to the page: {"url": address}.
inline constexpr std::string_view kExternalLinkEvent = "quillmarsh-external-link";

class MainWindow {
 public:
  MainWindow(GtkApplication* application, const ApplicationContext& context, CommandHandler commands,
             const WebViewOptions& web_options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  ScriptBridge& bridge() { return *bridge_; }

  // Loads the interface's start page.
  void load(const std::string& url);

  // Show, unminimise and focus, each regardless of the others.
  void show();
  void hide();
  bool visible() const;

  // Called for every close request; return true to keep the window (it is then hidden).
  void on_close_request(std::function<bool()> handler) { close_handler_ = std::move(handler); }

 private:
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<ScriptBridge> bridge_;
  std::function<bool()> close_handler_;
};

// The window with this label among the application's windows, or null.
GtkWindow* find_window(GtkApplication* application, const char* label);

}  // namespace quillmarsh::desktop
