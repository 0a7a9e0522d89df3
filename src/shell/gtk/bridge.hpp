#pragma once
// The script bridge between the page and the desktop host.
//
// The page sees `window.__QUILLMARSH__` (invoke, listen, dialogs, theme, confirm). It talks to a relay
// that runs in an isolated script world of the top frame only; the relay alone can reach the host's
// message handler. Frames and pages of other origins therefore never reach the host.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/result.hpp"
#include "runtime/sinks.hpp"

namespace quillmarsh::desktop {

// Answers one command call exactly once, from any thread: the value's JSON text, or the error text.
using CommandResponder = std::function<void(Result<std::string>)>;

// Takes a command call; returns false when the name is no command (the host then answers not found).
using CommandHandler = std::function<bool(const std::string& name, nlohmann::json args, CommandResponder respond)>;

class ScriptBridge {
 public:
  // Installs the bridge scripts and the message handler on the view's content manager.
  ScriptBridge(WebKitWebView* view, GtkWindow* dialog_parent, CommandHandler commands);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Sends an event to the page's listeners of that name; callable from any thread.
  void emit(std::string_view event, const runtime::Json& payload);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh::desktop
