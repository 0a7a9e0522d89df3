#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "contact_sync/sync_support.hpp"
#include "family/contact_sync.hpp"
#include "family/contact_sync_publish.hpp"

namespace quillmarsh::contact_sync {
namespace {

namespace fs = std::filesystem;
using test::entry;
using test::person;

TEST(MergeSnapshots, NewestWinsThenGreaterSourceApp) {
  std::vector<SnapshotEntry> own{entry("a", "quillmarsh", 1000, person("a@x.org")),
                                 entry("b", "quillmarsh", 1000, person("b@x.org")),
                                 entry("c", "quillmarsh", 1000, person("c@x.org"))};
  Snapshot lumbrook{1, "lumbrook", {entry("a", "lumbrook", 2000, person("a@x.org")),
                                    entry("b", "lumbrook", 1000, person("b@x.org")),
                                    entry("t", "lumbrook", 1000, person("t@x.org"))}};
  Snapshot orrinvale{1, "orrinvale", {entry("t", "orrinvale", 1000, person("t@x.org")),
                                      entry("c", "quillmarsh", 1000, person("other@x.org"))}};
  for (auto order : {std::vector<const Snapshot*>{&lumbrook, &orrinvale}, {&orrinvale, &lumbrook}}) {
    auto merged = merge_snapshots(own, order);
    auto winner = [&](const std::string& id) { return merged.winners[merged.by_sync_id.at(id)]; };
    EXPECT_EQ(winner("a")->source_app, "lumbrook");      // newer
    EXPECT_EQ(winner("b")->source_app, "quillmarsh");    // equal time, "quillmarsh" > "lumbrook"
    EXPECT_EQ(winner("t")->source_app, "orrinvale");     // byte order, whichever comes first
    EXPECT_EQ(winner("c")->contact.email, "c@x.org");    // full tie: the first seen stays
  }
}

class SyncRun : public test::SyncDatabase {
 protected:
  void SetUp() override {
    test::SyncDatabase::SetUp();
    test_hooks::reset_pass_state();
  }
  void TearDown() override {
    test_hooks::set_pass_hook(nullptr);
    test_hooks::reset_pass_state();
    test::SyncDatabase::TearDown();
  }
  ContactSyncRunResult pass(bool automatic) {
    auto result = run(*database_, automatic);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(ContactSyncRunResult{});
  }
  void set_mode(ContactSyncMode mode) {
    ASSERT_TRUE(write_json(preferences_path(), Preferences{mode, std::nullopt}));
  }
  Snapshot own_snapshot() {
    auto read = read_snapshot("quillmarsh");
    EXPECT_TRUE(read) << read.error();
    return read.value_or(Snapshot{});
  }
  static std::string identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "missing";
    return std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
  }
};

TEST_F(SyncRun, WithoutConnectionsNothingIsTouched) {
  add_contact("ada@example.org");
  const auto before = now_millis();
  auto result = pass(false);
  EXPECT_EQ(result.published + result.applied + result.archived + result.deleted + result.skipped, 0u);
  EXPECT_GE(result.completed_at, before);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SyncRun, FirstPassWritesTheSnapshotEvenWithoutContacts) {
  connect_peer("lumbrook");
  auto result = pass(true);
  EXPECT_EQ(result.published, 0u);
  EXPECT_EQ(test::read_file(snapshot_path("quillmarsh")),
            "{\n  \"version\": 1,\n  \"appId\": \"quillmarsh\",\n  \"entries\": []\n}");
}

TEST_F(SyncRun, AutomaticPassInManualModeOnlyPublishes) {
  connect_peer("lumbrook");
  add_contact("ada@example.org");
  write_peer(Snapshot{1, "lumbrook", {entry("s", "lumbrook", 5, person("grace@example.org", "Grace", "Hopper"))}});
  auto automatic = pass(true);
  EXPECT_EQ(automatic.published, 1u);
  EXPECT_EQ(automatic.applied, 0u);
  EXPECT_EQ(own_snapshot().entries.size(), 1u);
  EXPECT_FALSE(fs::exists(preferences_path()));
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "1");

