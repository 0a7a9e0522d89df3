/*
 * Carries calls from the web page to the desktop host and events back, through window messages and
 * two injected scripts. A page call is posted as tagged JSON text, picked up by the relay script
 * in its isolated world and passed to on_script_message, which picks a handler by the call's op.
 * The answer is one JSON object whose text the relay splices behind the tag and id, so it has to
 * start with "{". Listener ids live in State, which handle_listen fills, emit reads and a new page
 * load clears. The GTK and WebKit work happens on the main thread, and answers or events from
 * elsewhere are queued there first.
 */
#include "shell/gtk/bridge.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "common/json_input.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/main_thread.hpp"
#include "runtime/registry.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr const char* kWorld = "quillmarsh-bridge";
// The relay script (messageHandlers.quillmarsh) and the signal detail in the constructor spell
// this name out again. All three have to change together, or calls from the page no longer arrive.
constexpr const char* kHandler = "quillmarsh";

// Runs in the page's own world of the top frame. It holds no power: it only posts to the relay.
constexpr const char* kPageScript = R"JS((() => {
  // A frame inside the page (a message, a preview) never gets the bridge, whoever injects this script.
  if (window.top !== window || window.__QUILLMARSH__) return;
  const TAG = "quillmarsh-bridge";
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  function send(op, body) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      window.postMessage(JSON.stringify({ [TAG]: "request", id, op, body }), "*");
    });
  }
  window.addEventListener("message", (event) => {
    if (event.source !== window || typeof event.data !== "string") return;
    let message;
    try { message = JSON.parse(event.data); } catch { return; }
    if (!message || typeof message !== "object") return;
    if (message[TAG] === "reply") {
      const waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      if (message.ok) waiting.resolve(message.value); else waiting.reject(message.error);
    } else if (message[TAG] === "event") {
      for (const id of message.ids || []) {
        const entry = handlers.get(id);
        if (entry && entry.event === message.event) {
          try { entry.handler({ event: message.event, id, payload: message.payload }); }
          catch (error) { setTimeout(() => { throw error; }); }
        }
      }
    }
  });
  const host = {
    invoke(name, args) { return send("invoke", { name, args: args === undefined ? {} : args }); },
    async listen(event, handler) {
      const id = await send("listen", { event });
      handlers.set(id, { event, handler });
      return () => {
        if (!handlers.delete(id)) return Promise.resolve();
        return send("unlisten", { event, eventId: id });
      };
    },
    open(options) { return send("open", options || {}); },
    save(options) { return send("save", options || {}); },
    confirm(message) { return send("confirm", { message: String(message) }); },
    setTheme(theme) { return send("set_app_theme", { theme: theme === undefined ? null : theme }); },
  };
  Object.defineProperty(window, "__QUILLMARSH__", {
    value: Object.freeze(host), writable: false, enumerable: false, configurable: false,
  });
})();)JS";

// Runs in the isolated world of the top frame only; only this world sees the host's handler.
constexpr const char* kRelayScript = R"JS((() => {
  if (window.top !== window) return;
  const TAG = "quillmarsh-bridge";
  const REQUEST = '{"' + TAG + '":"request"';
  const handler = window.webkit.messageHandlers.quillmarsh;
  window.addEventListener("message", async (event) => {
    // Only requests are read; the relay's own replies, which can be large, pass by unparsed.
    if (event.source !== window || typeof event.data !== "string" || !event.data.startsWith(REQUEST)) return;
    let message;
    try { message = JSON.parse(event.data); } catch { return; }
    if (!message || typeof message !== "object" || message[TAG] !== "request") return;
    const id = JSON.stringify(message.id === undefined ? null : message.id);
    let reply;
    try {
      const answer = await handler.postMessage(JSON.stringify({ op: message.op, body: message.body }));
      if (typeof answer !== "string" || !answer.startsWith("{")) throw new Error("The desktop host's answer is unreadable.");
      // The host's answer is the text of one JSON object: the tag and id go in front of its members, so
      // the answer is never parsed and encoded again on its way to the page.
      reply = '{"' + TAG + '":"reply","id":' + id + (/^\{\s*\}$/.test(answer) ? "" : ",") + answer.slice(1);
    } catch (error) {
      reply = JSON.stringify({ ok: false, error: String((error && error.message) || error), [TAG]: "reply", id: message.id });
    }
    window.postMessage(reply, "*");
  });
})();)JS";

