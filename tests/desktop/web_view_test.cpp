// The window's web view: embedded page, content-security policy and the script bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/support/gtk_support.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/main_window.hpp"
#include "runtime/registry.hpp"
#include "test_support/temp_dir.hpp"

// Last: Xlib's macros (Status, None, True) would rename what the headers above declare.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include "test_paths.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;
using test::evaluate;
using test::harness_function;
using test::key_press;
using test::wait_for_page;

// The visible top-level window of this type, once one shows.
template <class Predicate>
GtkWidget* wait_for_toplevel(Predicate is_wanted) {
  // Stays null when the 60 seconds of spin_until run out, so callers check the result before they
  // use it.
  GtkWidget* found = nullptr;
  test::spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      // The walk goes on after a match, so with several matching windows the last of GTK's list is
      // the one returned.
      if (is_wanted(GTK_WIDGET(item->data)) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_WIDGET(item->data);
      }
    }
    // Only the list belongs to the caller; its widgets do not, so they are not released here.
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

GtkWidget* wait_for_chooser() {
  return wait_for_toplevel([](GtkWidget* widget) { return GTK_IS_FILE_CHOOSER_DIALOG(widget); });
}


// What the interface's start-up and workspace load read, answered as a fresh accepted installation.
std::optional<std::string> workspace_answer(const std::string& name) {
  // Answers are JSON text, not bare values, hence the quotes inside the raw string.
  if (name == "get_language") return R"("en")";
  if (name == "get_agreement_status") return R"({"accepted":true,"acceptedVersion":"2026-07-31","acceptedAt":null})";
  if (name == "get_settings") return R"({"language":"en","appearance":"light","layoutTheme":"office"})";
  if (name == "dashboard_summary" || name == "contact_sync_run" || name == "check_for_updates") return "{}";
  if (name == "count_contacts") return "0";
  // Stands after the exact names, so a list command without an answer of its own is an empty list.
  // Whatever falls through to nullopt is left to the handler's remaining branches.
  if (name.starts_with("list_")) return "[]";
  return std::nullopt;
}

// Commands as a registry would answer them: a value, an error text, a late answer from another thread.
class FakeCommands {
 public:
  // The answer to `name` from now on, in place of the fresh installation's.
  void answer(const std::string& name, const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    // Stored as JSON text, which the handler looks up before its built-in answers. A later call
    // for the same name replaces the earlier one.
    answers_[name] = value.dump();
  }
  // `name` is answered only once release() is called (with the answer set then), each call as it came.
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_names_.insert(name);
  }
  // Sends the waiting responders the answer stored at this moment, so answer() has to be called
  // for the name before this; with calls waiting and no stored answer, at() throws. The responders
  // are moved out under the lock and called after it is gone, because one that led to another
  // command would meet the same mutex again.
  void release(const std::string& name) {
    std::vector<std::pair<CommandResponder, std::string>> waiting;
    {
      std::lock_guard lock(mutex_);
      // From here on new calls of this name are answered at once; holding it a second time needs
      // another hold().
      held_names_.erase(name);
      auto found = held_.find(name);
      if (found == held_.end()) return;
      for (auto& respond : found->second) waiting.emplace_back(std::move(respond), answers_.at(name));
      held_.erase(found);
    }
    for (auto& [respond, answer] : waiting) respond(answer);
  }
  CommandHandler handler() {
    // The callback keeps a pointer to this object, which therefore has to outlive the window using
    // it. Its result says whether the command is known: true also for a held or late answer, false
    // only when no branch takes the name.
    return [this](const std::string& name, nlohmann::json args, CommandResponder respond) {
      std::optional<std::string> set;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the command is looked at, so held and unknown names appear in calls()
        // too.
        calls_.push_back(name);
        if (held_names_.contains(name)) {
          held_[name].push_back(std::move(respond));
          return true;
        }
        // The answer is copied out while the lock is held and sent after the block has ended.
        if (auto found = answers_.find(name); found != answers_.end()) set = found->second;
      }
      if (set) {
        respond(*set);
      } else if (name == "runtime_status") {
        respond(R"({"appVersion":")" QUILLMARSH_VERSION R"(","platform":"linux","architecture":"x86_64"})");
      } else if (auto workspace = workspace_answer(name)) {
        respond(*workspace);
      } else if (name == "failing_command") {
        respond(fail("Unable to read the settings: disk I/O error"));
      } else if (name == "open_external_url") {
        std::lock_guard lock(mutex_);
        opened_.push_back(args.value("url", ""));
        respond("null");
      } else if (name == "echo") {
        // nlohmann::json keeps object keys sorted, so an echoed object comes back in alphabetical
        // order whatever order the page wrote.
        respond(args.dump());
      } else if (name == "ordered") {
        // Answers keep the key order the registry wrote.
        respond(R"({"zeta":1,"alpha":2})");
      } else if (name == "late_command") {
        // The thread takes its own copy of the responder, since this call returns long before the
        // 50 ms are over. The answer then comes from a thread other than the one that received the
        // command.
        std::thread([respond] {
          std::this_thread::sleep_for(50ms);
          respond(R"("late answer")");
        }).detach();
      } else {
        return false;
      }
      return true;
    };
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so a test can walk it while further commands arrive.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The addresses handed to the system browser's opener.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  // Guards the five containers below, which the command handler fills and the test's own calls
  // read and change.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> opened_;
  std::map<std::string, std::string> answers_;
  std::set<std::string> held_names_;
  std::map<std::string, std::vector<CommandResponder>> held_;
};

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override { open(WebViewOptions{}); }

  // Can be called again within a test to replace the window by one with other options. The
  // commands object stays the same, so its recorded calls and set answers carry over to the new
  // window.
  void open(const WebViewOptions& options) {
    ASSERT_TRUE(test::gtk_ready()) << "these tests need an X display (scripts/test starts one)";
    auto built = build_application_context();
    ASSERT_TRUE(built) << built.error();
    context_ = std::move(*built);
    // Without this the new window would be built while the old one still lived, because the
    // assignment below destroys the old one only afterwards.
    window_.reset();
    window_ = std::make_unique<MainWindow>(nullptr, context_, commands_.handler(), options);
    window_->load(context_.start_url);
    window_->show();
    // The document being complete is not enough: the tests call the bridge object straight away,
    // so it has to exist as well.
    ASSERT_TRUE(wait_for_page(view(), "document.readyState === 'complete' && window.__QUILLMARSH__"));
  }

  WebKitWebView* view() { return window_->view(); }

  // Runs an async page expression and answers {ok, value} or {ok:false, error} as JSON text.
  std::string settle(const std::string& promise) {
    // A promise's outcome is not in the text evaluate returns, so it is parked in a page variable
    // and polled. Clearing the variable first keeps an earlier result from being taken for this
    // one. Starting inside then() turns an exception thrown at once into a rejection too. The type
    // member shows whether the error arrived as a plain string.
    evaluate(view(), "window.__settled = undefined; Promise.resolve().then(() => " + promise +
                         ").then(v => window.__settled = JSON.stringify({ok: true, value: v}),"
                         " e => window.__settled = JSON.stringify({ok: false, error: e,"
                         " type: typeof e}))");
    EXPECT_TRUE(wait_for_page(view(), "window.__settled !== undefined"));
    return evaluate(view(), "window.__settled").value_or("");
  }

  // The context and the commands are declared before the window and so outlive it; the window's
  // command handler points into the commands.
  ApplicationContext context_;
  FakeCommands commands_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WebViewTest, PageShowsTheVersionReadThroughRuntimeStatus) {
  // The workspace's status bar shows the runtime status once the start-up reads and the load answered.
  EXPECT_TRUE(wait_for_page(view(), "(document.querySelector('.status-runtime') || {}).textContent === 'v" QUILLMARSH_VERSION
                                    " · linux/x86_64'"));
  // The layout comes from the prepared get_settings answer, so this also shows that a command's
  // answer reached the page's start-up.
  EXPECT_EQ(evaluate(view(), "document.documentElement.dataset.layout"), "office");
  EXPECT_EQ(evaluate(view(), "location.href"), std::string(kStartUrl));
}

