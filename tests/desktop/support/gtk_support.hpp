#pragma once
// Helpers for driving GTK and WebKit inside a test.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quillmarsh::test {

// Opens the display once; the test run provides an X server (QUILLMARSH_TEST_DISPLAY, else DISPLAY).
bool gtk_ready();

// Runs the main loop until `done` holds or the time is up; returns whether it held.
// The limits are generous: a busy or small machine may run the window and its web process late.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

void spin_for(std::chrono::milliseconds time);

// Evaluates a script in the page's main world and answers its value as text (JSON for objects),
// or nullopt when the script failed.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script);

// Waits until `expression` evaluates to true in the page.
bool wait_for_page(WebKitWebView* view, const std::string& expression,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// A left click at a point of the page (CSS pixels from the view's corner), through the X server as the
// user's pointer makes it.
void pointer_click(WebKitWebView* view, int x, int y);

// A key pressed and released through the X server as the user's keyboard sends it (`keysym` an X keysym,
// XK_Tab and the like), with Shift held when `shifted`, after the window was raised and given the focus.
void key_press(WebKitWebView* view, unsigned long keysym, bool shifted = false);

// The text of a page function exported by one of the browser tests' harness modules (tests/ui/harness/),
// from its declaration to the end of the module: the function is the module's last. Empty when not found.
std::string harness_function(const std::string& module, const std::string& name);

// A file of the source tree (a catalog, a harness module) as text; empty when it cannot be read.
std::string source_text(const std::string& path);

// Opens the page of this navigation label through the classic sidebar or the office frame's page search;
// answers whether its header showed it within `limit`.
bool go_to_page(WebKitWebView* view, const std::string& label, std::chrono::milliseconds limit);

}  // namespace quillmarsh::test