// The value 7 becomes {"ok":true,"value":7}. The dump escapes non-ASCII characters and replaces
// invalid UTF-8, where the default error handler would throw in the middle of answering a call.
std::string success_text(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The registry's answer is already JSON text; it goes into the reply unparsed, keeping its key order.
std::string success_text_of(const std::string& json_text) { return "{\"ok\":true,\"value\":" + json_text + "}"; }

// The error can be exception text or contain a name sent by the page, so quotes are escaped and
// invalid UTF-8 is replaced just as in success_text. The page rejects the call's promise with this
// text.
std::string failure_text(std::string_view error) {
  return nlohmann::json{{"ok", false}, {"error", error}}.dump(-1, ' ', true,
                                                               nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Held by a shared pointer so that emit can queue work with a weak one. The signal handlers get a
// bare pointer instead, which is why the destructor has to disconnect them before the state goes.
struct ScriptBridge::State : std::enable_shared_from_this<ScriptBridge::State> {
  WebKitWebView* view = nullptr;
  GtkWindow* parent = nullptr;
  CommandHandler commands;
  gulong message_signal = 0;
  gulong load_signal = 0;
  // Keeps counting when a new page load clears the listeners: after ids 1 and 2, the next
  // document's first listener gets 3, so an id held over from the old document can't match a new
  // one.
  std::int64_t next_listener = 1;
  // Event name to the ids the page registered for it. handle_unlisten drops a name together with
  // its last id.
  std::map<std::string, std::set<std::int64_t>> listeners;

  // False while there is no view or the view has no address yet. It asks for the current address
  // at each call, because the view may have moved to another page since the last one.
  bool page_is_ours() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_own_url(uri);
  }
};

namespace {

// One pending answer to the relay; answered on the main thread, at most once.
class Reply {
 public:
  // Takes its own references to the reply and the context, because a command or a dialog may
  // answer long after the signal handler has returned.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // After send, reply_ is null and its reference is already released, so only an unanswered reply
  // is released here. The context is held until the end in both cases.
  ~Reply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would release the same two references a second time, so the object is shared through
  // SharedReply instead.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // The first text wins and later calls do nothing, since clearing reply_ marks the call as
  // answered. There is no lock around that check, so calls have to come from the main thread.
  void send(const std::string& text) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using SharedReply = std::shared_ptr<Reply>;

// The closure owns both the text and a share of the reply, so the caller may return before the
// main thread gets to it.
void answer_on_main(const SharedReply& reply, std::string text) {
  run_on_main_thread([reply, text = std::move(text)] { reply->send(text); });
}

// Runs a named command. The handler may call the responder before it returns or later from another
// thread, while its return value only says whether the name is a command.
void handle_invoke(ScriptBridge::State& state, const nlohmann::json& body, const SharedReply& reply) {
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
    reply->send(failure_text("A command call needs the command name."));
    return;
  }
  std::string name = body["name"].get<std::string>();
  nlohmann::json args = body.contains("args") ? body["args"] : nlohmann::json::object();
  // Copies of the responder share this one flag. The exchange lets exactly one caller through even
  // if two threads answer at the same moment, so a reply is queued once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  CommandResponder respond = [reply, answered](Result<std::string> result) {
    if (answered->exchange(true)) return;
    answer_on_main(reply, result ? success_text_of(*result) : failure_text(result.error()));
  };
  bool handled = false;
  try {
    // An unset handler counts as an unknown command. If the handler throws after it has already
    // answered, the flag makes the error below a no-op and the first answer stands.
    handled = state.commands && state.commands(name, std::move(args), respond);
  } catch (const std::exception& error) {
    respond(fail(error.what()));
    return;
  }
  if (!handled) respond(fail(runtime::command_not_found_text(name)));
}

// The id in the answer is what the page files its handler under. A first listen for "sync" stores
// {"sync": {1}} and answers {"ok":true,"value":1}; emit later sends the ids along so the page can
// find its handlers.
void handle_listen(ScriptBridge::State& state, const nlohmann::json& body, const SharedReply& reply) {
  if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
    reply->send(failure_text("Listening needs an event name."));
    return;
  }
  auto id = state.next_listener++;
  state.listeners[body["event"].get<std::string>()].insert(id);
  reply->send(success_text(id));
}

// Answers success even for an unknown event, an unknown id or a malformed body, so removing a
// listener that a page load has already cleared is no error for the page.
void handle_unlisten(ScriptBridge::State& state, const nlohmann::json& body, const SharedReply& reply) {
  if (body.is_object() && body.contains("event") && body["event"].is_string() && body.contains("eventId") &&
      body["eventId"].is_number_integer()) {
    auto found = state.listeners.find(body["event"].get<std::string>());
    if (found != state.listeners.end()) {
      found->second.erase(body["eventId"].get<std::int64_t>());
      if (found->second.empty()) state.listeners.erase(found);
    }
  }
  reply->send(success_text(nullptr));
}

void handle_theme(const nlohmann::json& body, const SharedReply& reply) {
  // A missing theme, or a body that is no object, is treated like an explicit null. Values of
  // another type, such as 5, match neither name and are refused below.
  nlohmann::json theme = body.is_object() && body.contains("theme") ? body["theme"] : nlohmann::json();
  if (!theme.is_null() && theme != "light" && theme != "dark") {
    reply->send(failure_text("The window theme must be light or dark."));
    return;
  }
  // Without a theme the desktop's own preference applies again.
  GtkSettings* settings = gtk_settings_get_default();
  if (theme.is_null()) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  } else {
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
  }
  reply->send(success_text(nullptr));
}