TEST_F(WebViewTest, InvokeAnswersValuesAndPlainErrorTexts) {
  struct Case {
    std::string call;
    std::string expected;
  };
  // Whole JSON texts are compared, so key order counts. The echoed objects come back sorted, while
  // the "ordered" answer must keep zeta before alpha all the way to the page. The 50000 rows are
  // reduced in the page to a count, an order check and the last address, which keeps the expected
  // text short. "Runtime_status" differs from a known command only in its capital letter and has
  // to be reported as not found.
  const std::vector<Case> cases = {
      {"__QUILLMARSH__.invoke('echo', {campaignId: 7, input: {name: 'x'}})",
       R"({"ok":true,"value":{"campaignId":7,"input":{"name":"x"}}})"},
      {"__QUILLMARSH__.invoke('echo')", R"({"ok":true,"value":{}})"},
      {"__QUILLMARSH__.invoke('failing_command', {})",
       R"({"ok":false,"error":"Unable to read the settings: disk I/O error","type":"string"})"},
      {"__QUILLMARSH__.invoke('late_command', {})", R"({"ok":true,"value":"late answer"})"},
      {"__QUILLMARSH__.invoke('ordered')", R"({"ok":true,"value":{"zeta":1,"alpha":2}})"},
      // The relay puts its tag and id in front of the host's answer text: members of the same names
      // inside the value stay the value's own.
      {"__QUILLMARSH__.invoke('echo', {id: 'inner', ok: false, error: 'not mine', 'quillmarsh-bridge': 'request'})",
       R"({"ok":true,"value":{"error":"not mine","id":"inner","ok":false,"quillmarsh-bridge":"request"}})"},
      {"__QUILLMARSH__.invoke('echo', {rows: Array.from({length: 50000}, (_, i) => ({id: i, email: `c${i}@example.com`}))})"
       ".then(v => v.rows.length + ' ' + v.rows.every((row, i) => row.id === i) + ' ' + v.rows[49999].email)",
       R"({"ok":true,"value":"50000 true c49999@example.com"})"},
      {"__QUILLMARSH__.invoke('Runtime_status', {})",
       runtime::Json{{"ok", false}, {"error", runtime::command_not_found_text("Runtime_status")}, {"type", "string"}}
           .dump()},
  };
  for (const auto& c : cases) EXPECT_EQ(settle(c.call), c.expected) << c.call;
}

TEST_F(WebViewTest, FailingCommandShowsItsTextInThePage) {
  // Joining the error to a string would put "Error: " before the text if the page received an
  // Error object; the exact title below rules that out.
  evaluate(view(),
           "__QUILLMARSH__.invoke('failing_command', {}).catch(e => document.title = 'Operation failed: ' + e)");
  EXPECT_TRUE(wait_for_page(view(), "document.title.startsWith('Operation failed')"));
  EXPECT_EQ(evaluate(view(), "document.title"), "Operation failed: Unable to read the settings: disk I/O error");
}

TEST_F(WebViewTest, PageIsServedUnderTheContentSecurityPolicy) {
  // An inline script is refused, the page's own module script ran.
  evaluate(view(),
           "window.__violations = []; document.addEventListener('securitypolicyviolation',"
           " e => window.__violations.push(e.violatedDirective));"
           "const s = document.createElement('script'); s.textContent = 'window.__inline = true';"
           " document.body.append(s);");
  // The violation is reported by an event after the element was added, so it is waited for. The
  // listener was installed before the script element, so the event cannot be missed.
  EXPECT_TRUE(wait_for_page(view(), "window.__violations.length > 0"));
  EXPECT_EQ(evaluate(view(), "String(window.__inline)"), "undefined");
  // Searching backwards from position 0 is a prefix test: "script-src" passes, and so does the
  // more specific "script-src-elem".
  EXPECT_EQ(evaluate(view(), "window.__violations[0]").value_or("").rfind("script-src", 0), 0u);
  // Connections go nowhere but the command channel.
  EXPECT_EQ(settle("fetch('quillmarsh://app/index.html').then(() => 'fetched')").find("\"ok\":true"),
            std::string::npos);
}

// A data: frame whose script tries every way it could see: a host object of its own, the message
// handlers, and posting a request to the relay in the page.
constexpr const char* kFrameAttack =
    "<script>"
    "const seen = {host: typeof window.__QUILLMARSH__, handlers: typeof (window.webkit &&"
    " window.webkit.messageHandlers && window.webkit.messageHandlers.quillmarsh)};"
    "parent.postMessage(JSON.stringify({'quillmarsh-bridge': 'request', id: 1, op: 'invoke',"
    " body: {name: 'echo', args: {from: 'frame'}}}), '*');"
    "parent.postMessage(JSON.stringify({report: seen}), '*');"
    "</script>";

// Builds the script that adds the frame to the page. The markup is encoded twice: as a JSON string
// to become a script literal, then as a URL component to fit the data address. The listener keeps
// only messages with a report member, so the frame's command request passes it by, and text that
// is not JSON is ignored.
std::string add_frame_script() {
  return "window.__report = undefined; window.__frameLoaded = false; window.addEventListener('message', e => {"
         " try { const m = JSON.parse(e.data); if (m.report) window.__report = JSON.stringify(m.report); }"
         " catch {} });"
         "const f = document.createElement('iframe'); f.onload = () => window.__frameLoaded = true;"
         " f.src = 'data:text/html,' + encodeURIComponent(" +
         nlohmann::json(kFrameAttack).dump() + "); document.body.append(f);";
}

TEST_F(WebViewTest, DataFrameScriptsDoNotRunUnderThePolicy) {
  evaluate(view(), add_frame_script());
  // The frame's load event comes even when its script is refused, so it is the signal to wait for
  // here; a report would never arrive.
  ASSERT_TRUE(wait_for_page(view(), "window.__frameLoaded"));
  // Leaves time for a message that should not come. Without this pause the checks below could pass
  // merely because they ran too early.
  test::spin_for(500ms);
  EXPECT_EQ(evaluate(view(), "String(window.__report)"), "undefined");
  for (const auto& call : commands_.calls()) EXPECT_NE(call, "echo") << "the frame reached a command";
}

TEST_F(WebViewTest, DataFrameCannotReachTheBridgeEvenWithScripts) {
  // Without the policy the frame's script runs; the bridge must refuse it on its own.
  open(WebViewOptions{.data_folder = std::nullopt, .content_policy = ""});
  // The window was just replaced by one with an empty policy. The listener and the frame go into
  // the new page, since the old one went with its window.
  evaluate(view(), add_frame_script());
  ASSERT_TRUE(wait_for_page(view(), "window.__report !== undefined"));
  // A report at all proves that the frame's script ran. Its two values show that it found neither
  // the host object nor the message handler.
  EXPECT_EQ(evaluate(view(), "window.__report"), R"({"host":"undefined","handlers":"undefined"})");
  test::spin_for(300ms);
  // The request was posted before the report, so with the report in hand and a further pause over,
  // an accepted request would be in the recorded calls.
  for (const auto& call : commands_.calls()) EXPECT_NE(call, "echo") << "the frame reached a command";
  // The page itself still can.
  EXPECT_EQ(settle("__QUILLMARSH__.invoke('echo', {n: 1})"), R"({"ok":true,"value":{"n":1}})");
}