  auto requested = pass(false);
  EXPECT_EQ(requested.published, 0u);
  EXPECT_EQ(requested.applied, 1u);
  EXPECT_EQ(requested.skipped, 1u);
  auto preferences = read_preferences();
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->mode, ContactSyncMode::manual);
  EXPECT_EQ(preferences->last_sync_at, requested.completed_at);
}

// Publish, let a sibling edit one contact, delete another and add a third, and take it all back.
TEST_F(SyncRun, RoundTripWithASibling) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  const auto ada = add_contact("ada@example.org", "Ada", "Lovelace");
  const auto grace = add_contact("grace@example.org", "Grace", "Hopper");
  add_deliveries(grace, {"pending", "successful"});
  const auto first = pass(true);
  EXPECT_EQ(first.published, 2u);
  EXPECT_EQ(first.skipped, 2u);

  // The sibling starts from what it read, as its own snapshot.
  Snapshot ours = own_snapshot();
  ASSERT_EQ(ours.entries.size(), 2u);
  Snapshot theirs{1, "lumbrook", {}};
  for (auto e : ours.entries) {
    e.local_id = "L-" + e.local_id;
    e.source_app = "lumbrook";
    e.updated_at += 10;
    if (e.contact.email == "ada@example.org") {
      e.contact.company = "Analytical Engines";
      e.contact.telegram_username = "ada";
    } else {
      e.state = ContactState::deleted;
    }
    theirs.entries.push_back(e);
  }
  SyncContact linus = person("linus@example.org", "Linus", "Torvalds");
  theirs.entries.push_back(entry("new-one", "lumbrook", 7, linus, ContactState::active, "L-9"));
  write_peer(theirs);

  const auto second = pass(true);
  EXPECT_EQ(second.published, 0u);
  EXPECT_EQ(second.applied, 2u);
  EXPECT_EQ(second.deleted, 1u);
  EXPECT_EQ(second.skipped, 0u);
  EXPECT_EQ(scalar("SELECT company FROM contacts WHERE id=" + std::to_string(ada)), "Analytical Engines");
  EXPECT_EQ(scalar("SELECT status FROM contacts WHERE id=" + std::to_string(grace)), "deleted");
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM (SELECT status FROM deliveries ORDER BY campaign_id)"),
            "suppressed,successful");
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts WHERE email='linus@example.org' AND consent_source='Contact Sync'"),
            "1");

  // The own snapshot now holds the sibling's versions under this application's ids, sorted.
  Snapshot after = own_snapshot();
  ASSERT_EQ(after.entries.size(), 3u);
  for (std::size_t i = 1; i < after.entries.size(); ++i)
    EXPECT_LT(after.entries[i - 1].sync_id, after.entries[i].sync_id);
  for (const auto& e : after.entries) {
    EXPECT_EQ(e.source_app, "lumbrook");
    EXPECT_FALSE(e.local_id.starts_with("L-")) << e.local_id;
    if (e.contact.email == "ada@example.org") {
      EXPECT_EQ(e.contact.telegram_username, "ada");
    }
  }

  // Everything is in step: another pass changes nothing and leaves the snapshot file alone.
  const auto snapshot_before = identity(snapshot_path("quillmarsh"));
  const auto third = pass(true);
  EXPECT_EQ(third.published + third.applied + third.deleted + third.archived, 0u);
  EXPECT_EQ(third.skipped, 3u);
  EXPECT_EQ(identity(snapshot_path("quillmarsh")), snapshot_before);
}

// The last-sync time the settings show moves on with every completed pass in live mode, also
// when the pass found nothing to do; the unchanged snapshot is not written again for it.
TEST_F(SyncRun, EveryCompletedLivePassRecordsItsTime) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  add_contact("ada@example.org");
  std::int64_t last = pass(true).completed_at;
  const auto snapshot = identity(snapshot_path("quillmarsh"));
  for (int i = 0; i < 3; ++i) {
    while (now_millis() <= last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto quiet = pass(true);
    EXPECT_EQ(quiet.published + quiet.applied, 0u);
    EXPECT_GT(quiet.completed_at, last);
    auto preferences = read_preferences();
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->mode, ContactSyncMode::live);
    EXPECT_EQ(preferences->last_sync_at, quiet.completed_at);
    last = quiet.completed_at;
  }
  EXPECT_EQ(identity(snapshot_path("quillmarsh")), snapshot);
}

