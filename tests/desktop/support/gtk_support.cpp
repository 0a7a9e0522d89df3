/*
 * Drives a GTK window and its WebKit page from the test's own thread by turning the default main
 * loop by hand. gtk_ready has to succeed before a test touches a widget. After that evaluate
 * starts a script and spins until the callback has stored its answer, wait_for_page repeats
 * evaluate until an expression is true, and go_to_page combines the two. pointer_click and
 * key_press put events on the X server instead and return before the page has seen them, so the
 * caller has to keep the loop turning afterwards.
 */
#include "desktop/support/gtk_support.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

// Last: Xlib's macros (Status, None, True) would rename what the headers above declare.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include "test_paths.hpp"

namespace quillmarsh::test {

bool gtk_ready() {
  static const bool ready = [] {
    // The test run's X server is handed to the window tests only.
    if (const char* display = g_getenv("QUILLMARSH_TEST_DISPLAY")) g_setenv("DISPLAY", display, FALSE);
    // The web process renders in software under the test X server.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // The environment must be complete by now: GTK reads DISPLAY here, and the web process
    // inherits these variables later. The static remembers a failure as well, so GTK is not tried
    // again in this process.
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, since without events a blocking one could sleep past the
    // deadline. The 2 ms pause comes only when nothing was dispatched, which keeps the wait from
    // using a whole processor.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  auto deadline = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
}

std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    // Kept apart from the text because a failed script finishes without one; the wait would
    // otherwise last its full 30 seconds.
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback: an answer that comes after the wait gave up lands in live memory.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap copy passed as data, so this reference is freed when the callback
        // ends, however late that is.
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& outcome = **held;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          // Arrays count as objects here. Other values take their script text, so a boolean
          // arrives as "true" and a missing value as "undefined".
          char* text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : jsc_value_to_string(value);
          outcome.text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        outcome.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  // The result is not needed: after a timeout the text is still unset, and the caller gets nullopt
  // as for a failed script.
  spin_until([&] { return outcome->done; }, std::chrono::seconds(30));
  return outcome->text;
}

bool wait_for_page(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Boolean() makes any truthy value read "true". An expression that throws, say on an element
    // not there yet, gives nullopt and is simply tried again.
    auto value = evaluate(view, "Boolean(" + expression + ")");
    if (value == "true") return true;
    spin_for(std::chrono::milliseconds(50));
  }
  return false;
}

void pointer_click(WebKitWebView* view, int x, int y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int in_window_x = 0;
  int in_window_y = 0;
  // The screen position is the sum of three offsets: point (10, 20) of a view at (0, 40) in a
  // window at (100, 50) gives (110, 110).
  gtk_widget_translate_coordinates(GTK_WIDGET(view), toplevel, x, y, &in_window_x, &in_window_y);
  GdkWindow* window = gtk_widget_get_window(toplevel);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  // The motion must come first, because a faked button press lands wherever the pointer is.
  XTestFakeMotionEvent(display, -1, origin_x + in_window_x, origin_y + in_window_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void key_press(WebKitWebView* view, unsigned long keysym, bool shifted) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GdkWindow* window = gtk_widget_get_window(toplevel);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  gdk_window_raise(window);
  XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode code = XKeysymToKeycode(display, keysym);
  // Shift is released again after the key; left down, it would change the keys that follow.
  if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XFlush(display);
}

std::string source_text(const std::string& path) {
  std::ifstream file(std::string(QUILLMARSH_SOURCE_DIR "/") + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string harness_function(const std::string& module, const std::string& name) {
  const auto source = source_text("tests/ui/harness/" + module);
  const auto start = source.find("function " + name);
  // Starts at the word "function", so a preceding "export" is left out and the text can be wrapped
  // in parentheses and called.
  return start == std::string::npos ? std::string() : source.substr(start);
}

bool go_to_page(WebKitWebView* view, const std::string& label, std::chrono::milliseconds limit) {
  // A JSON string is also a valid script literal, so quotes in a label cannot break the scripts
  // below.
  const auto quoted = nlohmann::json(label).dump();
  const std::string find = "[...document.querySelectorAll('.sidebar .nav-item, .office-search-result')]"
                           ".find(b => (b.querySelector('.office-search-result-label') || b).textContent.trim() === " + quoted + ")";
  evaluate(view, "(() => { const input = document.querySelector('.office-page-search input'); if (input) {"
                 " input.value = " + quoted + "; input.dispatchEvent(new Event('input', {bubbles: true})); } })()");
  if (!wait_for_page(view, find + " !== undefined", limit)) return false;
  evaluate(view, find + ".click()");
  return wait_for_page(view, "(document.querySelector('.workspace-header h1') || {}).textContent === " + quoted, limit);
}

}  // namespace quillmarsh::test
