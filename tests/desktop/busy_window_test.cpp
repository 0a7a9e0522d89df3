// The real window over the real backend while a long command runs: the page keeps drawing and answers
// a click, because no command runs on the window's thread.
#include <gtest/gtest.h>

#include "desktop/support/gtk_support.hpp"
#include "desktop/support/real_backend.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;

using BusyWindowTest = test::RealBackendTest;

// Every animation frame's time since the one before, the longest kept.
constexpr const char* kWatchFrames = R"JS((() => {
  window.__frames = { longest: 0, count: 0, last: performance.now() };
  const tick = (now) => {
    const frames = window.__frames;
    if (now - frames.last > 200) (frames.gaps = frames.gaps || []).push([Math.round(frames.last), Math.round(now - frames.last)]);
    frames.longest = Math.max(frames.longest, now - frames.last);
    frames.last = now;
    frames.count += 1;
    if (!frames.stop) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})())JS";

// The Help page's button in the navigation: its label and its centre.
constexpr const char* kOtherPage = R"JS((() => {
  const button = [...document.querySelectorAll('.sidebar .nav-item')].find((b) => b.textContent.trim() === 'Help');
  const box = button.getBoundingClientRect();
  return JSON.stringify({ label: button.textContent.trim(), x: Math.round(box.left + box.width / 2),
                          y: Math.round(box.top + box.height / 2) });
})())JS";

TEST_F(BusyWindowTest, WhileAnExportOfTwoHundredThousandContactsRunsThePageDrawsAndAnswersAClick) {
  // The classic frame: its sidebar shows every page's button at once.
  ASSERT_NO_FATAL_FAILURE(accept_and_save_settings({{"layoutTheme", "classic"}}));
  ASSERT_NO_FATAL_FAILURE(seed(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "INSERT INTO contacts (email, first_name, last_name, display_name, company, notes, consent_source, custom_fields) "
      "SELECT 'person' || i || '@example.com', 'First' || i, 'Last', 'First' || i || ' Last', 'Company ' || (i % 500), "
      "'Met at the fair, stand ' || i, 'test', '{\"tier\":\"Gold\"}' FROM n"));
  WebKitWebView* view = open_window();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(test::wait_for_page(view, "!!document.querySelector('.workspace-header h1') &&"
                                        " document.documentElement.dataset.layout === 'classic'", 60s))
      << "the workspace did not open";

  test::evaluate(view, "window.__exported = undefined; window.__QUILLMARSH__.invoke('export_contacts', {})"
                       ".then((path) => window.__exported = {path}, (error) => window.__exported = {error})");
  test::evaluate(view, kWatchFrames);
  // The export is under way, and the page says so.
  ASSERT_TRUE(test::wait_for_page(view, "document.documentElement.dataset.busy !== undefined", 10s));
  ASSERT_TRUE(test::wait_for_page(view, "document.querySelectorAll('.sidebar .nav-item').length > 1", 10s));
  auto other = nlohmann::json::parse(test::evaluate(view, kOtherPage).value_or("null"), nullptr, false);
  if (other.is_string()) other = nlohmann::json::parse(other.get<std::string>(), nullptr, false);
  ASSERT_TRUE(other.is_object()) << other;
  test::pointer_click(view, other["x"].get<int>(), other["y"].get<int>());
  const std::string header = "(document.querySelector('.workspace-header h1') || {}).textContent === " +
                             nlohmann::json(other["label"]).dump();
  EXPECT_TRUE(test::wait_for_page(view, header, 10s)) << "the click on " << other["label"] << " was not answered";
  EXPECT_EQ(test::evaluate(view, "window.__exported === undefined"), "true")
      << "the export ended before the click was answered: it proves nothing";

  ASSERT_TRUE(test::wait_for_page(view, "window.__exported !== undefined", 300s));
  test::evaluate(view, "window.__frames.stop = true");
  EXPECT_EQ(test::evaluate(view, "window.__exported.error === undefined"), "true")
      << test::evaluate(view, "String(window.__exported.error)").value_or("");
  auto frames = nlohmann::json::parse(test::evaluate(view, "JSON.stringify(window.__frames)").value_or("{}"), nullptr, false);
  if (frames.is_string()) frames = nlohmann::json::parse(frames.get<std::string>(), nullptr, false);
  EXPECT_GT(frames.value("count", 0), 20) << frames;
  // A window that stops drawing while the export runs shows a gap of seconds; shorter gaps under a loaded
  // machine and software rendering are timing, not a blocked thread.
  EXPECT_LE(frames.value("longest", 1e9), 1000.0) << frames;
  EXPECT_TRUE(test::wait_for_page(view, "document.documentElement.dataset.busy === undefined", 5s));
}

}  // namespace
}  // namespace quillmarsh::desktop