TEST_F(SyncRun, OwnNewerOrTiedVersionIsSkipped) {
  connect_peer("orrinvale");
  add_contact("ada@example.org");
  pass(false);
  Snapshot ours = own_snapshot();
  Snapshot theirs{1, "orrinvale", {ours.entries[0]}};
  theirs.entries[0].contact.notes = "older";
  theirs.entries[0].updated_at -= 1;
  theirs.entries[0].source_app = "orrinvale";
  write_peer(theirs);
  auto result = pass(false);
  EXPECT_EQ(result.applied, 0u);
  EXPECT_EQ(result.skipped, 1u);

  // Same time, smaller source app than "quillmarsh": loses.
  theirs.entries[0].updated_at += 1;
  write_peer(theirs);
  result = pass(false);
  EXPECT_EQ(result.applied, 0u);
  EXPECT_EQ(scalar("SELECT notes FROM contacts"), "");
}

// Fresh sync ids are random, so a first publication appends entries in no order; the written
// snapshot holds each contact once, sorted.
TEST_F(SyncRun, FirstPublicationIsWrittenSortedBySyncId) {
  connect_peer("orrinvale");
  for (int i = 0; i < 40; ++i) add_contact("person" + std::to_string(i) + "@example.org");
  EXPECT_EQ(pass(false).published, 40u);
  const Snapshot ours = own_snapshot();
  ASSERT_EQ(ours.entries.size(), 40u);
  std::set<std::string> local_ids;
  for (std::size_t i = 0; i < ours.entries.size(); ++i) {
    local_ids.insert(ours.entries[i].local_id);
    if (i > 0) {
      EXPECT_LT(ours.entries[i - 1].sync_id, ours.entries[i].sync_id);
    }
  }
  EXPECT_EQ(local_ids.size(), 40u);
  EXPECT_EQ(pass(false).published, 0u);
}

// Contacts are written a batch at a time while the scan reads on: over several batches every
// entry holds its own contact, first published and changed, as the rows give it.
TEST_F(SyncRun, ManyContactsEachHoldTheirOwnTextAcrossBatches) {
  connect_peer("orrinvale");
  {
    auto c = connection();
    ASSERT_TRUE(c.execute("BEGIN"));
    for (int i = 0; i < 2600; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(c.execute("INSERT INTO contacts(email,first_name,last_name,display_name,consent_source,notes,"
                            "company,custom_fields) VALUES('p" + n + "@example.org','First" + n + "','Last" + n +
                            "','First" + n + " Last" + n + "','test','" + std::string(static_cast<std::size_t>(i % 97), 'n') +
                            "','" + (i % 3 == 0 ? "Company " + n : "") + "','" +
                            (i % 5 == 0 ? R"({"tier":"t)" + n + R"("})" : "{}") + "')"));
    }
    ASSERT_TRUE(c.execute("COMMIT"));
  }
  const auto expect_rows_published = [&] {
    auto c = connection();
    auto rows = export_local(c);
    ASSERT_TRUE(rows) << rows.error();
    std::map<std::string, const LocalContact*> by_id;
    for (const auto& row : *rows) by_id[row.local_id] = &row;
    const Snapshot ours = own_snapshot();
    ASSERT_EQ(ours.entries.size(), rows->size());
    for (const auto& e : ours.entries) {
      ASSERT_TRUE(by_id.contains(e.local_id)) << e.local_id;
      EXPECT_EQ(e.contact, by_id[e.local_id]->contact) << e.local_id;
    }
  };
  EXPECT_EQ(pass(false).published, 2600u);
  expect_rows_published();
  // Changed by another program, every other contact: published again in batches too.
  exec("UPDATE contacts SET notes = 'changed ' || id, company = '' WHERE id % 2 = 0");
  EXPECT_EQ(pass(false).published, 1300u);
  expect_rows_published();
  EXPECT_EQ(pass(false).published, 0u);
}

