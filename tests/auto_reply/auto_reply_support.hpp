/*
 * Fills a temporary database with accounts, rules and mail through direct inserts, then runs one
 * pass of process_pending to its end with a recorder in place of the real send routine. The
 * recorder keeps the input and headers of each reply, while the history row shows what the pass
 * stored for a mail. Accounts come first, since mail and rules refer to them by id. Replies may
 * overlap on the runtime, so the recorder's lists are shared state behind a mutex.
 */
#pragma once
// A store with sending accounts and stored mail, and a recording stand-in for the individual-send
// routine, for running auto-reply passes in the test process.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "auto_reply/pass.hpp"
#include "auto_reply/types.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

namespace quillmarsh::test {

struct SentCall {
  models::SendIndividualEmailInput input;
  auto_reply::AutoReplyHeaders headers;
};

// Records every reply; answers with the scripted results in turn, then plain successes.
struct RecordingSender {
  std::mutex mutex;
  std::vector<SentCall> calls;
  std::vector<auto_reply::ReplySendResult> script;
  std::chrono::milliseconds delay{0};  // keeps a reply in flight, for passes that overlap

  // The returned function holds a pointer to this recorder, so the recorder must outlive every
  // pass that uses it. The function object must outlive its tasks as well, because a coroutine
  // lambda reads its captures from that object after resuming.
  auto_reply::ReplySender sender() {
    return [this](Database, models::SendIndividualEmailInput input,
                  auto_reply::AutoReplyHeaders headers) -> runtime::Task<auto_reply::ReplySendResult> {
      // The position is taken under the same lock as the push, so each call keeps its own script
      // entry even when replies overlap. With one scripted result, call 0 gets it and call 1 gets
      // the plain success.
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(input), std::move(headers)});
        index = calls.size() - 1;
      }
      // The lock is released before this wait: a task may resume on another thread, where
      // unlocking the mutex would be undefined, and holding it would keep overlapping replies from
      // being recorded.
      if (delay.count() > 0) co_await runtime::sleep_for(delay);
      std::lock_guard lock(mutex);
      if (index < script.size()) co_return script[index];
      co_return auto_reply::SentReply{"250 OK", std::nullopt};
    };
  }
};

// Always business hours: Monday to Sunday round the clock.
inline constexpr std::string_view kAlwaysOpen =
    "UPDATE settings SET off_hours_auto_reply_enabled = 1, off_hours_business_days_json = '[1,2,3,4,5,6,7]', "
    "off_hours_business_start = '00:00', off_hours_business_end = '00:00'";
// Never business hours.
inline constexpr std::string_view kAlwaysClosed =
    "UPDATE settings SET off_hours_auto_reply_enabled = 1, off_hours_business_days_json = '[]'";

// Member order matters: the database is opened inside the temporary directory, so the directory
// must be built first and removed last.
class AutoReplyStore : public ::testing::Test {
 protected:
  TempDir home;
  Database database = *Database::initialize(home.path() / "data");
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  RecordingSender sender;
  // Mail "received" after this counts as new.
  std::string started_at = "2026-01-01T00:00:00+00:00";

  void exec(const std::string& sql) { exec_sql(database, sql); }
  std::string scalar(const std::string& sql) { return scalar_text(database, sql); }

  void add_account(std::int64_t id, const std::string& email, const std::string& mode = "rule") {
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, "
         "is_active, is_verified) VALUES (" + std::to_string(id) + ", 'Desk " + std::to_string(id) +
         "', '127.0.0.1', 25, 'none', '" + email + "', '" + email + "', 'me@example.com', 1, 1)");
    // Activation is dated 2000, well before the default mail's date.
    exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) VALUES (" +
         std::to_string(id) + ", '" + mode + "', 1, '2000-01-01 00:00:00')");
  }

  // An aggregate with defaults, so a test names only what it cares about, as in add_mail({.subject
  // = "Other"}).
  struct Mail {
    std::int64_t account = 1;
    std::string sender = "ann@example.com";
    std::string subject = "Prices";
    std::string body = "How much is it?";
    std::string received_at = "2026-06-01T10:00:00+00:00";
    std::string folder = "inbox";
    std::string auto_submitted{};
    std::string precedence{};
    std::string html_body{};
    std::string message_id{};  // a Message-ID of its own when empty
    std::string references{};
  };

  std::int64_t add_mail(const Mail& m) {
    static int uid = 0;
    auto connection = database.connect();
    auto statement = connection->prepare(
        "INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, text_body, "
        "html_body, received_at, local_folder, auto_submitted, precedence, message_id, reference_ids) "
        "VALUES (?1, ?2, 'Ann', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    ++uid;
    const std::string message_id = m.message_id.empty() ? "<m" + std::to_string(uid) + "@example.com>" : m.message_id;
    statement->bind(1, m.account).bind(2, uid).bind(3, m.sender).bind(4, m.subject).bind(5, m.body);
    statement->bind(6, m.html_body).bind(7, m.received_at).bind(8, m.folder).bind(9, m.auto_submitted);
    statement->bind(10, m.precedence).bind(11, message_id).bind(12, m.references);
    EXPECT_TRUE(statement->run().has_value());
    // SQLite keeps the last row id per connection, so it must be read from the one that ran the
    // insert.
    return connection->last_insert_rowid();
  }

  // A rule for the account: one condition, an English reply.
  std::int64_t add_rule(std::int64_t account, const std::string& conditions_json, const std::string& translations_json,
                        std::int64_t priority = 100, const std::string& note = "", const std::string& attachments = "[]") {
    auto connection = database.connect();
    auto statement = connection->prepare(
        "INSERT INTO auto_reply_rules (name, priority, conditions_json, translations_json, note_template, "
        "attachment_resource_ids_json) VALUES ('Rule', ?1, ?2, ?3, ?4, ?5)");
    statement->bind(1, priority).bind(2, conditions_json).bind(3, translations_json).bind(4, note).bind(5, attachments);
    EXPECT_TRUE(statement->run().has_value());
    const std::int64_t id = connection->last_insert_rowid();
    // The rule is tied to its account by this separate row.
    exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (" + std::to_string(account) + ", " +
         std::to_string(id) + ")");
    return id;
  }

  Result<std::vector<std::string>> pass(auto_reply::PassSeams seams = {}) {
    // A test that passes its own send function keeps it; otherwise the recorder is used.
    if (!seams.send) seams.send = sender.sender();
    return runtime.block_on(auto_reply::process_pending(database, started_at, seams));
  }

  // The columns are pasted in as one SQL expression, so tests join several with ||. A NULL in any
  // of them makes the whole result NULL, which is why nullable ones are wrapped in COALESCE.
  std::string history(std::int64_t mail, const std::string& columns) {
    return scalar("SELECT " + columns + " FROM auto_reply_history WHERE incoming_email_id = " + std::to_string(mail));
  }
};

// Matches only bodies containing "much", such as the default "How much is it?"; a mail with other
// text does not match.
inline constexpr std::string_view kMatchAll = R"([{"field":"body","operator":"contains","value":"much"}])";
inline constexpr std::string_view kEnglish = R"({"en":{"subject":"","body":"It costs 5 EUR."}})";

}  // namespace quillmarsh::test