// Entry point for the relay's calls. Each path returns TRUE to tell WebKit that the reply is taken
// care of, also when the answer only comes later from a command or a dialog.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                           gpointer data) {
  auto& state = *static_cast<ScriptBridge::State*>(data);
  auto reply = std::make_shared<Reply>(raw_reply, jsc_value_get_context(value));
  // The relay is only injected into our own top page; refuse anything else all the same.
  if (!state.page_is_ours() || !jsc_value_is_string(value)) {
    reply->send(failure_text("The desktop host refuses calls from this page."));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  // The page's text goes through the one outside-JSON reader: nothing nested past its limit is built.
  nlohmann::json message = json_input::parse(raw).value_or(nlohmann::json());
  g_free(raw);
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    reply->send(failure_text("The desktop host could not read the call."));
    return TRUE;
  }
  const std::string op = message["op"].get<std::string>();
  const nlohmann::json body = message.contains("body") ? message["body"] : nlohmann::json::object();
  if (op == "invoke") {
    handle_invoke(state, body, reply);
  } else if (op == "listen") {
    handle_listen(state, body, reply);
  } else if (op == "unlisten") {
    handle_unlisten(state, body, reply);
  } else if (op == "set_app_theme") {
    handle_theme(body, reply);
  } else if (op == "open" || op == "save") {
    // Options are checked before a dialog opens, so bad ones come back as an error and the user
    // sees nothing.
    auto options = op == "open" ? open_dialog_options(body) : save_dialog_options(body);
    if (!options) {
      reply->send(failure_text(options.error()));
    } else {
      // The callback holds only the reply and not the state, so answering doesn't depend on the
      // bridge when the user finally chooses.
      show_file_dialog(state.parent, *options, [reply](nlohmann::json chosen) { reply->send(success_text(chosen)); });
    }
  } else if (op == "confirm") {
    // A missing or non-text message leaves the question empty instead of failing the call.
    std::string text = body.is_object() && body.contains("message") && body["message"].is_string()
                           ? body["message"].get<std::string>()
                           : std::string();
    ask_question(state.parent, text, [reply](bool yes) { reply->send(success_text(yes)); });
  } else {
    reply->send(failure_text("The desktop host does not offer \"" + op + "\"."));
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners yet.
  if (event == WEBKIT_LOAD_STARTED) static_cast<ScriptBridge::State*>(data)->listeners.clear();
}

}  // namespace

// Both scripts go in at document start, so the bridge object exists before the page's own scripts
// run. They differ in their world: the page script shares the page's globals, while the relay runs
// in kWorld, where the message handler is registered.
ScriptBridge::ScriptBridge(WebKitWebView* view, GtkWindow* dialog_parent, CommandHandler commands)
    : state_(std::make_shared<State>()) {
  state_->view = view;
  state_->parent = dialog_parent;
  state_->commands = std::move(commands);

  const std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, page);
  // The content manager keeps its own reference, so the one from creation is given back here and
  // again for the relay.
  webkit_user_script_unref(page);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld);
  // The part after "::" limits the signal to the handler registered under kHandler. The ids of
  // both connections are kept for the destructor.
  state_->message_signal = g_signal_connect(manager, "script-message-with-reply-received::quillmarsh",
                                            G_CALLBACK(on_script_message), state_.get());
  state_->load_signal = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state_.get());
}

// The view has to be alive still, as its content manager is fetched from it. Both signals are
// disconnected because they carry the bare state pointer.
ScriptBridge::~ScriptBridge() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(state_->view);
  g_signal_handler_disconnect(manager, state_->message_signal);
  g_signal_handler_disconnect(state_->view, state_->load_signal);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager, kHandler, kWorld);
  // Makes page_is_ours and a queued emit stop early if something still holds the state at this
  // point.
  state_->view = nullptr;
}

// The name and payload are copied into the closure because the caller's may be gone when it runs.
// The weak pointer lets an event queued before the bridge's end be dropped quietly. Listeners are
// looked up only on the main thread, which also changes them, so the map needs no lock.
void ScriptBridge::emit(std::string_view event_name, const runtime::Json& payload) {
  std::weak_ptr<State> weak = state_;
  run_on_main_thread([weak, event = std::string(event_name), payload] {
    auto state = weak.lock();
    if (!state || !state->view || !state->page_is_ours()) return;
    auto found = state->listeners.find(event);
    if (found == state->listeners.end() || found->second.empty()) return;
    runtime::Json message = runtime::Json::object();
    message["quillmarsh-bridge"] = "event";
    message["event"] = event;
    message["ids"] = found->second;
    message["payload"] = payload;
    // The message is encoded twice: first to JSON text, then that text to a quoted string that can
    // stand in a script. {"a":1} becomes "{\"a\":1}", and the page gets a string, the only kind of
    // data its listener accepts.
    nlohmann::json text = message.dump(-1, ' ', true, runtime::Json::error_handler_t::replace);
    std::string script = "window.postMessage(" + text.dump(-1, ' ', true) + ", \"*\");";
    // Runs in the relay's world but posts to the shared window, so the page's listener hears it.
    // The relay skips it because it isn't tagged as a request. No callback is given, so nothing
    // waits for a result.
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, kWorld, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

}  // namespace quillmarsh::desktop
