// The real interface in the real window over the real backend: a stored dark appearance reaches the
// window theme once the workspace has read the settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "desktop/support/gtk_support.hpp"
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

class StoredAppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::gtk_ready()) << "these tests need an X display (scripts/test starts one)";
    ASSERT_EQ(setenv("HOME", home_.path().c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1), 0);
    // The workspace's update check asks a closed loopback port, never the maker's address.
    ASSERT_EQ(setenv("QUILLMARSH_WEBSITE_API_ORIGIN", "https://127.0.0.1:9", 1), 0);
    app_ = std::make_unique<runtime::App>(runtime_, runtime::App::Services{});
    auto setup = shell::run_setup(*app_, {"quillmarsh"});
    ASSERT_TRUE(setup) << setup.error();
  }

  // One command through the registry, as the window's bridge sends it.
  runtime::Answer call(const std::string& name, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<runtime::Answer>>();
    auto future = answer->get_future();
    runtime::Resolver resolve = [answer](runtime::Answer result) { answer->set_value(std::move(result)); };
    if (!registry_.handle(*app_, name, std::move(args), resolve)) return fail("no command " + name);
    return future.get();
  }

  // The window's commands go to the registry; the few the workspace load reads that have not landed in
  // the backend yet answer empty, as the browser tests' harness does.
  CommandHandler handler() {
    return [this](const std::string& name, nlohmann::json args, CommandResponder respond) {
      runtime::Resolver resolve = [respond = std::move(respond)](runtime::Answer answer) { respond(std::move(answer)); };
      if (registry_.handle(*app_, name, std::move(args), resolve)) return true;
      if (name == "dashboard_summary") {
        resolve(std::string(R"({"smtpAccounts":0,"verifiedSmtpAccounts":0,"emailLists":0,"activeContacts":0,)"
                            R"("draftCampaigns":0,"runningCampaigns":0,"sentThisMonth":0})"));
        return true;
      }
      if (name == "list_signatures" || name == "list_html_templates" || name == "list_spintax_presets") {
        resolve(std::string("[]"));
        return true;
      }
      return false;
    };
  }

  test::TempDir home_;
  runtime::Runtime runtime_;
  std::unique_ptr<runtime::App> app_;
  runtime::Registry registry_ = shell::command_registry();
};

TEST_F(StoredAppearanceTest, StoredDarkAppearanceReachesTheWindowTheme) {
  ASSERT_TRUE(call("accept_agreement", {{"version", "2026-07-31"}}));
  auto settings = call("get_settings", nlohmann::json::object());
  ASSERT_TRUE(settings) << settings.error();
  auto stored = nlohmann::json::parse(*settings);
  stored["appearance"] = "dark";
  stored["clearAiApiKey"] = false;
  stored["clearGoogleAnalyticsCredentials"] = false;
  auto saved = call("save_settings", {{"settings", stored}});
  ASSERT_TRUE(saved) << saved.error();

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
  EXPECT_TRUE(test::spin_until(window_prefers_dark, 10s)) << "the window theme stayed light";
  EXPECT_EQ(test::evaluate(window.view(), "localStorage.getItem('quillmarsh.appearance')"), "dark");
}

}  // namespace
}  // namespace quillmarsh::desktop