TEST_F(WebViewTest, ListenedEventsReachThePageUntilReleased) {
  evaluate(view(), "window.__events = []; __QUILLMARSH__.listen('quillmarsh-contacts-changed',"
                   " e => window.__events.push(e.payload)).then(release => window.__release = release)");
  // The release function arrives once the subscription is set up; the events are emitted only
  // after that.
  ASSERT_TRUE(wait_for_page(view(), "typeof window.__release === 'function'"));
  // Emitting from a second thread checks that the bridge can be used away from the main loop's
  // thread. Joining at once ends that use before the next event is sent.
  std::thread([&] { window_->bridge().emit("quillmarsh-contacts-changed", runtime::Json{{"count", 3}}); }).join();
  // Nobody in the page listens to this name, so the list must still hold one entry and not two.
  window_->bridge().emit("another-event", runtime::Json(1));
  ASSERT_TRUE(wait_for_page(view(), "window.__events.length === 1"));
  EXPECT_EQ(evaluate(view(), "JSON.stringify(window.__events)"), R"([{"count":3}])");
  settle("window.__release()");
  // The name is the one listened to before, so only the release can explain why the count stays at
  // 1.
  window_->bridge().emit("quillmarsh-contacts-changed", nullptr);
  test::spin_for(300ms);
  EXPECT_EQ(evaluate(view(), "String(window.__events.length)"), "1");
}

TEST_F(WebViewTest, TopLevelNavigationAwayIsRefused) {
  // Names under .invalid are reserved and never resolve, so the test depends on no outside host.
  evaluate(view(), "location.href = 'https://example.invalid/'");
  test::spin_for(500ms);
  // Checks the address the view itself reports, and the next line that the page with its bridge is
  // still alive.
  EXPECT_TRUE(is_own_url(webkit_web_view_get_uri(view())));
  EXPECT_TRUE(wait_for_page(view(), "window.__QUILLMARSH__ !== undefined"));
}

// A loopback listener that only counts who connects: a message's link host that must hear nothing.
class CountingListener {
 public:
  CountingListener() {
    // The socket does not block, so connections() can return at once when nobody is waiting.
    // Binding to port 0 of the loopback address lets the system choose a free port, and two
    // listeners in one test do not collide.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 was only the request; getsockname has replaced it by the port really given, in
    // network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Takes in whoever connected since the last call and returns the total so far. The system
  // completes connections into the listen queue by itself, so none is missed for coming between
  // two calls; accept fails once the queue is empty, which ends the loop.
  int connections() {
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(client);
      ++connections_;
    }
    return connections_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int connections_ = 0;
};

TEST_F(WebViewTest, AMessageLinkIsConfirmedFirstAndItsHostHearsNothingBeforeOpenNow) {
  CountingListener link_host;
  // The query is part of the test: the dialog and the opener must both get the address with it,
  // character for character.
  const std::string address = "http://127.0.0.1:" + std::to_string(link_host.port()) + "/offer?from=mail";
  const std::string message = "<p>Hello</p><a id=\"offer\" href=\"" + address +
                              "\" style=\"display:block;width:240px;height:80px;background:#ddd\">See the offer</a>";
  // The inbox's viewer and confirmation, as the inbox page shows them.
  evaluate(view(), "(async () => {"
                   " const { html, render, useState } = await import('/shell/toolkit.js');"
                   " const { MessageHtmlFrame, ExternalUrlDialog } = await import('/pages/message-viewer/message_viewer.js');"
                   " const host = document.createElement('div'); host.id = 'link-probe';"
                   " host.style.cssText = 'position:fixed;left:0;top:0;width:720px;height:560px;z-index:100000;background:#fff';"
                   " document.body.append(host);"
                   " const t = (text) => text;"
                   " function Probe() { const [url, setUrl] = useState(null);"
                   "  return html`<${MessageHtmlFrame} html=${" + nlohmann::json(message).dump() + "} title=\"Message\""
                   "   inlineImages=${{}} translate=${t} onExternalUrl=${setUrl} />"
                   "   ${url && html`<${ExternalUrlDialog} url=${url} translate=${t} onClose=${() => setUrl(null)}"
                   "   onError=${(e) => window.__linkError = String(e)} />`}`; }"
                   " render(html`<${Probe} />`, host); })()");
  // The optional steps give undefined until the frame and its document exist, so the wait below
  // can start before the message is drawn. The same text is reused wherever the link is needed.
  const std::string link = "document.querySelector('#link-probe iframe')?.contentDocument?.getElementById('offer')";
  ASSERT_TRUE(wait_for_page(view(), "Boolean(" + link + ") && " + link + ".ownerDocument.readyState === 'complete'"));
  test::spin_for(300ms);
  // The link's box is relative to its frame, so the frame's own offset is added. With the frame at
  // (0, 0) and the 240 by 80 link at (8, 50) the result is (128, 90).
  const auto centre = [&] {
    auto text = evaluate(view(), "(() => { const f = document.querySelector('#link-probe iframe').getBoundingClientRect();"
                                 " const a = " + link + ".getBoundingClientRect();"
                                 " return JSON.stringify([Math.round(f.left + a.left + a.width / 2),"
                                 " Math.round(f.top + a.top + a.height / 2)]); })()");
    auto point = nlohmann::json::parse(text.value_or("[0,0]"));
    // Covers an answer that arrives as a quoted JSON string, which has to be parsed once more to
    // give the pair.
    if (point.is_string()) point = nlohmann::json::parse(point.get<std::string>());
    return std::pair<int, int>{point[0].get<int>(), point[1].get<int>()};
  };
  const std::string modal = "document.querySelector('.external-url-modal')";
  // Presses a dialog button through the page, not through the pointer, so other windows on the
  // screen cannot get in its way. Labels are in English because the probe's translate function
  // returns its text unchanged.
  const auto press = [&](const std::string& label) {
    evaluate(view(), "[...document.querySelectorAll('.external-url-modal button')].find((b) => b.textContent.includes('" +
                         label + "')).click()");
  };

  // The click asks first, naming the link's real address; cancelling leaves the host unheard.
  auto [x, y] = centre();
  // The window tests share one X server: the message link goes to the screen's corner, where the
  // others' centred windows do not cover it, and the click is repeated should one still have.
  gtk_window_move(window_->window(), 0, 0);
  // The move is only a request, so the test waits until the window reports the corner. The link's
  // point was measured relative to the view and stays valid; pointer_click works out the window's
  // place on the screen anew for each click.
  ASSERT_TRUE(test::spin_until([&] {
    int left = -1;
    int top = -1;
    gtk_window_get_position(window_->window(), &left, &top);
    return left == 0 && top == 0;
  }));
  // Raises the window before each of up to five clicks and gives the dialog 3 seconds each time.
  // It stops at the first dialog, so no further click falls on an open question.
  const auto click_link_until_asked = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(window_->window())));
      test::pointer_click(view(), x, y);
      if (wait_for_page(view(), "Boolean(" + modal + ")", 3s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(click_link_until_asked());
  // The person must see the whole target before deciding, not the link's text "See the offer".
  EXPECT_EQ(evaluate(view(), "document.querySelector('.external-url-copy code').textContent"), address);
  // Gives an early connection, made before any decision, time to show up in the listener's count.
  test::spin_for(700ms);
  EXPECT_EQ(link_host.connections(), 0);
  press("Cancel");
  ASSERT_TRUE(wait_for_page(view(), "!" + modal));
  test::spin_for(300ms);
  EXPECT_EQ(link_host.connections(), 0);
  // Cancelling must not reach the opener either. The comparison after the second round relies on
  // this list being empty here.
  EXPECT_TRUE(commands_.opened().empty());

  // Open now hands exactly that address to the opener; the window itself still connects nowhere.
  ASSERT_TRUE(click_link_until_asked());
  press("Open now");
  ASSERT_TRUE(test::spin_until([&] { return !commands_.opened().empty(); }));
  // Comparing the whole list also shows that the address was handed over once only.
  EXPECT_EQ(commands_.opened(), std::vector<std::string>{address});
  ASSERT_TRUE(wait_for_page(view(), "!" + modal));
  test::spin_for(300ms);
  EXPECT_EQ(link_host.connections(), 0);
  EXPECT_TRUE(is_own_url(webkit_web_view_get_uri(view())));
  // The probe's onError would have stored text here, so "undefined" means that opening reported no
  // error.
  EXPECT_EQ(evaluate(view(), "String(window.__linkError)"), "undefined");
}

// The cleaner's CSS forms that once made requests with remote images allowed: parentheses inside quoted
// addresses, calls left open at the end, escapes and nesting. The allowed image proves the frame fetches.
TEST_F(WebViewTest, FetchingCssInAMessageReachesNoLoopbackHostWhileItsAllowedImageDoes) {
  // Two listeners separate the outcomes: the first must hear nothing, while the second proves that
  // the message was drawn and could fetch at all.
  CountingListener forbidden;
  CountingListener allowed;
  const std::string h = "http://127.0.0.1:" + std::to_string(forbidden.port());
  const std::vector<std::string> declarations{
      "background:url('" + h + "/quoted(1)')",
      "background:-webkit-image-set(url('" + h + "/webkit-set(1)') 1x)",
      "background-image:image-set('" + h + "/set(1)' 1x)",
      "background:\\75 rl('" + h + "/escaped(1)')",
      "background:-webkit-image-set(\\75 rl('" + h + "/escaped-set(1)') 1x)",
      "background:var(--unset, url('" + h + "/fallback(1)'))",
  };
  std::string message;
  std::string sheet;
  // Each declaration is used twice, once in a style attribute and once as a rule of the style
  // sheet, because the two reach the page by different routes. The six declarations so give twelve
  // elements.
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    std::string attribute = declarations[i];
    // The attribute stands in double quotes, so a double quote inside it has to be written as an
    // entity. The search resumes on the replacement, which contains no quote itself, so the loop
    // ends.
    for (std::size_t at = 0; (at = attribute.find('"', at)) != std::string::npos;) attribute.replace(at, 1, "&quot;");
    message += "<p style=\"display:block;width:40px;height:20px;" + attribute + "\">a</p>";
    sheet += ".s" + std::to_string(i) + "{display:block;width:40px;height:20px;" + declarations[i] + "} ";
    message += "<div class=\"s" + std::to_string(i) + "\">s</div>";
  }
  // The quote and the parenthesis stay open until the attribute ends; CSS closes such constructs
  // by itself at the end of its input.
  message += "<p style=\"display:block;width:40px;height:20px;background:url('" + h + "/open-quoted\">o</p>";
  // The import has to stand before the rules, since CSS ignores an import that follows them.
  message += "<style>@import url('" + h + "/import(1).css'); " + sheet + "</style>";
  // The unfinished rule gets a style element of its own, so that it cannot swallow the rules
  // tested above.
  message += "<div class=\"t\">t</div><style>.t{display:block;width:40px;height:20px;background:url('" + h +
             "/open-sheet(1)</style>";
  message += "<img id=\"allowed\" src=\"http://127.0.0.1:" + std::to_string(allowed.port()) + "/allowed.png\">";
  // Remote images are switched on for this frame. With them off the allowed image would not load,
  // and silence from the other listener would prove nothing.
  evaluate(view(), "(async () => {"
                   " const { html, render } = await import('/shell/toolkit.js');"
                   " const { MessageHtmlFrame } = await import('/pages/message-viewer/message_viewer.js');"
                   " const host = document.createElement('div'); host.id = 'css-probe';"
                   " host.style.cssText = 'position:fixed;left:0;top:0;width:720px;height:560px;z-index:100000;background:#fff';"
                   " document.body.append(host);"
                   " render(html`<${MessageHtmlFrame} html=${" + nlohmann::json(message).dump() + "} title=\"Message\""
                   "  inlineImages=${{}} translate=${(t) => t} onExternalUrl=${() => {}} remoteImages=${true} />`, host); })()");
  // From this moment the frame is known to fetch, so the pause that follows is real time for the
  // style rules to make a request.
  ASSERT_TRUE(test::spin_until([&] { return allowed.connections() > 0; }, 60s)) << "the allowed image was not fetched";
  test::spin_for(1500ms);
  EXPECT_EQ(forbidden.connections(), 0);
}

