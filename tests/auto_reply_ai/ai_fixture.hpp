/*
 * Gives each test its own temporary folder with a newly initialised database, and fills it through
 * small helpers that return the new row's id. Accounts, agents and links are written as plain SQL,
 * while agent files go through the real import so that their stored copies exist on disk. SetUp
 * must run before any helper, so a derived fixture calls it first in its own SetUp.
 */
#pragma once
// A fresh migrated store with helpers for accounts, agents, files and stored mail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auto_reply/managed_files.hpp"
#include "storage/db.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

class AutoReplyAiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is moved into the temporary folder before the database is opened, so a lookup of the
    // home directory lands there. It is a process-wide setting and is not restored afterwards.
    setenv("HOME", (folder_.path() / "home").c_str(), 1);
    auto initialized = Database::initialize(data_folder());
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    // Reached only when initialisation succeeded, because the ASSERT above returns from SetUp;
    // database() dereferences this optional without a check.
    database_.emplace(*initialized);
  }

  const Database& database() const { return *database_; }
  const std::filesystem::path& scratch() const { return folder_.path(); }
  // Named as the command host names it under XDG_DATA_HOME, so a host started on scratch() opens it.
  std::filesystem::path data_folder() const { return folder_.path() / "com.quillmarsh.desktop"; }
  std::filesystem::path storage() const { return data_folder() / "auto-reply"; }

  void exec(const std::string& sql) { exec_sql(database(), sql); }
  std::string scalar(const std::string& sql) { return scalar_text(database(), sql); }
  std::int64_t number(const std::string& sql) { return std::stoll(scalar(sql)); }

  // An SMTP account, with an IMAP account unless told otherwise.
  std::int64_t add_account(const std::string& name, const std::string& email, bool with_imap = true,
                           int sort_order = 0) {
    // The arguments are pasted between quotes as they are, so names and addresses must not contain
    // a single quote.
    exec("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient, "
         "is_verified) VALUES ('" + name + "', '127.0.0.1', 25, 'none', '" + email + "', '" + email + "', '" + email +
         "', 1)");
    // The new row is found as the one with the highest id, which holds as long as nothing else
    // inserts accounts in between.
    const auto id = number("SELECT MAX(id) FROM smtp_accounts");
    if (with_imap) {
      exec("INSERT INTO imap_accounts (smtp_account_id, host, username, sort_order) VALUES (" + std::to_string(id) +
           ", '127.0.0.1', '" + email + "', " + std::to_string(sort_order) + ")");
    }
    return id;
  }

  std::int64_t add_agent(const std::string& name, const std::string& description = "",
                         const std::string& allowed = "", const std::string& blocked = "", bool enabled = true) {
    exec("INSERT INTO auto_reply_agents (name, description, prompt, allowed_topics, blocked_topics, enabled) VALUES ('" +
         name + "', '" + description + "', 'Answer politely.', '" + allowed + "', '" + blocked + "', " +
         (enabled ? "1" : "0") + ")");
    return number("SELECT MAX(id) FROM auto_reply_agents");
  }

  void assign(std::int64_t account, std::int64_t agent, int priority) {
    exec("INSERT INTO auto_reply_account_agents (smtp_account_id, agent_id, priority) VALUES (" +
         std::to_string(account) + ", " + std::to_string(agent) + ", " + std::to_string(priority) + ")");
  }

  // A file on disk outside managed storage, for imports.
  std::filesystem::path write_file(const std::string& relative, const std::string& content) {
    auto path = folder_.path() / "picked" / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A managed file owned by the agent, through the real import.
  std::int64_t agent_file(std::int64_t agent, const std::string& name, const std::string& content,
                          const std::string& kind = "knowledge") {
    // A folder per agent lets two agents own files of the same name without one source overwriting
    // the other.
    auto path = write_file("agent-" + std::to_string(agent) + "/" + name, content);
    auto imported = auto_reply::import_resource(database(), "agent", agent, path, kind);
    EXPECT_TRUE(imported.has_value()) << imported.error();
    // ASSERT cannot be used in a function that returns a value, so a failed import is reported
    // above and yields id 0.
    return imported ? imported->id : 0;
  }

  std::int64_t add_mail(std::int64_t account, const std::string& sender, const std::string& subject,
                        const std::string& text_body, const std::string& received_at,
                        const std::string& folder = "inbox", const std::string& to_line = "",
                        const std::string& html_body = "") {
    // The counter is shared by all tests in the process, so no two stored mails get the same uid,
    // whichever account they belong to.
    static int uid = 0;
    auto connection = database().connect();
    EXPECT_TRUE(connection.has_value());
    auto statement = connection->prepare(
        "INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, text_body, html_body, "
        "received_at, local_folder, to_line) VALUES (?1, ?2, 'Sender', ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    EXPECT_TRUE(statement.has_value());
    // Values are bound here, so subjects and bodies may contain quotes. The sender name is fixed
    // to "Sender" in the SQL, which is why ?3 is the address.
    statement->bind(1, account).bind(2, ++uid).bind(3, sender).bind(4, subject).bind(5, text_body).bind(6, html_body)
        .bind(7, received_at).bind(8, folder).bind(9, to_line);
    EXPECT_TRUE(statement->run().has_value());
    return connection->last_insert_rowid();
  }

 private:
  // Declared before the database so that it is destroyed after it, and the folder outlives the
  // open store.
  TempDir folder_;
  std::optional<Database> database_;
};

}  // namespace quillmarsh::test