// Ids that agree in their first eight bytes, are prefixes of one another or hold bytes above 0x7f
// merge by whole id and are written in byte order, whether the own file or a sibling's is unsorted.
TEST_F(SyncRun, SyncIdsSharingLeadingBytesMergeAndSortByBytes) {
  connect_peer("orrinvale");
  const std::vector<std::string> own_ids{"abcdefgh~", "abcdefgh", "\xC3\xA9t\xC3\xA9", "abcdefg", "abcdefgh!", "B"};
  Snapshot ours{1, "quillmarsh", {}};
  Snapshot theirs{1, "orrinvale", {}};
  for (std::size_t i = 0; i < own_ids.size(); ++i) {
    const auto contact = person("p" + std::to_string(i) + "@example.org");
    ours.entries.push_back(entry(own_ids[i], "quillmarsh", 1000, contact, ContactState::deleted, std::to_string(100 + i)));
    // Same time, smaller source app: the own versions stay.
    theirs.entries.insert(theirs.entries.begin(), entry(own_ids[i], "orrinvale", 1000, contact, ContactState::deleted));
  }
  theirs.entries.push_back(entry("abcdefgh\x7f", "orrinvale", 1000, person("q1@example.org")));
  theirs.entries.insert(theirs.entries.begin() + 2, entry("abcdefgh ", "orrinvale", 1000, person("q2@example.org")));
  ASSERT_TRUE(write_snapshot(ours));
  write_peer(theirs);
  const std::vector<std::string> sorted{"B",         "abcdefg",   "abcdefgh",     "abcdefgh ",
                                        "abcdefgh!", "abcdefgh~", "abcdefgh\x7f", "\xC3\xA9t\xC3\xA9"};
  const auto ids_in_file = [&] {
    std::vector<std::string> ids;
    for (const auto& e : own_snapshot().entries) ids.push_back(e.sync_id);
    return ids;
  };
  auto result = pass(false);
  EXPECT_EQ(result.applied, 2u);
  EXPECT_EQ(result.skipped, 6u);
  EXPECT_EQ(ids_in_file(), sorted);

  // Nothing to apply: the order the merge walked is the one written.
  Snapshot reversed = own_snapshot();
  std::reverse(reversed.entries.begin(), reversed.entries.end());
  ASSERT_TRUE(write_snapshot(reversed));
  result = pass(false);
  EXPECT_EQ(result.published + result.applied, 0u);
  EXPECT_EQ(result.skipped, 8u);
  EXPECT_EQ(ids_in_file(), sorted);
}