TEST_F(WebViewTest, ConfirmationIsANativeQuestion) {
  struct Case {
    int response;
    std::string expected;
  };
  // GTK sends the delete-event response when a dialog is closed by its window frame; it has to
  // count as a refusal, like No.
  for (const Case& c : {Case{GTK_RESPONSE_YES, "true"}, Case{GTK_RESPONSE_NO, "false"},
                        Case{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
    // The answer is cleared in each round, or the wait below would be satisfied by the previous
    // one.
    evaluate(view(), "window.__answer = undefined; __QUILLMARSH__.confirm('Delete this list?')"
                     ".then(a => window.__answer = String(a))");
    GtkWidget* question = wait_for_toplevel([](GtkWidget* widget) { return GTK_IS_MESSAGE_DIALOG(widget); });
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(question)));
    // Answers as the pressed button would, which lets the page's pending promise settle.
    gtk_dialog_response(GTK_DIALOG(question), c.response);
    ASSERT_TRUE(wait_for_page(view(), "window.__answer !== undefined"));
    EXPECT_EQ(evaluate(view(), "window.__answer"), c.expected);
  }
}

TEST_F(WebViewTest, OpenDialogAnswersTheChosenPathOrNull) {
  test::TempDir folder;
  auto chosen = folder.path() / "agent notes.md";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // dialog looks for it.
  std::ofstream(chosen) << "notes";

  evaluate(view(), "window.__chosen = undefined; __QUILLMARSH__.open({directory: false, multiple: false,"
                   " title: 'Select a knowledge file'}).then(p => window.__chosen = JSON.stringify(p))");
  GtkWidget* dialog = wait_for_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select a knowledge file");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // The chooser reads the folder in the background, so the selection takes effect later. The loop
  // below waits until the dialog names the file itself; accepting earlier could return no path.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
  ASSERT_TRUE(test::spin_until([&] {
    char* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool ready = selected && chosen == selected;
    g_free(selected);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(wait_for_page(view(), "window.__chosen !== undefined"));
  // The page stored the path as JSON text, so the expected path is encoded the same way.
  EXPECT_EQ(evaluate(view(), "window.__chosen"), nlohmann::json(chosen.string()).dump());

  evaluate(view(), "window.__chosen = undefined; __QUILLMARSH__.open({directory: true})"
                   ".then(p => window.__chosen = JSON.stringify(p))");
  dialog = wait_for_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // No folder is chosen this time: cancelling has to answer null, whose JSON text "null" still
  // differs from the undefined of an unanswered call.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_for_page(view(), "window.__chosen !== undefined"));
  EXPECT_EQ(evaluate(view(), "window.__chosen"), "null");
}

TEST_F(WebViewTest, SaveDialogSuggestsTheNameAndFilter) {
  test::TempDir folder;
  // The one default path has to be split by the program: its last part becomes the suggested name
  // and the rest the folder, which are checked separately below.
  evaluate(view(), "window.__chosen = undefined; __QUILLMARSH__.save({defaultPath: " +
                       nlohmann::json((folder.path() / "campaign-report.xlsx").string()).dump() +
                       ", filters: [{name: 'Excel workbook', extensions: ['xlsx']}]})"
                       ".then(p => window.__chosen = JSON.stringify(p))");
  GtkWidget* dialog = wait_for_chooser();
  ASSERT_NE(dialog, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "campaign-report.xlsx");
  g_free(name);
  ASSERT_NE(gtk_file_chooser_get_filter(chooser), nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser)), "Excel workbook");
  // The folder is also set in the background. Accepting before it is in place could join the name
  // to another folder.
  ASSERT_TRUE(test::spin_until([&] {
    char* current = gtk_file_chooser_get_current_folder(chooser);
    bool ready = current && folder.path() == current;
    g_free(current);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(wait_for_page(view(), "window.__chosen !== undefined"));
  // Nothing was typed or selected, so the answer is the suggested folder and name put together
  // again.
  EXPECT_EQ(evaluate(view(), "window.__chosen"), nlohmann::json((folder.path() / "campaign-report.xlsx").string()).dump());
}

TEST_F(WebViewTest, WindowThemeFollowsThePage) {
  GtkSettings* settings = gtk_settings_get_default();
  // Reads the setting GTK applies to the whole process, which is what the window's own frame and
  // native dialogs follow.
  auto prefers_dark = [&] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark == TRUE;
  };
  EXPECT_EQ(settle("__QUILLMARSH__.setTheme('dark')"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(prefers_dark());
  EXPECT_EQ(settle("__QUILLMARSH__.setTheme('light')"), R"({"ok":true,"value":null})");
  EXPECT_FALSE(prefers_dark());
  // A name outside the two themes is refused with plain text, as a failing command is.
  EXPECT_EQ(settle("__QUILLMARSH__.setTheme('sepia')"),
            R"({"ok":false,"error":"The window theme must be light or dark.","type":"string"})");
}

// What WebKit draws differently from Chromium: the dialogs' keys, the grids of their forms, the selects.
TEST_F(WebViewTest, DialogsCloseOnEscapeAndDrawTheirOwnControls) {
  // A version in the status bar means that the workspace has loaded its data, so the header's
  // button is ready to be clicked.
  ASSERT_TRUE(wait_for_page(view(), "/^v/.test((document.querySelector('.status-runtime') || {}).textContent || '')"));
  evaluate(view(), "document.querySelector('.header-action').click()");
  ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.modal .form-grid') !== null"));
  // Fields side by side in a two-column grid start at the same height.
  EXPECT_EQ(evaluate(view(),
                     "[...document.querySelectorAll('.modal .form-grid')].every(g => { const f = [...g.children]"
                     ".filter(c => c.classList.contains('field')); return f.length < 2 || Math.round(f[1]"
                     ".getBoundingClientRect().top - f[0].getBoundingClientRect().top) === 0; }) ? 'aligned' : 'shifted'"),
            "aligned");
  // Selects are drawn by the stylesheet, not as the platform's combo box.
  EXPECT_EQ(evaluate(view(),
                     "[...document.querySelectorAll('.modal .field select')].every(s => { const c = getComputedStyle(s);"
                     " return (c.webkitAppearance || c.appearance) === 'none'; }) ? 'styled' : 'native'"),
            "styled");
  // This key event is made inside the page and tests only the page's own handling; the next test
  // sends Escape through the X server.
  evaluate(view(), "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  EXPECT_TRUE(wait_for_page(view(), "document.querySelectorAll('[role=dialog]').length === 0"));
}

TEST_F(WebViewTest, ARealEscapeClosesAnUntouchedDialogAndAsksBeforeDiscardingWhatWasTyped) {
  ASSERT_TRUE(wait_for_page(view(), "/^v/.test((document.querySelector('.status-runtime') || {}).textContent || '')"));
  // key_press gives the X focus to the window only. Inside it GTK hands keys to its focused
  // widget, which has to be the web view.
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  // The window tests share one X server: a key another window took is pressed again.
  const auto escape_until = [&](const std::string& condition) {
    // Escape is sent again only when the condition has not come true within 5 seconds. A blind
    // repeat could answer the next question as well.
    for (int attempt = 0; attempt < 5; ++attempt) {
      key_press(view(), XK_Escape);
      if (wait_for_page(view(), condition, 5s)) return true;
    }
    return false;
  };
  const std::string closed = "document.querySelectorAll('[role=dialog]').length === 0";
  const std::string asked = "document.querySelector('.discard-question') !== null";
  const std::string field = "document.querySelector('.modal input')";
  const auto open_dialog = [&] {
    // Reports whether an input field appeared, so that typing and the value checks have something
    // to work on.
    evaluate(view(), "document.querySelector('.header-action').click()");
    return wait_for_page(view(), field + " !== null");
  };

  ASSERT_TRUE(open_dialog());
  ASSERT_TRUE(escape_until(closed)) << "an untouched dialog closes at once";

  ASSERT_TRUE(open_dialog());
  // Setting a value from a script fires no event, so the input event is sent by hand; through it
  // the page learns that something was typed.
  evaluate(view(), "(() => { const input = " + field + "; input.focus(); input.value = 'Spring launch';"
                   " input.dispatchEvent(new Event('input', {bubbles: true})); })()");
  ASSERT_TRUE(escape_until(asked));
  EXPECT_EQ(evaluate(view(), "document.querySelector('.discard-question p').textContent.trim()"),
            "Discard what you entered in this dialog?");
  // Escape on the question keeps the dialog and what was typed.
  ASSERT_TRUE(escape_until("!(" + asked + ")"));
  EXPECT_EQ(evaluate(view(), field + ".value"), "Spring launch");
  // The previous Escape only closed the question, so the dialog with its text is still there and
  // has to ask again.
  ASSERT_TRUE(escape_until(asked));
  evaluate(view(), "[...document.querySelectorAll('.discard-question button')].find(b => b.textContent.trim() === 'Discard').click()");
  EXPECT_TRUE(wait_for_page(view(), closed));
}

// A frame over an inbox of long messages: how WebKit lays out the reader, the settings and the template
// editor. The classic frame unless a test opens the other.
class PageWebViewTest : public WebViewTest {
 protected:
  // Replaces the base set-up and does not call it, so one window is opened, with its answers
  // already in place.
  void SetUp() override { open_in("classic"); }

  void open_in(const std::string& layout) {
    // The answers have to be set before the window opens, because the interface reads its settings
    // and the inbox while it starts.
    commands_.answer("get_settings", {{"language", "en"}, {"appearance", "light"}, {"layoutTheme", layout}});
    commands_.answer("list_incoming_emails", long_messages());
    open(WebViewOptions{});
    ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.workspace-header h1') !== null &&"
                                      " document.documentElement.dataset.layout === '" + layout + "'", kPatience));
  }

  static constexpr std::chrono::seconds kPatience{30};

  static nlohmann::json long_messages() {
    std::string text;
    std::string markup;
    // 150 lines make the text taller than the largest tested window, so scrolling to the end is a
    // real test at each size.
    for (int line = 1; line <= 150; ++line) {
      text += "Line " + std::to_string(line) + "\n";
      markup += "<p>Paragraph " + std::to_string(line) + "</p>";
    }
    // The number is put after a zero to form the day, so it has to lie between 1 and 9. The
    // attachment's number is ten times the message's, 20 for message 2, which keeps them apart.
    const auto message = [](int id, const std::string& subject, const std::string& text, const std::string& markup) {
      return nlohmann::json{{"id", id}, {"smtpAccountId", 1}, {"accountName", "Main desk"},
                            {"accountEmail", "desk@example.com"}, {"senderName", "Ada Lovelace"},
                            {"senderEmail", "ada@example.org"}, {"toLine", "desk@example.com"}, {"ccLine", ""},
                            {"subject", subject}, {"snippet", "Line 1"}, {"textBody", text}, {"htmlBody", markup},
                            {"receivedAt", "2026-12-0" + std::to_string(id) + "T09:00:00Z"}, {"isRead", true},
                            {"isStarred", false}, {"isPinned", false}, {"isImportant", false},
                            {"localFolder", "inbox"},
                            {"attachments", nlohmann::json::array({{{"id", id * 10}, {"filename", "report.pdf"},
                                                                    {"contentType", "application/pdf"},
                                                                    {"sizeBytes", 2048}, {"isInline", false},
                                                                    {"isAvailable", true}}})}};
    };
    // One message has only plain text and the other only HTML, so both of the reader's ways of
    // showing a body are covered. The folder test copies the first one as its base.
    return nlohmann::json::array({message(2, "Long read", text + "The very last line", ""),
                                  message(1, "Long letter", "", "<html><body>" + markup + "<p id=\"end\">The end</p></body></html>")});
  }

  // The page of this navigation label, once its header shows it: through the classic sidebar, or the
  // office frame's page search.
  void go_to(const std::string& label) { ASSERT_TRUE(test::go_to_page(view(), label, kPatience)) << label; }

  // The window's inner size, once the page has it.
  void resize_to(int width, int height) {
    // GTK resizes later, from the main loop. Waiting for the page's own inner size makes sure that
    // the measurements that follow see the new layout.
    gtk_window_resize(window_->window(), width, height);
    ASSERT_TRUE(wait_for_page(view(), "innerWidth === " + std::to_string(width) +
                                          " && innerHeight === " + std::to_string(height), kPatience))
        << width << "x" << height << " (now " << evaluate(view(), "innerWidth + 'x' + innerHeight").value_or("?") << ")";
  }

  // The value of a page expression that answers JSON text.
  nlohmann::json measure(const std::string& expression) {
    auto text = evaluate(view(), "JSON.stringify(" + expression + ")");
    // Parsing without exceptions gives a discarded value for bad text, and a failed script gives
    // null. Neither is an object, so the caller's is_object check reports it.
    auto value = nlohmann::json::parse(text.value_or("null"), nullptr, false);
    // An expression that is already JSON text, such as a stored result, comes back as a string
    // after JSON.stringify and needs the second parse.
    return value.is_string() ? nlohmann::json::parse(value.get<std::string>(), nullptr, false) : value;
  }

  // A window size and the least width the reader keeps there.
  struct Size {
    int width;
    int height;
    // Only the test of open messages reads this; the others pass 0.
    int reader;
  };
  void expect_open_messages_laid_out_at(const std::vector<Size>& sizes);
  void expect_layout_builder_readable();
};

// The reader of the message open now, scrolled to its end: its columns, the Delete icon's box, and whether the
// end of the body (the text's last line, the HTML frame's bottom edge, the attachments) lies under the
// floating Refresh and Compose.
constexpr const char* kReaderAtItsEnd = R"JS((() => {
  const reader = document.querySelector('.message-reader');
  reader.scrollTop = reader.scrollHeight;
  const box = (element) => element.getBoundingClientRect();
  const actions = box(document.querySelector('.inbox-floating-actions'));
  const body = document.querySelector('.reader-text-body, .reader-html-frame');
  const ends = [body, reader.lastElementChild].map(box);
  const icon = box(document.querySelector('.reader-toolbar button[aria-label="Delete"] svg'));
  return {
    tracks: getComputedStyle(document.querySelector('.inbox-page')).gridTemplateColumns.split(' ').length,
    reader: Math.round(box(reader).width),
    list: Math.round(box(document.querySelector('.message-list-pane')).width),
    narrowClass: document.querySelector('.workspace').classList.contains('has-mobile-reader'),
    scrolls: reader.scrollHeight > reader.clientHeight + 100,
    covered: ends.some((end) => end.bottom > actions.top + 0.5 && end.right > actions.left && end.left < actions.right),
    actionsShown: actions.bottom <= innerHeight && actions.top > box(reader).top,
    icon: [Math.round(icon.width), Math.round(icon.height)],
  };
})())JS";


// The browser tests' layout check on what WebKit draws: every control inside the window and the boxes that
// clip it, nothing scrolling sideways, no grid column narrower than its content.
nlohmann::json layout_faults(WebKitWebView* view) {
  // Read from the source tree once and kept for the whole run; the check that it was found is
  // repeated on each call.
  static const std::string function = harness_function("layout.mjs", "layoutFaults");
  EXPECT_FALSE(function.empty()) << "the layout check's module";
  // The parentheses turn the declaration into an expression that can be called. An empty array
  // means no faults, while a failed script gives null, which does not equal the empty array
  // callers expect.
  auto text = evaluate(view, "JSON.stringify((" + function + ")(document.body))");
  return nlohmann::json::parse(text.value_or("null"), nullptr, false);
}

// At each size, each long message opened and scrolled to its end: three columns with a wide reader, no
// narrow-reader class, a full Delete icon, and the end clear of the floating actions.
void PageWebViewTest::expect_open_messages_laid_out_at(const std::vector<Size>& sizes) {
  go_to("Inbox");
  ASSERT_TRUE(wait_for_page(view(), "document.querySelectorAll('.message-row').length === 2", kPatience));
  for (const Size size : sizes) {
    resize_to(size.width, size.height);
    // The two messages alternate, so each click really changes the reader, also after a resize.
    for (const std::string subject : {"Long letter", "Long read"}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + subject);
      evaluate(view(), "[...document.querySelectorAll('.message-row')].find(r => r.textContent.includes(" +
                           nlohmann::json(subject).dump() + ")).click()");
      // The attachments are waited for too, since the measurement takes their box as the end of
      // the message.
      ASSERT_TRUE(wait_for_page(view(),
                                "(document.querySelector('.message-reader h2') || {}).textContent === " +
                                    nlohmann::json(subject).dump() +
                                    " && document.querySelector('.reader-attachments') !== null",
                                kPatience));
      const auto layout = measure(kReaderAtItsEnd);
      ASSERT_TRUE(layout.is_object()) << layout;
      // The computed grid value lists one width per column, as in "200px 300px 500px", so
      // splitting it at the spaces counts the columns.
      EXPECT_EQ(layout["tracks"], 3) << layout;
      EXPECT_GE(layout["reader"].get<int>(), size.reader) << layout;
      // The list has a least width of its own, so a wide reader cannot be gained by squeezing it.
      EXPECT_GE(layout["list"].get<int>(), 240) << layout;
      EXPECT_EQ(layout["narrowClass"], false) << layout;
      // The text of 150 lines is longer than any window; the HTML frame scrolls inside its own box.
      if (subject == "Long read") {
        // Here the reader's content is more than 100 pixels taller than its visible part, so
        // scrolling to the end moved it.
        EXPECT_EQ(layout["scrolls"], true) << layout;
      }
      EXPECT_EQ(layout["actionsShown"], true) << layout;
      // An end counts as covered when it reaches more than half a pixel below the buttons' top
      // edge and overlaps them sideways. With that edge at 600, a bottom at 600.4 is clear and one
      // at 601 is not.
      EXPECT_EQ(layout["covered"], false) << layout;
      EXPECT_EQ(layout["icon"], nlohmann::json::array({16, 16})) << layout;
      EXPECT_EQ(layout_faults(view()), nlohmann::json::array());
    }
  }
}

