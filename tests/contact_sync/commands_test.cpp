/*
 * Drives the contact sync commands through the command registry: a name and JSON arguments go in,
 * JSON text or an error comes out. The SyncCommands fixture adds a runtime, an app and the
 * registry to the sync database, and its call method waits for each answer, so the tests read as
 * plain sequences. Tests that get as far as a sync pass first give the app its AppState; status
 * and update are also tested without it.
 */
#include <gtest/gtest.h>

#include <future>

#include "contact_sync/sync_support.hpp"
#include "sending/app_state.hpp"
#include "shell/command_table.hpp"

namespace quillmarsh::contact_sync {
namespace {

namespace fs = std::filesystem;

class SyncCommands : public test::SyncDatabase {
 protected:
  SyncCommands() : runtime_(runtime::Runtime::Sizes{2, 2}), app_(runtime_, {}), registry_(shell::command_registry()) {}

  runtime::Answer call(std::string_view name, const std::string& args) {
    std::promise<runtime::Answer> answered;
    auto answer = answered.get_future();
    // The resolver holds the local promise by reference. That works because get() below does not
    // return before the answer is set, whichever thread sets it; a handler must resolve exactly
    // once, as a second set_value would throw.
    runtime::Resolver resolve = [&answered](runtime::Answer a) { answered.set_value(std::move(a)); };
    EXPECT_TRUE(registry_.handle(app_, name, nlohmann::json::parse(args), resolve)) << name;
    return answer.get();
  }

  // Declared before app_, which is built on it. Members are destroyed in reverse order, so the app
  // is gone before its runtime.
  runtime::Runtime runtime_;
  runtime::App app_;
  runtime::Registry registry_;
};

TEST_F(SyncCommands, StatusNeedsNoArgumentsAndNoState) {
  auto answer = call("contact_sync_status", "{}");
  ASSERT_TRUE(answer) << answer.error();
  auto status = nlohmann::json::parse(*answer);
  EXPECT_EQ(status["mode"], "manual");
  EXPECT_EQ(status["peers"].size(), 5u);
}

TEST_F(SyncCommands, UpdateRefusesAnInputWithoutModeAndTouchesNothing) {
  auto answer = call("contact_sync_update", R"({"input":{"appId":"carvello","enabled":false}})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), runtime::argument_error_text("contact_sync_update", "input", "missing field `mode`"));
  // The arguments are checked before anything is written, so a refused update does not even create
  // the shared folder.
  EXPECT_FALSE(fs::exists(root()));

  // Switching a sibling off works although it is not installed; the same input with enabled true
  // is refused just below.
  auto done = call("contact_sync_update", R"({"input":{"mode":"live","appId":"carvello","enabled":false}})");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(nlohmann::json::parse(*done)["mode"], "live");
  auto refused = call("contact_sync_update", R"({"input":{"mode":"live","appId":"carvello","enabled":true}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Carvello is not installed on this device.");
}

TEST_F(SyncCommands, RunReadsAutomaticAndAnswersTheCounts) {
  app_.manage(AppState::create(*database_, app_));
  connect_peer("lumbrook");
  add_contact("ada@example.org");
  // A missing key, a null and a string are all refused with the key named; there is no default for
  // automatic.
  for (const char* args : {R"({})", R"({"automatic":null})", R"({"automatic":"yes"})"}) {
    auto refused = call("contact_sync_run", args);
    ASSERT_FALSE(refused) << args;
    EXPECT_NE(refused.error().find("key `automatic`"), std::string::npos) << refused.error();
  }
  // The peer is connected and a contact is waiting, so a pass that had started would have
  // published this file.
  EXPECT_FALSE(fs::exists(snapshot_path("quillmarsh")));

  auto answer = call("contact_sync_run", R"({"automatic":true})");
  ASSERT_TRUE(answer) << answer.error();
  // ordered_json keeps the keys in the order they were written. Plain json sorts them, and the
  // check of their order below would then say nothing about the answer.
  auto result = nlohmann::ordered_json::parse(*answer);
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"published", "applied", "archived", "deleted", "skipped", "completedAt"}));
  EXPECT_EQ(result["published"], 1);
}

// A sibling installed as a program on PATH, or known only by its desktop entry, can be switched
// on, and a pass then takes its contacts in; before it is installed, switching on is refused.
enum class Installed { program_on_path, desktop_entry };

class InstalledSibling : public SyncCommands, public testing::WithParamInterface<Installed> {};

TEST_P(InstalledSibling, CanBeSwitchedOnAndSyncedWith) {
  app_.manage(AppState::create(*database_, app_));
  const std::string switch_on = R"({"input":{"mode":"manual","appId":"carvello","enabled":true}})";
  auto refused = call("contact_sync_update", switch_on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Carvello is not installed on this device.");

  if (GetParam() == Installed::program_on_path) {
    install("Carvello");
  } else {
    // No program is put on PATH in this case, so detection rests on the entry alone.
    test::write_file(user_applications() / "com.tandrel.carvello.desktop",
                     "[Desktop Entry]\nType=Application\nName=Carvello\nExec=Carvello %U\n");
  }
  auto switched = call("contact_sync_update", switch_on);
  ASSERT_TRUE(switched) << switched.error();
  const auto status = nlohmann::json::parse(*switched);
  // Position 2 is Carvello's fixed place in the list of peers; a change to that order has to be
  // followed here.
  EXPECT_EQ(status["peers"][2], (nlohmann::json{{"appId", "carvello"}, {"name", "Carvello"}, {"detected", true},
                                                {"enabled", true}}));

  // Grace is not in the local database yet, so the one applied entry must show up as a new row
  // with her address.
  write_peer(Snapshot{1, "carvello", {test::entry("c1", "carvello", 5, test::person("grace@example.org", "Grace"))}});
  auto ran = call("contact_sync_run", R"({"automatic":false})");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(nlohmann::json::parse(*ran)["applied"], 1);
  EXPECT_EQ(scalar("SELECT first_name FROM contacts WHERE email='grace@example.org'"), "Grace");
}

// The function names the two cases. GoogleTest allows only letters, digits and underscores there,
// and without it the cases would be numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(Ways, InstalledSibling, testing::Values(Installed::program_on_path, Installed::desktop_entry),
                         [](const auto& info) {
                           return std::string(info.param == Installed::program_on_path ? "ProgramOnPath"
                                                                                       : "DesktopEntry");
                         });

}  // namespace
}  // namespace quillmarsh::contact_sync
