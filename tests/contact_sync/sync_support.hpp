/*
 * Prepares the state that contact sync tests start from. SyncFolder points the environment into a
 * temporary folder, and its helpers place programs, connection settings and peer snapshots there.
 * SyncDatabase builds on it: its SetUp runs the base one first, then opens a database in the same
 * folder, and its helpers add and read rows through short-lived connections. The free functions at
 * the end build contacts and snapshot entries in memory, which a test can put in a snapshot and
 * store with write_peer.
 */
#pragma once
// A temporary home folder (the shared folder lives under it), PATH and XDG folders for the
// installation test and a fresh database, with small helpers to write contacts and sibling files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "family/contact_sync.hpp"
#include "storage/db.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::contact_sync::test {

namespace fs = std::filesystem;

// A missing file reads as empty text without an error, so check that the file exists where the
// difference matters.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Creates missing parent folders. The temporary stream closes at the end of its statement, so the
// text can be read back as soon as this returns.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SyncFolder : public testing::Test {
 protected:
  void SetUp() override {
    // The final 1 makes setenv replace a HOME that is already set.
    setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(bin());
  }

  // Only names the folder. SetUp does not create it, so a test can check that an operation left it
  // absent.
  fs::path root() const { return home_.path() / "Library/Application Support/Tandrel/ContactSync/v1"; }

  // The folders where installed programs are looked for: only these, never the machine's own.
  fs::path bin() const { return home_.path() / "bin"; }
  // Both applications folders sit one level below the values given to XDG_DATA_HOME and
  // XDG_DATA_DIRS further down, so the three places must change together.
  fs::path user_applications() const { return home_.path() / "share/applications"; }
  fs::path system_applications() const { return home_.path() / "system/applications"; }

  // An executable program of that name on PATH.
  void install(std::string_view executable) {
    const fs::path program = bin() / std::string(executable);
    write_file(program, "#!/bin/sh\n");
    // A newly written file is not executable; this sets read, write and execute for the owner and
    // clears the other permission bits.
    fs::permissions(program, fs::perms::owner_all);
  }

  quillmarsh::test::TempDir home_;  // before the variables that name folders in it
  // Replaces PATH instead of extending it, so a program installed on the machine itself cannot be
  // found through it.
  quillmarsh::test::ScopedEnv path_{"PATH", (home_.path() / "bin").string()};
  quillmarsh::test::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "share").string()};
  quillmarsh::test::ScopedEnv data_dirs_{"XDG_DATA_DIRS", (home_.path() / "system").string()};

  // Writes the setting directly instead of calling update(), so the peer need not be installed
  // first.
  void connect_peer(std::string_view peer, bool enabled = true) {
    ASSERT_TRUE(write_json(connection_path("quillmarsh", peer), ConnectionSetting{enabled}));
  }

  // The file's place follows from the snapshot's own app_id, so the two cannot disagree.
  void write_peer(const Snapshot& snapshot) { write_file(snapshot_path(snapshot.app_id), write_text(snapshot)); }
};

class SyncDatabase : public SyncFolder {
 protected:
  void SetUp() override {
    // gtest calls only the most derived SetUp, so without this line HOME would not be redirected
    // and bin() would be missing.
    SyncFolder::SetUp();
    auto database = Database::initialize(home_.path() / "data");
    ASSERT_TRUE(database) << database.error();
    database_.emplace(*database);
  }

  db::Connection connection() {
    auto connection = database_->connect();
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
  }

  void exec(const std::string& sql) {
    auto c = connection();
    auto done = c.execute(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Returns the first column of the first row as text. SQL NULL becomes the word NULL, which keeps
  // it apart from an empty string; a query without rows fails the test.
  std::string scalar(const std::string& sql) {
    auto c = connection();
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement) << sql << ": " << (statement ? "" : statement.error().message);
    // ASSERT macros cannot be used in a function that returns a value, so the early return is
    // written out.
    if (!statement) return {};
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
  }

  // A stored contact with complete data; returns its id.
  std::int64_t add_contact(const std::string& email, const std::string& first = "Ada",
                           const std::string& last = "Lovelace", const std::string& extra_columns = "",
                           const std::string& extra_values = "") {
    // One connection serves both the insert and last_insert_rowid, since SQLite keeps that id per
    // connection; exec() would lose it.
    auto c = connection();
    // The arguments are pasted into the SQL, so they must not contain a single quote, and both
    // extra arguments must begin with a comma. The trim handles an empty name: "Ada" and "" give
    // "Ada", not "Ada ".
    auto done = c.execute("INSERT INTO contacts(email,first_name,last_name,display_name,consent_source" +
                          extra_columns + ") VALUES('" + email + "','" + first + "','" + last + "',trim('" + first +
                          " " + last + "'),'test'" + extra_values + ")");
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return c.last_insert_rowid();
  }

  // A campaign with one delivery per given status for the contact.
  void add_deliveries(std::int64_t contact, std::initializer_list<const char*> statuses) {
    // OR IGNORE lets the helper run for several contacts. Two statuses use campaigns 1 and 2, and
    // a second contact then shares those same campaigns.
    exec("INSERT OR IGNORE INTO email_lists(id,name) VALUES(1,'List')");
    int campaign = 0;
    for (const char* status : statuses) {
      ++campaign;
      exec("INSERT OR IGNORE INTO campaigns(id,name,subject,list_id) VALUES(" + std::to_string(campaign) +
           ",'c','s',1)");
      exec("INSERT INTO deliveries(campaign_id,contact_id,status) VALUES(" + std::to_string(campaign) + "," +
           std::to_string(contact) + ",'" + status + "')");
    }
  }

  // Empty until SetUp fills it, because opening the database can fail.
  std::optional<Database> database_;
};

// The display name is joined without trimming, so an empty last name leaves a space at the end,
// unlike in add_contact.
inline SyncContact person(const std::string& email, const std::string& first = "Ada",
                          const std::string& last = "Lovelace") {
  SyncContact c;
  c.first_name = first;
  c.last_name = last;
  c.display_name = first + " " + last;
  c.email = email;
  c.consent = "unknown";
  return c;
}

// local_id comes last here so that it can be left out, but it is the first member of
// SnapshotEntry, which is filled by position.
inline SnapshotEntry entry(const std::string& sync_id, const std::string& source, std::int64_t updated_at,
                           SyncContact contact, ContactState state = ContactState::active,
                           const std::string& local_id = "") {
  return SnapshotEntry{local_id, sync_id, source, updated_at, state, std::move(contact)};
}

}  // namespace quillmarsh::contact_sync::test