// A second own entry with the same sync id (a file edited by hand) can be the newest version:
// it is applied like a sibling's, in place of the first entry with that id.
TEST_F(SyncRun, NewerDuplicateOfAnOwnEntryIsApplied) {
  connect_peer("orrinvale");
  add_contact("ada@example.org");
  pass(false);
  Snapshot ours = own_snapshot();
  ASSERT_EQ(ours.entries.size(), 1u);
  SnapshotEntry later = ours.entries[0];
  later.contact.notes = "from the later copy";
  later.updated_at += 1000;
  later.source_app = "lumbrook";
  ours.entries.push_back(later);
  ASSERT_TRUE(write_snapshot(ours));
  const auto result = pass(false);
  EXPECT_EQ(result.applied, 1u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(scalar("SELECT notes FROM contacts"), "from the later copy");
  const Snapshot after = own_snapshot();
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(after.entries[0].source_app, "lumbrook");
  EXPECT_EQ(after.entries[0].local_id, ours.entries[0].local_id);
  EXPECT_EQ(after.entries[0].updated_at, later.updated_at);
}

TEST_F(SyncRun, InvalidPeerSnapshotStopsEvenPublishing) {
  connect_peer("carvello");
  add_contact("ada@example.org");
  test::write_file(snapshot_path("carvello"), "{not json");
  auto result = run(*database_, true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Contact Sync data is invalid: ")) << result.error();
  EXPECT_FALSE(fs::exists(snapshot_path("quillmarsh")));
}

// A sibling's variable nested 100,000 deep (about 200 KB) is an invalid snapshot like any other:
// manual and live passes end at once with the read error, and nothing recursive meets the value.
TEST_F(SyncRun, HostileNestingInAPeerSnapshotIsAnInvalidFile) {
  connect_peer("lumbrook");
  connect_peer("carvello");
  set_mode(ContactSyncMode::live);
  add_contact("ada@example.org");
  write_peer(Snapshot{1, "lumbrook", {entry("s", "lumbrook", 5, person("grace@example.org", "Grace", "Hopper"))}});
  const std::size_t depth = 100'000;
  test::write_file(snapshot_path("carvello"),
                   R"({"version":1,"appId":"carvello","entries":[{"localId":"1","syncId":"x","sourceApp":"carvello",)"
                   R"("updatedAt":1,"state":"active","contact":{"variables":{"v":{"label":"v","variableType":"text",)"
                   R"("options":[],"value":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}}]}");
  for (const bool automatic : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run(*database_, automatic);
    // Milliseconds when idle; the bound is loose so a loaded machine passes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(result) << automatic;
    EXPECT_EQ(result.error(), "Contact Sync data is invalid: recursion limit exceeded");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "1");

  // With that sibling switched off the others merge again.
  connect_peer("carvello", false);
  EXPECT_EQ(pass(false).applied, 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "2");
}

// A value nested within the limit travels whole: stored, then published back unchanged.
TEST_F(SyncRun, NestedValuesWithinTheLimitAreKept) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  auto contact = person("grace@example.org", "Grace", "Hopper");
  nlohmann::json value = 1;
  for (int i = 0; i < 100; ++i) value = nlohmann::json::array({value});
  contact.variables["deep"] = SyncVariable{"Deep", "text", {}, value};
  write_peer(Snapshot{1, "lumbrook", {entry("s", "lumbrook", 5, contact)}});
  EXPECT_EQ(pass(false).applied, 1u);
  auto own = own_snapshot();
  ASSERT_EQ(own.entries.size(), 1u);
  EXPECT_EQ(own.entries[0].contact.variables.at("deep").value, value);
}

// A mode saved by the settings command while a pass runs must survive the pass.
TEST_F(SyncRun, ModeSavedDuringAPassIsKept) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  add_contact("ada@example.org");
  test_hooks::set_pass_hook([](std::string_view point) {
    if (point == "before_recording") {
      ASSERT_TRUE(update(UpdateContactSyncInput{ContactSyncMode::manual, {}, {}}));
    }
  });
  const auto result = pass(false);
  auto preferences = read_preferences();
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->mode, ContactSyncMode::manual);
  EXPECT_EQ(preferences->last_sync_at, result.completed_at);
}

// When the third of five applies fails, the two before it are committed; the own snapshot must
// record them, or the next pass applies them again as if they were foreign changes.
TEST_F(SyncRun, FailedApplyRecordsWhatWasCommitted) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  Snapshot theirs{1, "lumbrook", {}};
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    theirs.entries.push_back(entry("s" + n, "lumbrook", 100 + i, person("c" + n + "@example.org")));
  }
  write_peer(theirs);
  exec("CREATE TRIGGER refuse_third BEFORE INSERT ON contacts WHEN NEW.email='c3@example.org' "
       "BEGIN SELECT RAISE(ABORT,'refused by test'); END");
  auto failed = run(*database_, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused by test");
  EXPECT_EQ(scalar("SELECT group_concat(email) FROM (SELECT email FROM contacts ORDER BY id)"),
            "c1@example.org,c2@example.org");
  EXPECT_FALSE(fs::exists(preferences_path()) && read_preferences()->last_sync_at.has_value());

  Snapshot ours = own_snapshot();
  std::map<std::string, std::string> recorded;
  for (const auto& e : ours.entries) recorded[e.sync_id] = e.local_id;
  ASSERT_TRUE(recorded.contains("s1"));
  ASSERT_TRUE(recorded.contains("s2"));
  EXPECT_FALSE(recorded.contains("s3"));
  EXPECT_EQ(recorded["s1"], scalar("SELECT id FROM contacts WHERE email='c1@example.org'"));

  exec("DROP TRIGGER refuse_third");
  auto second = pass(false);
  EXPECT_EQ(second.applied, 3u);
  EXPECT_EQ(second.skipped, 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), "5");
}