TEST_F(PageWebViewTest, AnOpenMessageKeepsThreeColumnsAndItsEndClearOfTheFloatingActions) {
  // The smallest window, the one it opens at, and common screens.
  expect_open_messages_laid_out_at(
      {{1024, 680, 360}, {1280, 800, 420}, {1366, 768, 420}, {1440, 900, 420}, {1920, 1080, 420}});
}

TEST_F(PageWebViewTest, InTheOfficeFrameTooAnOpenMessageKeepsItsColumnsAndItsEndClear) {
  // Replaces the classic window of the set-up, including its answers, by one in the office layout.
  open_in("office");
  // The office frame's rail and pane leave the reader less room at the smallest width.
  expect_open_messages_laid_out_at({{1024, 680, 300}, {1280, 800, 420}, {1920, 1080, 420}});
}

// While another folder's list is on its way WebKit keeps the rows where they were and the reader's message
// in the same frame; the dimmed list and its status beside the heading fit the smallest window and the one
// the program opens at. Then the new folder's message is read.
TEST_F(PageWebViewTest, WhileAnotherFolderIsOnItsWayTheRowsAndTheReaderStayAndTheStatusFits) {
  // A copy of the text message with a new number, subject and folder, so the reader's heading
  // tells when the other folder has arrived.
  auto sent = long_messages()[0];
  sent["id"] = 3;
  sent["subject"] = "Sent note";
  sent["localFolder"] = "sent";
  go_to("Inbox");
  ASSERT_TRUE(wait_for_page(view(), "document.querySelectorAll('.message-row').length === 2", kPatience));
  for (const Size size : std::vector<Size>{{1024, 680, 0}, {1280, 800, 0}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    resize_to(size.width, size.height);
    evaluate(view(), "[...document.querySelectorAll('.message-row')].find(r => r.textContent.includes('Long letter')).click()");
    ASSERT_TRUE(wait_for_page(view(), "(document.querySelector('.message-reader h2') || {}).textContent === 'Long letter'"
                                      " && document.querySelector('.reader-html-frame') !== null", kPatience));
    // Keeps the frame element itself, not only its position, so the later comparison can tell a
    // kept frame from an identical new one.
    evaluate(view(), "window.before = {top: document.querySelector('.message-row').getBoundingClientRect().top,"
                     " frame: document.querySelector('.reader-html-frame')}; true");
    // Must come before the click. The request then stays open, and the waiting state lasts as long
    // as the measurements need.
    commands_.hold("list_incoming_emails");
    evaluate(view(), "document.querySelector('[data-folder=\"sent\"]').click()");
    ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.message-list[aria-busy=\"true\"]') !== null", kPatience));
    const auto waiting = measure(R"JS((() => ({
      moved: Math.abs(document.querySelector('.message-row').getBoundingClientRect().top - window.before.top),
      rows: document.querySelectorAll('.message-row').length,
      reader: (document.querySelector('.message-reader h2') || {}).textContent || '',
      sameFrame: document.querySelector('.reader-html-frame') === window.before.frame,
      status: (document.querySelector('.message-list-head [role=status]') || {}).textContent || '',
    }))())JS");
    ASSERT_TRUE(waiting.is_object()) << waiting;
    // Half a pixel is allowed for rounding; a status line that pushed the rows down would move
    // them much further.
    EXPECT_LT(waiting["moved"].get<double>(), 0.5) << waiting;
    EXPECT_EQ(waiting["rows"], 2) << waiting;
    EXPECT_EQ(waiting["reader"], "Long letter") << waiting;
    // A replaced frame would load the message afresh and lose its scroll position, even if it
    // looked the same.
    EXPECT_EQ(waiting["sameFrame"], true) << waiting;
    EXPECT_EQ(waiting["status"], "Loading inbox…") << waiting;
    EXPECT_EQ(layout_faults(view()), nlohmann::json::array());

    // The new answer has to be set before the release, which sends out whatever is stored at that
    // moment.
    commands_.answer("list_incoming_emails", nlohmann::json::array({sent}));
    commands_.release("list_incoming_emails");
    ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.message-list').getAttribute('aria-busy') === 'false'"
                                      " && (document.querySelector('.message-reader h2') || {}).textContent === 'Sent note'"
                                      " && document.querySelectorAll('.message-row').length === 1"
                                      " && document.querySelector('.message-list-head [role=status]') === null", kPatience));
    // Puts the inbox back for the second size, which starts from two rows again. The release ended
    // the hold, so this request is answered at once.
    commands_.answer("list_incoming_emails", long_messages());
    evaluate(view(), "document.querySelector('.mailbox-folder-button').click()");
    ASSERT_TRUE(wait_for_page(view(), "document.querySelectorAll('.message-row').length === 2", kPatience));
  }
}

