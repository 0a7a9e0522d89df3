/*
 * Gives each test its own on-disk database and short calls to fill and inspect it. The constructor
 * copies one initialised template into a private temporary folder. The helpers for lists,
 * contacts, campaigns, accounts and deliveries build INSERT statements and pass them to exec,
 * which hands back the new row id for use in the next call. Parents therefore come first: a list
 * before its campaign, and both campaign and contact before a delivery. Reads and writes each open
 * a short-lived connection, so they see only what other connections have committed.
 */
#pragma once
// A fresh database with helpers that write the rows a campaign needs, straight into the store.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

class CampaignStore {
 public:
  // Initialising costs most of a second; every store starts from a copy of one initialised file.
  CampaignStore() {
    // Static, and declared before the database handle built inside it, so the folder outlives that
    // handle and stays in place for every later store in the process.
    static TempDir template_folder;
    // The lambda runs once, on the first construction. A failed initialisation is remembered as an
    // empty optional, so later stores stop at the check below without trying again.
    static const std::optional<Database> initialised = [] {
      auto database = Database::initialize(template_folder.path() / "data");
      EXPECT_TRUE(database) << (database ? "" : database.error());
      return database ? std::optional<Database>(*database) : std::nullopt;
    }();
    if (!initialised) return;
    std::filesystem::create_directories(folder_.path() / "data");
    // Committed rows may still sit in the -wal file, so copying the main file alone could lose
    // them. A side file that does not exist is skipped.
    for (std::string suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path from = initialised->path().string() + suffix;
      if (std::filesystem::exists(from)) {
        std::filesystem::copy_file(from, folder_.path() / "data" / (std::string(Database::kFileName) + suffix));
      }
    }
    database_ = Database::at_path(folder_.path() / "data" / Database::kFileName);
  }

  const Database& database() const { return *database_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  db::Connection connection() const {
    auto connection = database_->connect();
    EXPECT_TRUE(connection);
    // The connection is moved out of the result, which passes its ownership to the caller.
    return std::move(*connection);
  }

  // Runs SQL with ?1.. bound to `values` (integers given as text are bound as text).
  std::int64_t exec(const std::string& sql, const std::vector<std::string>& values = {}) const {
    auto c = connection();
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement) << sql << ": " << (statement ? "" : statement.error().message);
    if (!statement) return 0;
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    for (std::size_t i = 0; i < values.size(); ++i) statement->bind(static_cast<int>(i + 1), values[i]);
    auto done = statement->run();
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
    // SQLite keeps this value per connection, so it must be read from the one that ran the
    // statement. It is meaningful only after an INSERT; callers running an UPDATE ignore it.
    return c.last_insert_rowid();
  }

  std::string scalar(const std::string& sql) const {
    auto c = connection();
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return {};
    auto row = statement->step();
    if (!row || !*row) return "<none>";
    return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
  }

  // Gives one string per row with its columns joined by "|", for instance
  // "paused|worker_error|detail". A failed step ends the loop just as the last row does.
  std::vector<std::string> column(const std::string& sql) const {
    auto c = connection();
    auto statement = c.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    std::vector<std::string> values;
    if (!statement) return values;
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < statement->column_count(); ++i) {
        if (i) line += "|";
        line += statement->is_null_at(i) ? "NULL" : statement->get_text_at(i);
      }
      values.push_back(line);
    }
    return values;
  }

  std::int64_t list(const std::string& name = "Customers") const {
    return exec("INSERT INTO email_lists (name) VALUES (?1)", {name});
  }

  // A contact in `list_id` (none when 0); `columns` override the defaults, e.g. {{"status", "deleted"}}.
  std::int64_t contact(const std::string& email, std::int64_t list_id,
                       const std::map<std::string, std::string>& columns = {}) const {
    // Names and marks must grow in step. With {{"status", "deleted"}} they become "email,
    // consent_source, status" and "?1, 'test', ?2", while the values are the address and
    // "deleted". Column names go into the SQL as they are; only values are bound.
    std::string names = "email, consent_source";
    std::string marks = "?1, 'test'";
    std::vector<std::string> values{email};
    for (const auto& [name, value] : columns) {
      names += ", " + name;
      values.push_back(value);
      marks += ", ?" + std::to_string(values.size());
    }
    auto id = exec("INSERT INTO contacts (" + names + ") VALUES (" + marks + ")", values);
    if (list_id) exec("INSERT INTO list_contacts (list_id, contact_id) VALUES (" + std::to_string(list_id) + ", " + std::to_string(id) + ")");
    return id;
  }

  // Overrides are merged into the map first, so each column appears once in the INSERT. Overriding
  // "list_id" changes only the campaigns row; the campaign_lists row still takes the argument.
  std::int64_t campaign(std::int64_t list_id, const std::map<std::string, std::string>& columns = {}) const {
    std::map<std::string, std::string> values{{"name", "Spring news"},        {"subject", "Hello {{first_name}}"},
                                              {"list_id", std::to_string(list_id)}, {"status", "running"},
                                              {"delay_min_seconds", "0"},     {"delay_max_seconds", "0"},
                                              {"verify_before_send", "0"}};
    for (const auto& [name, value] : columns) values[name] = value;
    std::string names, marks;
    std::vector<std::string> bound;
    for (const auto& [name, value] : values) {
      names += (names.empty() ? "" : ", ") + name;
      bound.push_back(value);
      marks += (marks.empty() ? "?" : ", ?") + std::to_string(bound.size());
    }
    auto id = exec("INSERT INTO campaigns (" + names + ") VALUES (" + marks + ")", bound);
    exec("INSERT INTO campaign_lists (campaign_id, list_id) VALUES (" + std::to_string(id) + ", " + std::to_string(list_id) + ")");
    return id;
  }

  // A verified, active account on a loopback port, selected for the campaign when one is given.
  std::int64_t account(std::int64_t campaign_id, std::int64_t campaign_limit = 500, std::int64_t daily_limit = 500,
                       std::uint16_t port = 25, const std::string& from = "news@Example.COM",
                       std::int64_t id = 0) const {
    // An id of 0 leaves the numbering to SQLite. With 9, the column list starts "id, name" and the
    // values start "9, 'Account'", which lets a test choose the order of ids.
    std::string sql =
        "INSERT INTO smtp_accounts (" + std::string(id ? "id, " : "") +
        "name, host, port, security, username, from_email, default_limit, is_active, is_verified, verification_recipient) "
        "VALUES (" + (id ? std::to_string(id) + ", " : "") + "'Account', '127.0.0.1', ?1, 'none', 'sender', ?2, ?3, 1, 1, 'me@example.com')";
    auto account_id = exec(sql, {std::to_string(port), from, std::to_string(daily_limit)});
    // The two limits live in different rows: daily_limit is the account's default_limit, while
    // campaign_limit belongs to this selection and is unused when campaign_id is 0.
    if (campaign_id) {
      exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, campaign_limit) VALUES (?1, ?2, ?3)",
           {std::to_string(campaign_id), std::to_string(account_id), std::to_string(campaign_limit)});
    }
    return account_id;
  }

  std::int64_t delivery(std::int64_t campaign_id, std::int64_t contact_id, const std::string& status = "pending") const {
    return exec("INSERT INTO deliveries (campaign_id, contact_id, status) VALUES (?1, ?2, ?3)",
                {std::to_string(campaign_id), std::to_string(contact_id), status});
  }

 private:
  // Declared before the database handle, so it is destroyed after it.
  TempDir folder_;
  std::optional<Database> database_;
};

}  // namespace quillmarsh::test