TEST_F(SyncRun, UnexpectedFailureMarksTheLockBroken) {
  connect_peer("lumbrook");
  test_hooks::set_pass_hook([](std::string_view) { throw std::runtime_error("boom"); });
  auto broken = run(*database_, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Contact Sync is temporarily unavailable.");
  test_hooks::set_pass_hook(nullptr);
  auto later = run(*database_, false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Contact Sync is temporarily unavailable.");
}

TEST_F(SyncRun, PassesFromSeveralThreadsRunOneAtATime) {
  connect_peer("lumbrook");
  for (int i = 0; i < 20; ++i) add_contact("p" + std::to_string(i) + "@example.org");
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  test_hooks::set_pass_hook([&](std::string_view) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!run(*database_, false)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(own_snapshot().entries.size(), 20u);
}

// Passes keep digests between them, not contacts; what they keep must never hide a change. Changes
// made by other connections (another program on the file included), without updated_at, to
// definitions, and to the own snapshot file itself all reach the next pass.
TEST_F(SyncRun, KeptDigestsNeverHideAChange) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  const auto ada = add_contact("ada@example.org", "Ada", "Lovelace");
  const auto grace = add_contact("grace@example.org", "Grace", "Hopper");
  EXPECT_EQ(pass(true).published, 2u);
  const std::string file = snapshot_path("quillmarsh");
  const auto written = identity(file);
  EXPECT_EQ(pass(true).published, 0u);

  // Another table written elsewhere: the contacts are read again, and nothing is published.
  exec("INSERT INTO email_lists(name) VALUES('elsewhere')");
  EXPECT_EQ(pass(true).published, 0u);
  EXPECT_EQ(identity(file), written);

  auto entry_of = [&](std::int64_t id) {
    for (const auto& e : own_snapshot().entries)
      if (e.local_id == std::to_string(id)) return e;
    ADD_FAILURE() << "no entry for " << id;
    return SnapshotEntry{};
  };
  exec("UPDATE contacts SET notes='changed elsewhere' WHERE id=" + std::to_string(ada));
  EXPECT_EQ(pass(true).published, 1u);
  EXPECT_EQ(entry_of(ada).contact.notes, "changed elsewhere");

  exec("UPDATE contacts SET custom_fields='{\"vip\":true}' WHERE id=" + std::to_string(grace));
  EXPECT_EQ(pass(true).published, 1u);
  EXPECT_EQ(entry_of(grace).contact.variables.at("vip").label, "vip");
  exec("INSERT INTO contact_custom_fields(label,field_key,field_type) VALUES('VIP','vip','boolean')");
  EXPECT_EQ(pass(true).published, 1u);
  EXPECT_EQ(entry_of(grace).contact.variables.at("vip").label, "VIP");
  EXPECT_EQ(entry_of(grace).contact.variables.at("vip").variable_type, "boolean");

  // The own file put back to an older version from outside: read again and published again.
  const std::string current = test::read_file(file);
  Snapshot older = own_snapshot();
  for (auto& e : older.entries) e.contact.notes = "stale";
  test::write_file(file, write_text(older));
  EXPECT_EQ(pass(true).published, 2u);
  EXPECT_EQ(entry_of(ada).contact.notes, "changed elsewhere");
  EXPECT_EQ(entry_of(grace).contact.notes, "");

  // Deleting a row from outside marks its entry deleted.
  exec("DELETE FROM contacts WHERE id=" + std::to_string(grace));
  EXPECT_EQ(pass(true).published, 1u);
  EXPECT_EQ(entry_of(grace).state, ContactState::deleted);
}

// Another program changes one column at a time, without updated_at: every change that reaches
// the published contact is seen, including text moved between neighbouring columns and an empty
// archived_at (archived) against NULL (active).
TEST_F(SyncRun, EveryColumnChangedElsewhereIsPublished) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  const auto ada = add_contact("ada@example.org", "Ada", "Lovelace");
  add_contact("grace@example.org", "Grace", "Hopper");
  EXPECT_EQ(pass(true).published, 2u);
  const std::vector<std::string> changes{
      "first_name='Ad', last_name='aLovelace'", "first_name='Ada', last_name='Lovelace'", "archived_at=''",
      "archived_at=NULL", "display_name_custom=1", "consent='opt_out'", "phone='+44 1'", "status='deleted'",
      "status='subscribed'", "verification_status='incomplete'", "custom_fields='{\"a\":1}'", "notes=x'6e6f7465'"};
  for (const auto& change : changes) {
    exec("UPDATE contacts SET " + change + " WHERE id=" + std::to_string(ada));
    EXPECT_EQ(pass(true).published, 1u) << change;
  }
  // A value that publishes the same is no change.
  exec("UPDATE contacts SET display_name_custom=2 WHERE id=" + std::to_string(ada));
  EXPECT_EQ(pass(true).published, 0u);
}

// Row ids far apart (negative, huge) are found as well as dense ones.
TEST_F(SyncRun, ScatteredRowIdsMeetTheirEntries) {
  connect_peer("lumbrook");
  set_mode(ContactSyncMode::live);
  const std::vector<std::int64_t> ids{-7, 3, 5000000000, 9223372036854775807};
  for (std::size_t i = 0; i < ids.size(); ++i)
    add_contact("p" + std::to_string(i) + "@example.org", "P", "Q", ",id", "," + std::to_string(ids[i]));
  EXPECT_EQ(pass(true).published, ids.size());
  exec("INSERT INTO email_lists(name) VALUES('elsewhere')");
  EXPECT_EQ(pass(true).published, 0u);
  for (const auto id : ids) {
    exec("UPDATE contacts SET notes='seen' WHERE id=" + std::to_string(id));
    EXPECT_EQ(pass(true).published, 1u) << id;
  }
  for (const auto& e : own_snapshot().entries) EXPECT_EQ(e.contact.notes, "seen") << e.local_id;
}

// A contact published for the first time looks for the same person in the siblings' files, which
// the pass keeps only as digests: the match is found, and a contact with no match gets a new id.
TEST_F(SyncRun, FirstPublicationMatchesSiblingsFromTheirFiles) {
  connect_peer("lumbrook");
  connect_peer("carvello");
  SyncContact ada = person("ADA@example.org");
  ada.telegram_user_id = "77";
  write_peer(Snapshot{1, "lumbrook", {entry("from-lumbrook", "lumbrook", 10, ada),
                                      entry("other", "lumbrook", 10, person("zed@example.org"))}});
  write_peer(Snapshot{1, "carvello", {entry("by-phone", "carvello", 5, [] {
                                        SyncContact c = person("", "Grace", "Hopper");
                                        c.phone = "+1 (555) 010-99";
                                        return c;
                                      }())}});
  EXPECT_EQ(pass(true).published, 0u);  // the first pass has no contacts yet
  add_contact("ada@example.org");
  add_contact("grace@example.org", "Grace", "Hopper", ",phone", ",'+1 555 01099'");
  add_contact("new@example.org");
  EXPECT_EQ(pass(true).published, 3u);
  std::map<std::string, SnapshotEntry> by_email;
  for (auto& e : own_snapshot().entries) by_email[e.contact.email] = e;
  EXPECT_EQ(by_email["ada@example.org"].sync_id, "from-lumbrook");
  EXPECT_EQ(by_email["ada@example.org"].contact.telegram_user_id, "77");
  EXPECT_EQ(by_email["grace@example.org"].sync_id, "by-phone");
  EXPECT_EQ(by_email["new@example.org"].sync_id.size(), 36u);
  EXPECT_EQ(by_email["new@example.org"].source_app, "quillmarsh");
}

}  // namespace
}  // namespace quillmarsh::contact_sync