// The template editor's layout builder at the smallest window and the one it opens at: its structure column
// stays readable (the panes stack where three do not fit) and nothing of the page leaves the window.
void PageWebViewTest::expect_layout_builder_readable() {
  go_to("Email Template");
  // Waits for a block inside the editor, since the measurement below needs the heading and the
  // blocks to be drawn.
  ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.layout-editor .layout-block') !== null", kPatience));
  for (const Size size : std::vector<Size>{{1024, 680, 0}, {1280, 800, 0}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    resize_to(size.width, size.height);
    const auto stage = measure(R"JS((() => {
      const stage = document.querySelector('.layout-stage');
      const heading = stage.querySelector('.layout-stage-heading').getBoundingClientRect();
      const blocks = stage.querySelector('.layout-blocks').getBoundingClientRect();
      return {width: Math.round(stage.getBoundingClientRect().width), clear: heading.bottom <= blocks.top + 0.5};
    })())JS");
    ASSERT_TRUE(stage.is_object()) << stage;
    // The least width holds at both sizes, whether the panes stand side by side or stacked.
    EXPECT_GE(stage["width"].get<int>(), 180) << stage;
    // The heading has to end above the first block, with half a pixel allowed for rounding;
    // overlapping text would make this false.
    EXPECT_EQ(stage["clear"], true) << stage;
    EXPECT_EQ(layout_faults(view()), nlohmann::json::array());
  }
}

