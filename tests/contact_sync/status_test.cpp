/*
 * Checks how contact sync settings are read, changed and parsed from JSON. The fixture tests call
 * update() and status() against a temporary home folder, then compare the returned status with the
 * files left under root(). The mode and the per-peer switches are checked apart, because an update
 * may carry either without the other. The last test uses no folder: it hands JSON to
 * read_update_input and checks the parsed fields or a fragment of the error.
 */
#include <gtest/gtest.h>

#include "contact_sync/sync_support.hpp"
#include "family/contact_sync.hpp"

namespace quillmarsh::contact_sync {
namespace {

namespace fs = std::filesystem;

class SyncSettings : public test::SyncFolder {
 protected:
  // For updates that must succeed. A failure is recorded without stopping the test, and a default
  // status comes back; tests that expect a refusal call update() directly.
  ContactSyncStatus updated(UpdateContactSyncInput input) {
    auto result = update(input);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(ContactSyncStatus{});
  }
};

TEST_F(SyncSettings, EmptyFolderStatus) {
  auto result = status();
  ASSERT_TRUE(result);
  // The whole text is compared, so the order of the keys and of the peers is fixed too. Other
  // tests rely on it when they index peers.
  EXPECT_EQ(to_json(*result).dump(),
            R"({"supported":true,"mode":"manual","peers":[)"
            R"({"appId":"lumbrook","name":"Lumbrook","detected":false,"enabled":false},)"
            R"({"appId":"orrinvale","name":"Orrinvale","detected":false,"enabled":false},)"
            R"({"appId":"carvello","name":"Carvello","detected":false,"enabled":false},)"
            R"({"appId":"morrowfin","name":"Morrowfin","detected":false,"enabled":false},)"
            R"({"appId":"fennigate","name":"Fennigate","detected":false,"enabled":false}],"lastSyncAt":null})");
  // Reading the status must leave the disk alone, even when there is nothing to read.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SyncSettings, ModeOnlyWritesTheSettingsAndKeepsLastSync) {
  // The 99 is planted first so that a save which rebuilt the preferences from the mode alone would
  // lose it.
  ASSERT_TRUE(write_json(preferences_path(), Preferences{ContactSyncMode::manual, 99}));
  auto result = updated({ContactSyncMode::live, std::nullopt, std::nullopt});
  EXPECT_EQ(result.mode, ContactSyncMode::live);
  EXPECT_EQ(result.last_sync_at, 99);
  EXPECT_FALSE(fs::exists(root() / "connections"));
}

TEST_F(SyncSettings, SwitchingOnNeedsAnInstalledPeer) {
  auto refused = update({ContactSyncMode::live, "carvello", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Carvello is not installed on this device.");
  // The mode is stored even though the peer part of the same update is refused, so a refusal does
  // not mean that nothing changed.
  EXPECT_EQ(read_preferences()->mode, ContactSyncMode::live);
  EXPECT_FALSE(fs::exists(connection_path("quillmarsh", "carvello")));

  // Switching off works while Carvello is still not installed; only switching on asks for the
  // program.
  updated({ContactSyncMode::manual, "carvello", false});
  EXPECT_EQ(test::read_file(root() / "connections/carvello--quillmarsh.json"), "{\n  \"enabled\": false\n}");

  install("Lumbrook");
  auto on = updated({ContactSyncMode::manual, "lumbrook", true});
  EXPECT_TRUE(on.peers[0].detected);
  EXPECT_TRUE(on.peers[0].enabled);
  // A second, separate call shows that the switch was stored and not merely echoed by update().
  EXPECT_TRUE(status()->peers[0].enabled);
}

TEST_F(SyncSettings, OnlyTheFivePeersCanBeSwitched) {
  // The capital in "Carvello" shows that ids are matched exactly. The state is false so that a
  // missing program cannot be the cause of the refusal.
  for (const char* id : {"Carvello", "quillmarsh", "unknown"}) {
    auto refused = update({ContactSyncMode::manual, std::string(id), false});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "Choose a supported companion application.");
  }
  // An app id without a state changes no connection and is no error.
  updated({ContactSyncMode::manual, std::string("unknown"), std::nullopt});
  updated({ContactSyncMode::manual, std::nullopt, true});
  EXPECT_FALSE(fs::exists(root() / "connections"));
}

TEST(UpdateInput, ReadsAndRefuses) {
  // A null appId counts as absent, and the unknown key x is ignored.
  auto good = read_update_input(nlohmann::json::parse(R"({"mode":"live","appId":null,"enabled":true,"x":1})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->mode, ContactSyncMode::live);
  EXPECT_FALSE(good->app_id);
  EXPECT_EQ(good->enabled, true);
  // An array fills the fields by position, mode then appId, and may stop before enabled.
  auto array = read_update_input(nlohmann::json::parse(R"(["manual","carvello"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->app_id, "carvello");

  struct Case {
    const char* text;
    const char* fragment;
  };
  for (const Case& c : {Case{"{}", "missing field `mode`"}, Case{R"({"mode":"Live"})", "unknown variant for `mode`"},
                        Case{R"({"mode":"live","appId":3})", "`appId`"},
                        Case{R"({"mode":"live","enabled":"yes"})", "`enabled`"}, Case{R"("live")", "expected struct"}}) {
    auto read = read_update_input(nlohmann::json::parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace quillmarsh::contact_sync
