#pragma once
// A window test over the real backend: the real setup on a home folder of the test's own, and the
// command registry the program serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "desktop/support/gtk_support.hpp"
#include "shell/gtk/bridge.hpp"
#include "runtime/app.hpp"
#include "runtime/registry.hpp"
#include "runtime/runtime.hpp"
#include "sending/app_state.hpp"
#include "shell/command_table.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/setup.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

class RealBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_ready()) << "these tests need an X display (scripts/test starts one)";
    ASSERT_EQ(setenv("HOME", home_.path().c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1), 0);
    // The workspace's update check asks a closed loopback port, never the maker's address.
    ASSERT_EQ(setenv("QUILLMARSH_WEBSITE_API_ORIGIN", "https://127.0.0.1:9", 1), 0);
    app_ = std::make_unique<runtime::App>(runtime_, runtime::App::Services{});
    auto setup = shell::run_setup(*app_, {"quillmarsh"});
    ASSERT_TRUE(setup) << setup.error();
  }

  // One command through the registry, answered where it runs.
  runtime::Answer call(const std::string& name, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<runtime::Answer>>();
    auto future = answer->get_future();
    runtime::Resolver resolve = [answer](runtime::Answer result) { answer->set_value(std::move(result)); };
    if (!registry_.handle(*app_, name, std::move(args), resolve)) return fail("no command " + name);
    return future.get();
  }

  // Accepts the agreement and saves the settings with `changes` over the stored ones (secrets kept).
  void accept_and_save_settings(const nlohmann::json& changes) {
    ASSERT_TRUE(call("accept_agreement", {{"version", "2026-07-31"}}));
    auto settings = call("get_settings", nlohmann::json::object());
    ASSERT_TRUE(settings) << settings.error();
    auto stored = nlohmann::json::parse(*settings);
    stored.update(changes);
    stored["clearAiApiKey"] = false;
    stored["clearGoogleAnalyticsCredentials"] = false;
    auto saved = call("save_settings", {{"settings", stored}});
    ASSERT_TRUE(saved) << saved.error();
  }

  // Runs statements on the program's database: a test's seed.
  void seed(const std::string& sql) {
    auto connection = app_->state<AppState>()->database.connect();
    ASSERT_TRUE(connection) << connection.error();
    auto done = connection->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // The main window over this backend, loading the interface and shown; null (with the failure
  // recorded) when the application context cannot be built. It lives until the test ends.
  WebKitWebView* open_window() {
    auto context = desktop::build_application_context();
    if (!context) {
      ADD_FAILURE() << context.error();
      return nullptr;
    }
    context_.emplace(std::move(*context));
    window_ = std::make_unique<desktop::MainWindow>(nullptr, *context_, handler(), desktop::WebViewOptions{});
    window_->load(context_->start_url);
    window_->show();
    return window_->view();
  }

  // The window's commands go to the registry as the program hands them over; the few the workspace load
  // reads that have not landed in the backend yet answer empty, as the browser tests' harness does.
  desktop::CommandHandler handler() {
    return [this](const std::string& name, nlohmann::json args, desktop::CommandResponder respond) {
      runtime::Resolver resolve = [respond = std::move(respond)](runtime::Answer answer) { respond(std::move(answer)); };
      if (registry_.dispatch(*app_, name, std::move(args), resolve)) return true;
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

  TempDir home_;
  runtime::Runtime runtime_;
  std::unique_ptr<runtime::App> app_;
  runtime::Registry registry_ = shell::command_registry();
  std::optional<desktop::ApplicationContext> context_;
  std::unique_ptr<desktop::MainWindow> window_;
};

}  // namespace quillmarsh::test