TEST_F(PageWebViewTest, TheLayoutBuilderKeepsItsStructureColumnReadable) { expect_layout_builder_readable(); }

TEST_F(PageWebViewTest, InTheOfficeFrameTooTheLayoutBuilderKeepsItsStructureColumnReadable) {
  open_in("office");
  expect_layout_builder_readable();
}

// The language and country names the pages offer come from the web view's own locale data, which WebKit
// and Chromium each carry: here they are WebKit's. The Settings page that offers the interface languages
// fits the smallest window and the one the program opens at.
TEST_F(PageWebViewTest, LanguageAndCountryNamesComeFromWebKitsLocaleData) {
  evaluate(view(), "Promise.all([import('/shell/language.js'), import('/pages/contacts/options.js')]).then(([l, o]) => {"
                   " window.namesRead = JSON.stringify({"
                   " languages: l.LANGUAGE_OPTIONS.length,"
                   " named: l.LANGUAGE_OPTIONS.filter((x) => x.name !== x.code).length,"
                   " sorted: l.LANGUAGE_OPTIONS.every((x, i, all) => i === 0 || all[i - 1].name.localeCompare(x.name, 'en') <= 0),"
                   " malay: (l.LANGUAGE_OPTIONS.find((x) => x.code === 'ms') || {}).name,"
                   " chinese: (l.LANGUAGE_OPTIONS.find((x) => x.code === 'zh') || {}).name,"
                   " germanInMalay: l.languageDisplayName('de', 'ms'),"
                   " countries: o.COUNTRY_OPTIONS.length,"
                   " malaysia: JSON.stringify(o.COUNTRY_OPTIONS.find((x) => x.name === 'Malaysia') || null),"
                   " foundByName: !!o.findLanguageByName('Malay') }); },"
                   " (error) => { window.namesRead = JSON.stringify({error: String(error)}); })");
  // The page stores a text on failure as well, so a module that cannot be imported ends this wait
  // and shows its error below instead of running into the limit.
  ASSERT_TRUE(wait_for_page(view(), "window.namesRead !== undefined", kPatience));
  const auto names = measure("window.namesRead");
  ASSERT_TRUE(names.is_object()) << names;
  ASSERT_FALSE(names.contains("error")) << names;
  // The counts are lower bounds, so locale data with more languages or countries passes as well.
  EXPECT_GE(names["languages"].get<int>(), 150) << names;
  // A language whose name equals its code counts as unnamed, so equal totals mean that each
  // language on offer has a real name.
  EXPECT_EQ(names["named"], names["languages"]) << names;
  EXPECT_EQ(names["sorted"], true) << names;
  EXPECT_EQ(names["malay"], "Malay") << names;
  EXPECT_EQ(names["chinese"], "Chinese") << names;
  // Asks for German in Malay, which shows that names are also found in a display language other
  // than English.
  EXPECT_NE(names["germanInMalay"], "de") << names;
  EXPECT_GE(names["countries"].get<int>(), 200) << names;
  // The page stored this entry as JSON text, so a country that was not found is the string "null"
  // and not a JSON null.
  EXPECT_NE(names["malaysia"], "null") << names;
  EXPECT_EQ(names["foundByName"], true) << names;

  go_to("Settings");
  ASSERT_TRUE(wait_for_page(view(), "document.querySelector('.settings-navigation-item.is-active') !== null", kPatience));
  for (const Size size : std::vector<Size>{{1024, 680, 0}, {1280, 800, 0}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    resize_to(size.width, size.height);
    EXPECT_EQ(layout_faults(view()), nlohmann::json::array());
  }
}

// The measuring code of the browser tests' contrast check, evaluated here on what WebKit computes: it answers
// the texts under `root_selector` below their ratio and how many it measured.
nlohmann::json contrast_under(WebKitWebView* view, const std::string& root_selector) {
  static const std::string function = harness_function("contrast.mjs", "lowContrastTexts");
  EXPECT_FALSE(function.empty()) << "the contrast check's module";
  // The page function adds each text it measures to the array passed as its second argument. The
  // array's length is returned next to the failures, so a caller can tell "all readable" from
  // "nothing looked at".
  auto text = evaluate(view, "(() => { const measured = []; const low = (" + function + ")(document.querySelector(" +
                                 nlohmann::json(root_selector).dump() +
                                 "), measured); return JSON.stringify({low, measured: measured.length}); })()");
  return nlohmann::json::parse(text.value_or("null"), nullptr, false);
}

// Three dialogs opened with a real Enter on their focused opener: the focus lands inside, 40 real Tabs and
// 40 Shift+Tabs never leave it, and a real Escape gives the focus back to the opener.
TEST_F(PageWebViewTest, RealKeysStayInsideADialogAndEscapeGivesTheFocusBackToItsOpener) {
  struct Opening {
    std::string page;
    // A script that brings the opener onto the page, such as choosing a settings section; empty
    // when the page shows it from the start.
    std::string before;
    std::string opener;
  };
  const std::vector<Opening> openings = {
      {"Dashboard", "", ".header-action"},
      {"Settings", "document.querySelector('.settings-navigation-item[data-section=about]').click()", ".about-agreement-button"},
      {"Settings", "document.querySelector('.settings-navigation-item[data-section=analytics]').click()",
       ".settings-pane .help-button"},
  };
  // Takes the last modal element that is not inside an inert part of the page, so with stacked
  // dialogs the one in use is tested.
  const std::string top = "[...document.querySelectorAll('[aria-modal=true]')].filter(d => !d.closest('[inert]')).at(-1)";
  const std::string open = "(" + top + ") !== undefined";
  // Focus on the dialog's own box does not count; it has to be on an element within it.
  const std::string inside = "(() => { const d = " + top + "; const a = document.activeElement;"
                             " return Boolean(d && a && a !== d && d.contains(a)); })()";
  gtk_widget_grab_focus(GTK_WIDGET(view()));
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.opener);
    go_to(opening.page);
    if (!opening.before.empty()) evaluate(view(), opening.before);
    const std::string opener = "document.querySelector(" + nlohmann::json(opening.opener).dump() + ")";
    ASSERT_TRUE(wait_for_page(view(), opener + " !== null", kPatience));
    // The window tests share one X server: a key another window took is pressed again.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
      // The opener gets the focus before each attempt, because Enter acts on whatever holds it.
      // The loop ends with the first dialog, so a second Enter cannot press something inside.
      evaluate(view(), opener + ".focus()");
      key_press(view(), XK_Return);
      opened = wait_for_page(view(), open, 5s);
    }
    ASSERT_TRUE(opened);
    EXPECT_TRUE(wait_for_page(view(), inside, 5s));
    for (const bool shifted : {false, true}) {
      // The 40 presses go forwards first and then backwards, so the focus is tested at both ends
      // of the dialog.
      for (int press = 0; press < 40; ++press) {
        key_press(view(), XK_Tab, shifted);
        // key_press only sends the events. The loop has to turn before the page has moved its
        // focus, or the check would look at the previous element.
        quillmarsh::test::spin_for(20ms);
        ASSERT_EQ(evaluate(view(), inside), "true")
            << (shifted ? "Shift+Tab " : "Tab ") << press + 1 << " reached "
            << evaluate(view(), "document.activeElement ? document.activeElement.outerHTML.slice(0, 120) : 'nothing'").value_or("?");
      }
    }
    bool closed = false;
    for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
      key_press(view(), XK_Escape);
      closed = wait_for_page(view(), "!(" + open + ")", 5s);
    }
    ASSERT_TRUE(closed);
    // Focus may return a little after the dialog is gone, so this is waited for and not read once.
    EXPECT_TRUE(wait_for_page(view(), "document.activeElement === " + opener, 5s));
  }
}

