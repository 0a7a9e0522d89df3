// The real interface in the real window over the real backend: a stored dark appearance reaches the
// window theme once the workspace has read the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "desktop/support/gtk_support.hpp"
#include "desktop/support/real_backend.hpp"
#include "runtime/app.hpp"
#include "shell/command_table.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/main_window.hpp"
#include "runtime/registry.hpp"
#include "runtime/runtime.hpp"
#include "shell/setup.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;

bool window_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark == TRUE;
}

using StoredAppearanceTest = test::RealBackendTest;

TEST_F(StoredAppearanceTest, StoredDarkAppearanceReachesTheWindowTheme) {
  ASSERT_NO_FATAL_FAILURE(accept_and_save_settings({{"appearance", "dark"}}));

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  auto context = build_application_context();
  ASSERT_TRUE(context) << context.error();
  MainWindow window(nullptr, *context, handler(), WebViewOptions{});
  window.load(context->start_url);
  window.show();
  // Local storage starts empty, so the page opens light and turns dark from the stored settings.
  EXPECT_TRUE(test::wait_for_page(window.view(), "document.documentElement.dataset.theme === 'dark'"
                                                 " && !!document.querySelector('.app-shell')",
                                  30s));
  EXPECT_TRUE(test::spin_until(window_prefers_dark, 60s)) << "the window theme stayed light";
  EXPECT_EQ(test::evaluate(window.view(), "localStorage.getItem('quillmarsh.appearance')"), "dark");
}

}  // namespace
}  // namespace quillmarsh::desktop
