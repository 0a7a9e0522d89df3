#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "contact_sync/sync_support.hpp"
#include "family/contact_sync_files.hpp"

namespace quillmarsh::contact_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class SharedFolder : public test::SyncFolder {};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(SharedFolder, RootFollowsHome) {
  EXPECT_EQ(sync_root(), root());
  setenv("HOME", "", 1);
  EXPECT_EQ(sync_root(), fs::path("Library/Application Support/Tandrel/ContactSync/v1"));
  unsetenv("HOME");
  // The run's own temporary folder comes back for the tests after this one.
  const quillmarsh::test::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(sync_root(), fs::path("/var/tmp/x/Library/Application Support/Tandrel/ContactSync/v1"));
  unsetenv("TMPDIR");
  EXPECT_EQ(sync_root(), fs::path("/tmp/Library/Application Support/Tandrel/ContactSync/v1"));
}

TEST_F(SharedFolder, FileNames) {
  EXPECT_EQ(snapshot_path("carvello"), root() / "snapshots/carvello.json");
  EXPECT_EQ(preferences_path(), root() / "settings/quillmarsh.json");
  EXPECT_EQ(connection_path("quillmarsh", "carvello"), root() / "connections/carvello--quillmarsh.json");
  EXPECT_EQ(connection_path("carvello", "quillmarsh"), root() / "connections/carvello--quillmarsh.json");
  EXPECT_EQ(connection_path("abc", "ab"), root() / "connections/ab--abc.json");
}