TEST_F(PageWebViewTest, SettingsNavigationAndTheActiveTemplateTabAreReadableInBothThemes) {
  struct Place {
    std::string page;
    std::string root;
    std::string ready;
    // The least number of texts that must have been measured. Without it a selector that matches
    // too little would pass with an empty list of failures.
    int texts;
  };
  const std::vector<Place> places = {
      {"Settings", ".settings-navigation", ".settings-navigation-item.is-active", 4},
      {"Email Template", ".template-mode-tabs", ".template-mode-tabs [role=tab].is-active", 3},
  };
  for (const std::string theme : {"light", "dark"}) {
    // The theme is set on the document directly, without a saved setting. The colour scheme is set
    // along with it, as it decides how the browser draws its own controls.
    evaluate(view(), "document.documentElement.dataset.theme = '" + theme +
                         "'; document.documentElement.style.colorScheme = '" + theme + "'");
    for (const auto& place : places) {
      SCOPED_TRACE(theme + " " + place.page);
      go_to(place.page);
      // The active entry has to be there before measuring, because its colours are among those
      // being tested.
      ASSERT_TRUE(wait_for_page(view(), "document.querySelector(" + nlohmann::json(place.ready).dump() + ") !== null",
                                kPatience));
      // Colours settle after the theme's cross-fade.
      ASSERT_TRUE(wait_for_page(view(), "document.getAnimations().length === 0", kPatience));
      const auto named = contrast_under(view(), place.root);
      ASSERT_TRUE(named.is_object()) << named;
      EXPECT_GE(named["measured"].get<int>(), place.texts) << named;
      EXPECT_EQ(named["low"], nlohmann::json::array()) << named;
      // The named part is checked first for enough texts; this second pass then covers the rest of
      // the page in the same theme.
      const auto page = contrast_under(view(), ".workspace");
      EXPECT_EQ(page["low"], nlohmann::json::array()) << page;
    }
  }
}

TEST(EmbeddedAssets, ServeThePageAndItsFiles) {
  ASSERT_TRUE(find_asset("/index.html"));
  ASSERT_TRUE(find_asset("/shell/main.js"));
  ASSERT_TRUE(find_asset("/styles/index.css"));
  ASSERT_TRUE(find_asset("/vendor/preact.js"));
  ASSERT_TRUE(find_asset("/i18n/translator.js"));
  ASSERT_TRUE(find_asset("/i18n/zh-CN.js"));
  ASSERT_TRUE(find_asset("/quillmarsh-logo.png"));
  ASSERT_TRUE(find_asset("/assets/lumbrook.png"));
  ASSERT_TRUE(find_asset("/quillmarsh-icon.png"));
  EXPECT_FALSE(find_asset("/missing.js"));
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/shell/main.js"), "text/javascript; charset=utf-8");
  // The only dot is in the folder's name. It must not be read as a file extension, so the general
  // binary type is answered.
  EXPECT_EQ(content_type_for("/a.b/noext"), "application/octet-stream");
  EXPECT_TRUE(is_own_url("quillmarsh://app/index.html"));
  // The host must match as a whole: here "app" is only the beginning of another host's name. In
  // the next address "app" is the user part and the host comes after the @ sign, and the last one
  // has the right host but another scheme.
  EXPECT_FALSE(is_own_url("quillmarsh://app.evil/index.html"));
  EXPECT_FALSE(is_own_url("quillmarsh://app@evil/"));
  EXPECT_FALSE(is_own_url("https://app/index.html"));
}

TEST(ApplicationContextTest, VersionMustBeSemantic) {
  EXPECT_TRUE(is_semantic_version("2.3.5"));
  // A pre-release part after the hyphen and build data after the plus sign are both allowed. The
  // two refusals below are a missing third number and a leading zero.
  EXPECT_TRUE(is_semantic_version("1.0.0-rc.1+build.5"));
  EXPECT_FALSE(is_semantic_version("2.3"));
  EXPECT_FALSE(is_semantic_version("02.3.5"));
  auto built = build_application_context();
  ASSERT_TRUE(built) << built.error();
  // The version built into the program has to be the one the context reports, and that same text
  // appears in the status bar and in the prepared runtime status.
  EXPECT_EQ(built->version, QUILLMARSH_VERSION);
  EXPECT_NE(built->icon, nullptr);
}

}  // namespace
}  // namespace quillmarsh::desktop
