// The archived dialog in the real window over 100,000 archived contacts: its newest rows show while the
// whole list is still on its way, and once it is in, the table reaches the oldest contact.
#include <gtest/gtest.h>

#include "desktop/support/gtk_support.hpp"
#include "desktop/support/real_backend.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;

using ArchivedContactsWindowTest = test::RealBackendTest;

// Only rows carrying a contact id match, so a row without one never counts as drawn. The text is a
// bare expression, so the test can append .length, an index or a spread to it.
constexpr const char* kRows = "document.querySelectorAll('.archived-contacts-dialog tbody tr[data-contact-id]')";
constexpr const char* kSelectAll =
    "document.querySelector('.archived-contacts-dialog input[aria-label=\"Select all archived contacts\"]')";

TEST_F(ArchivedContactsWindowTest, TheNewestRowsShowWhileEveryArchivedContactLoadsAndTheTableThenReachesTheOldest) {
  // A fatal failure inside a helper returns only from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(accept_and_save_settings({{"layoutTheme", "classic"}}));
  // Each created_at is i seconds after midnight: person1 gets 00:00:01 and person100000 gets
  // 03:46:40 the next day, so the highest number is the newest. The shared archived_at cannot
  // decide the order.
  ASSERT_NO_FATAL_FAILURE(seed(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO contacts (email, first_name, last_name, display_name, consent_source, archived_at, created_at) "
      "SELECT 'person' || i || '@example.com', 'First' || i, 'Last', 'First' || i || ' Last', 'test', "
      "'2026-01-01 00:00:00', datetime('2026-01-01', '+' || i || ' seconds') FROM n"));
  WebKitWebView* view = open_window();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(test::wait_for_page(view, "document.querySelectorAll('.sidebar .nav-item').length > 1", 60s))
      << "the workspace did not open";
  test::evaluate(view, "[...document.querySelectorAll('.sidebar .nav-item')]"
                       ".find((b) => b.textContent.trim() === 'Contacts').click()");
  // Kept as an expression, not a result: the wait and the click each look the button up afresh, so
  // a redraw in between does no harm.
  const std::string button = "[...document.querySelectorAll('.contacts-action-row button')]"
                             ".find((b) => b.textContent.trim() === 'Archived contacts')";
  ASSERT_TRUE(test::wait_for_page(view, "!!" + button, 30s)) << "the Contacts page did not open";
  test::evaluate(view, button + ".click()");

  ASSERT_TRUE(test::wait_for_page(view, std::string(kRows) + ".length > 0", 30s)) << "no archived row was drawn";
  EXPECT_EQ(test::evaluate(view, std::string(kRows) + "[0].textContent.includes('person100000@example.com')"), "true");
  // The whole list takes seconds more: until it is in, "Select all" would stand for the first rows only.
  EXPECT_EQ(test::evaluate(view, std::string(kSelectAll) + ".disabled"), "true")
      << "the first rows came with the whole list: the newest were not asked for first";

  ASSERT_TRUE(test::wait_for_page(view, "!" + std::string(kSelectAll) + ".disabled", 180s))
      << "the whole list never arrived";
  EXPECT_EQ(test::evaluate(view, "!document.querySelector('.archived-contacts-loading')"), "true");
  // Scrolling past the end is clamped to the last position. The function wrapper keeps wrap out of
  // the page's global names.
  test::evaluate(view, "(() => { const wrap = document.querySelector('.archived-contacts-wrap');"
                       " wrap.scrollTop = wrap.scrollHeight; })()");
  // The at sign right after the 1 keeps person10 or person100000 from matching. Any drawn row may
  // hold it, so extra rows drawn around the visible ones do not matter.
  EXPECT_TRUE(test::wait_for_page(
      view, "[..." + std::string(kRows) + "].some((row) => row.textContent.includes('person1@example.com'))", 15s))
      << "the table's end does not show the oldest archived contact";
}

}  // namespace
}  // namespace quillmarsh::desktop