TEST_F(SharedFolder, DetectAppFindsTheExactProgramOnPath) {
  for (const auto& app : kSiblingApps) EXPECT_FALSE(detect_app(app.app_id)) << app.app_id;
  install("Carvello");
  EXPECT_TRUE(detect_app("carvello"));
  EXPECT_FALSE(detect_app("Carvello"));
  EXPECT_FALSE(detect_app("unknown"));
  install("Orrinvale");  // the table's executable is lower case
  EXPECT_FALSE(detect_app("orrinvale"));
  install("orrinvale");
  EXPECT_TRUE(detect_app("orrinvale"));
  install("Quillmarsh");
  EXPECT_TRUE(detect_app("quillmarsh"));

  fs::create_directories(bin() / "Lumbrook");
  EXPECT_FALSE(detect_app("lumbrook"));  // a folder is no program
  test::write_file(home_.path() / "other/Fennigate", "data");
  fs::permissions(home_.path() / "other/Fennigate", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(home_.path() / "other/Fennigate", bin() / "Fennigate");
  EXPECT_FALSE(detect_app("fennigate"));  // not executable
  fs::permissions(home_.path() / "other/Fennigate", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_TRUE(detect_app("fennigate"));  // through the link

  // Every absolute folder of PATH is searched; empty and relative ones name none.
  test::write_file(home_.path() / "later/Morrowfin", "#!/bin/sh\n");
  fs::permissions(home_.path() / "later/Morrowfin", fs::perms::owner_all);
  const quillmarsh::test::ScopedEnv path("PATH", "::relative:" + (home_.path() / "missing").string() + ":" +
                                         (home_.path() / "later").string());
  EXPECT_TRUE(detect_app("morrowfin"));
  EXPECT_FALSE(detect_app("carvello"));
}

TEST_F(SharedFolder, DetectAppFindsADesktopEntryForTheProgram) {
  const std::string group = "[Desktop Entry]\nType=Application\nName=Sibling\n";
  // Named after the program, whatever it starts.
  test::write_file(user_applications() / "Carvello.desktop", group + "Exec=/opt/tandrel/launch %U\n");
  // Exec's program, quoted with a blank in its folder, in a system folder.
  test::write_file(system_applications() / "com.tandrel.Morrowfin.desktop",
                   group + "Exec=\"/opt/Tandrel Apps/Morrowfin\" --hidden %F\n");
  // TryExec, in a subfolder.
  test::write_file(system_applications() / "tandrel/orrinvale-app.desktop",
                   group + "TryExec=orrinvale\nExec=sh -c orrinvale\n");
  // The program only as an argument, or in a comment, or no entry group: not an entry for it.
  test::write_file(system_applications() / "other.desktop", group + "Exec=launcher Fennigate\n# Exec=Fennigate\n");
  test::write_file(user_applications() / "Quillmarsh.desktop", "[Something Else]\nExec=Quillmarsh\n");
  // The user's hidden copy covers the system's entry of the same id.
  test::write_file(system_applications() / "Lumbrook.desktop", group + "Exec=Lumbrook\n");
  test::write_file(user_applications() / "Lumbrook.desktop", group + "Exec=Lumbrook\nHidden=true\n");

  EXPECT_TRUE(detect_app("carvello"));
  EXPECT_TRUE(detect_app("morrowfin"));
  EXPECT_TRUE(detect_app("orrinvale"));
  EXPECT_FALSE(detect_app("fennigate"));
  EXPECT_FALSE(detect_app("quillmarsh"));
  EXPECT_FALSE(detect_app("lumbrook"));
  EXPECT_FALSE(detect_app("Carvello"));

  // Without XDG_DATA_HOME the user's folder is ~/.local/share.
  unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(detect_app("carvello"));
  test::write_file(home_.path() / ".local/share/applications/Carvello.desktop", group);
  EXPECT_TRUE(detect_app("carvello"));
}

TEST_F(SharedFolder, ConnectionIsOnOnlyForEnabledTrue) {
  const auto path = connection_path("quillmarsh", "carvello");
  EXPECT_FALSE(connection_enabled("quillmarsh", "carvello"));
  for (const char* text : {"{\"enabled\": false}", "{not json", "", "{}"}) {
    test::write_file(path, text);
    EXPECT_FALSE(connection_enabled("quillmarsh", "carvello")) << text;
  }
  test::write_file(path, "{\"enabled\": true}");
  EXPECT_TRUE(connection_enabled("carvello", "quillmarsh"));
}

TEST_F(SharedFolder, MissingPreferencesGiveDefaultsAfterFourAttempts) {
  const auto start = steady_clock::now();
  auto preferences = read_preferences();
  ASSERT_TRUE(preferences);
  EXPECT_EQ(*preferences, (Preferences{ContactSyncMode::manual, std::nullopt}));
  EXPECT_GE(steady_clock::now() - start, milliseconds(15));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SharedFolder, InvalidPreferencesNameTheFault) {
  test::write_file(preferences_path(), "{}");
  auto preferences = read_preferences();
  ASSERT_FALSE(preferences);
  EXPECT_EQ(preferences.error(), "Contact Sync data is invalid: missing field `mode`");
}

TEST_F(SharedFolder, FileThatAppearsBeforeTheLastAttemptIsRead) {
  // The write lands between the first and the last attempt (15 ms apart); a loaded machine can
  // oversleep the writer past the last one, so the scenario gets a few tries.
  bool read_late_file = false;
  for (int round = 0; round < 10 && !read_late_file; ++round) {
    std::filesystem::remove(preferences_path());
    std::atomic<bool> started{false}, reading{false};
    std::thread writer([&] {
      started = true;
      while (!reading) std::this_thread::yield();
      std::this_thread::sleep_for(milliseconds(6));
      // As a sibling writes: aside, then moved into place (a reader never meets an empty file).
      const auto aside = preferences_path().string() + ".part";
      test::write_file(aside, "{\"mode\": \"live\"}");
      std::filesystem::rename(aside, preferences_path());
    });
    // The thread's start-up (slow under the sanitizers) must not count against the 15 ms.
    while (!started) std::this_thread::yield();
    reading = true;
    auto preferences = read_preferences();
    writer.join();
    ASSERT_TRUE(preferences) << preferences.error();
    read_late_file = preferences->mode == ContactSyncMode::live;
  }
  EXPECT_TRUE(read_late_file);
}

TEST_F(SharedFolder, SnapshotIdentityAndVersionChecks) {
  auto empty = read_snapshot("carvello");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->app_id, "carvello");
  EXPECT_TRUE(empty->entries.empty());

  test::write_file(snapshot_path("carvello"), R"({"version":1,"appId":"lumbrook","entries":[]})");
  auto wrong = read_snapshot("carvello");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Contact Sync snapshot for carvello has an invalid application identity.");

  test::write_file(snapshot_path("carvello"), R"({"version":2,"appId":"lumbrook","entries":[]})");
  EXPECT_EQ(read_snapshot("carvello").error(), "Contact Sync snapshot for carvello uses an unsupported version.");
  test::write_file(snapshot_path("carvello"), R"({"version":256,"appId":"carvello","entries":[]})");
  EXPECT_TRUE(read_snapshot("carvello").error().starts_with("Contact Sync data is invalid: "));
}

TEST_F(SharedFolder, WritesArePrivateAndLeaveNoTemporaryFile) {
  ASSERT_TRUE(write_snapshot(Snapshot{1, "someone-else", {}}));
  const auto target = root() / "snapshots/quillmarsh.json";
  EXPECT_EQ(test::read_file(target), "{\n  \"version\": 1,\n  \"appId\": \"someone-else\",\n  \"entries\": []\n}");
  for (fs::path folder = target.parent_path(); folder != home_.path(); folder = folder.parent_path())
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_json(preferences_path(), Preferences{ContactSyncMode::live, 5}));
  ASSERT_TRUE(write_json(preferences_path(), Preferences{ContactSyncMode::manual, 6}));
  EXPECT_EQ(test::read_file(preferences_path()), "{\n  \"mode\": \"manual\",\n  \"lastSyncAt\": 6\n}");
  std::vector<std::string> names;
  for (const auto& file : fs::directory_iterator(preferences_path().parent_path()))
    names.push_back(file.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quillmarsh.json"});
}

// Siblings read our snapshot at any moment: while it is replaced they must always find a whole
// file, old or new. Removing the target before the move leaves a moment with no file at all,
// and a failed move then loses it.
TEST_F(SharedFolder, LeftoversOfACutShortWriteGoWithTheNextWrite) {
  const fs::path target = snapshot_path(kOwnAppId);
  fs::create_directories(target.parent_path());
  const fs::path folder = target.parent_path();
  const std::string id = "0f8e2d3c-4b5a-4697-8877-a1b2c3d4e5f6";
  auto put = [&](const std::string& name, bool old) {
    test::write_file(folder / name, "partial");
    if (old) fs::last_write_time(folder / name, fs::file_time_type::clock::now() - minutes(3));
  };
  put("quillmarsh." + id + ".tmp", true);                      // ours, abandoned
  put("quillmarsh.1f8e2d3c-4b5a-4697-8877-a1b2c3d4e5f6.tmp", false);  // ours, a write still running
  put("carvello." + id + ".tmp", true);                        // a sibling's
  put("quillmarsh.notes.tmp", true);                           // not of our naming
  put("quillmarsh." + std::string(36, 'A') + ".tmp", true);
  ASSERT_TRUE(write_snapshot(Snapshot{}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"quillmarsh.json", "quillmarsh.1f8e2d3c-4b5a-4697-8877-a1b2c3d4e5f6.tmp",
                                         "carvello." + id + ".tmp", "quillmarsh.notes.tmp",
                                         "quillmarsh." + std::string(36, 'A') + ".tmp"}));
  // A sync pass that writes nothing removes them as well.
  put("quillmarsh." + id + ".tmp", true);
  remove_leftover_temporaries(target);
  EXPECT_FALSE(fs::exists(folder / ("quillmarsh." + id + ".tmp")));
}

TEST_F(SharedFolder, ReplacementNeverLeavesTheTargetMissing) {
  const auto target = preferences_path();
  ASSERT_TRUE(write_json(target, Preferences{ContactSyncMode::live, 0}));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      struct stat info {};
      if (::stat(target.c_str(), &info) != 0) ++missing;
    }
  });
  for (int i = 1; i <= 300; ++i) ASSERT_TRUE(write_json(target, Preferences{ContactSyncMode::live, i}));
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
}

TEST_F(SharedFolder, FailedMoveKeepsTheTargetAndRemovesTheTemporaryFile) {
  const auto target = root() / "connections/carvello--quillmarsh.json";
  fs::create_directories(target / "inside");  // a non-empty folder where the file should be
  auto written = write_json(target, ConnectionSetting{true});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  std::vector<std::string> names;
  for (const auto& file : fs::directory_iterator(target.parent_path())) names.push_back(file.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"carvello--quillmarsh.json"});
}

}  // namespace
}  // namespace quillmarsh::contact_sync
