// Automatic replies through the real command host: mail written into the inbox, the pass run by
// `sync_imap_accounts` and by the monitor, replies received by a loopback SMTP server. Passwords
// come from the session keyring that scripts/test starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "auto_reply/managed_files.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class AutoReplyHost : public ::testing::Test {
 protected:
  void TearDown() override { (void)secrets::delete_smtp_password(account); }
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  test::ScriptedSmtpServer server;
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  std::int64_t account = 5'000'000 + (getpid() % 100'000) * 10;

  void exec(const std::string& sql) { test::exec_sql(database, sql); }
  std::string scalar(const std::string& sql) { return test::scalar_text(database, sql); }

  std::int64_t mail(const std::string& sender, const std::string& subject, const std::string& message_id) {
    static int uid = 0;
    auto connection = database.connect();
    auto statement = connection->prepare(
        "INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, text_body, "
        "received_at, message_id, reference_ids) VALUES (?1, ?2, 'Ann Example', ?3, ?4, 'How much is it?', ?5, ?6, "
        "'<q0@example.com>')");
    statement->bind(1, account).bind(2, ++uid).bind(3, sender).bind(4, subject).bind(5, time::rfc3339_now());
    statement->bind(6, message_id);
    EXPECT_TRUE(statement->run().has_value());
    return connection->last_insert_rowid();
  }
  std::string row(std::int64_t mail_id, const std::string& columns) {
    return scalar("SELECT " + columns + " FROM auto_reply_history WHERE incoming_email_id = " + std::to_string(mail_id));
  }
  // The account answering by one rule ("how much" in the body), at any hour.
  void rule_desk() {
    const std::string id = std::to_string(account);
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, from_name, is_active, "
         "is_verified, verification_recipient, default_limit) VALUES (" + id + ", 'Desk', '127.0.0.1', " +
         std::to_string(server.port()) + ", 'none', 'desk', 'desk@quillmarsh.test', 'Help Desk', 1, 1, "
         "'me@example.com', 5000)");
    ASSERT_TRUE(secrets::set_smtp_password(account, "secret"));
    exec("INSERT INTO auto_reply_rules (id, name, conditions_json, translations_json) VALUES (1, 'Prices', "
         "'[{\"field\":\"body\",\"operator\":\"contains\",\"value\":\"how much\"}]', "
         "'{\"en\":{\"subject\":\"\",\"body\":\"It costs 5 EUR.\"}}')");
    exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) VALUES (" + id +
         ", 'rule', 1, '2000-01-01 00:00:00')");
    exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (" + id + ", 1)");
  }
  // Accepted copies per recipient.
  std::map<std::string, int> copies() {
    std::map<std::string, int> count;
    for (const auto& session : server.sessions()) {
      if (session.message_accepted) ++count[test::parse_mail(session.data).to_address];
    }
    return count;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(AutoReplyHost, RepliesRetriesAndTheMonitorsNotice) {
  const std::string id = std::to_string(account);
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, from_name, is_active, "
       "is_verified, verification_recipient) VALUES (" + id + ", 'Desk', '127.0.0.1', " + std::to_string(server.port()) +
       ", 'none', 'desk', 'desk@quillmarsh.test', 'Help Desk', 1, 1, 'me@example.com')");
  ASSERT_TRUE(secrets::set_smtp_password(account, "secret"));
  exec("UPDATE settings SET off_hours_auto_reply_enabled = 1, off_hours_business_days_json = '[1,2,3,4,5,6,7]', "
       "off_hours_business_start = '00:00', off_hours_business_end = '00:00'");
  exec("INSERT INTO auto_reply_rules (id, name, conditions_json, translations_json) VALUES (1, 'Prices', "
       "'[{\"field\":\"body\",\"operator\":\"contains\",\"value\":\"how much\"}]', "
       "'{\"en\":{\"subject\":\"\",\"body\":\"It costs {{price}} {5|6} EUR.\"}}')");
  // Stored copies are read only from managed storage beside the database.
  const auto file = *auto_reply::storage_root(database.path()) / "rule-1" / "list.pdf";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "%PDF-1.4 price list";
  exec("INSERT INTO auto_reply_resources (id, owner_type, owner_id, kind, display_name, stored_path) VALUES "
       "(9, 'rule', 1, 'attachment', 'Price list.pdf', '" + file.string() + "')");
  exec("UPDATE auto_reply_rules SET attachment_resource_ids_json = '[9]'");
  exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) VALUES (" + id +
       ", 'rule', 1, '2000-01-01 00:00:00')");
  exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (" + id + ", 1)");

  test::Host host(home.path());
  ASSERT_TRUE(host.started());
  // Mail counts as new when received after the host started (both stamps to the nanosecond): wait until it
  // answers. Its monitor's first cycle runs at start; the next one is 10 seconds away.
  ASSERT_TRUE(host.call("runtime_status").contains("ok"));

  const auto asked = mail("ann@example.com", "{{notes}} prices", "<q1@example.com>");
  const auto automatic = mail("no-reply@shop.example", "Your order", "<q2@example.com>");
  auto answer = host.call("sync_imap_accounts");
  ASSERT_TRUE(answer.contains("ok")) << answer;
  auto sessions = server.sessions(1);
  ASSERT_EQ(sessions.size(), 1u) << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
  // The monitor's first cycle may have taken the mail before the command's pass did; the command then
  // answers before that cycle has recorded its outcomes, which are awaited.
  const auto settled = [&](std::int64_t id) { return row(id, "status") != "" && row(id, "status") != "processing"; };
  ASSERT_TRUE(wait_until([&] { return settled(asked) && settled(automatic); }))
      << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
  const auto sent = test::parse_mail(sessions[0].data);
  ASSERT_TRUE(sent.ok);
  EXPECT_EQ(sent.subject, "Re: {{notes}} prices");
  EXPECT_EQ(sent.to_address, "ann@example.com");
  EXPECT_EQ(sent.from_address, "desk@quillmarsh.test");
  EXPECT_EQ(sent.header("Auto-Submitted"), "auto-replied");
  EXPECT_EQ(sent.header("In-Reply-To"), "<q1@example.com>");
  EXPECT_EQ(sent.header("References"), "<q0@example.com> <q1@example.com>");
  ASSERT_EQ(sent.leaves.size(), 2u) << sent.structure;
  EXPECT_EQ(text::trim(sent.leaves[0].body), "It costs {{price}} {5|6} EUR.");
  EXPECT_EQ(sent.leaves[1].filename, "Price list.pdf");
  EXPECT_EQ(sent.leaves[1].content_type, "application/pdf");
  EXPECT_EQ(sent.leaves[1].body, "%PDF-1.4 price list");
  EXPECT_EQ(row(asked, "mode || '/' || action || '/' || status || '/' || detail || '/' || attempt_count"),
            "rule/reply/sent/Rule-based reply sent/1");
  EXPECT_EQ(row(automatic, "mode || '/' || status || '/' || detail"), "rule/skipped/Automated or no-reply sender");
  EXPECT_EQ(scalar("SELECT subject || '/' || text_body FROM incoming_emails WHERE local_folder = 'sent'"),
            "Re: {{notes}} prices/It costs {{price}} {5|6} EUR.");

  auto history = host.call("list_auto_reply_history", {{"limit", 10}});
  ASSERT_TRUE(history.contains("ok")) << history;
  ASSERT_EQ(history["ok"].size(), 2u);
  EXPECT_EQ(history["ok"][1]["workerName"], "Prices");
  EXPECT_EQ(history["ok"][1]["attachmentNames"], json::array({"Price list.pdf"}));

  // A 451 is retried once due; the command shows no notice for its failures.
  test::SmtpScript busy;
  busy.replies["RCPT"] = {451, "4.3.0 Mailbox busy"};
  server.set_session_scripts({busy});
  const auto retried = mail("bob@example.com", "Prices", "<q3@example.com>");
  answer = host.call("sync_imap_accounts");
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(row(retried, "status || '/' || error_kind || '/' || attempt_count || '/' || "
                         "(strftime('%s', next_attempt_at) - strftime('%s', 'now') BETWEEN 20 AND 30)"),
            "failed/transient/1/1");
  exec("UPDATE auto_reply_history SET next_attempt_at = datetime('now', '-1 seconds') WHERE incoming_email_id = " +
       std::to_string(retried));
  answer = host.call("sync_imap_accounts");
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(row(retried, "status || '/' || attempt_count"), "sent/2");
  EXPECT_EQ(server.sessions(3).size(), 3u);
  EXPECT_TRUE(host.notifications().empty());

  // A refusal that the monitor meets brings its one notice.
  test::SmtpScript refused;
  refused.replies["RCPT"] = {550, "5.1.1 No such user"};
  server.set_session_scripts({refused});
  const auto failed = mail("carl@example.com", "Prices", "<q4@example.com>");
  std::vector<json> notices;
  for (int i = 0; i < 150 && notices.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    notices = host.notifications();
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["title"], "Quillmarsh auto reply needs attention");
  EXPECT_EQ(notices[0]["body"], "1 message(s) could not be processed. Open Auto Reply History for details.");
  EXPECT_EQ(row(failed, "status || '/' || error_kind"), "failed/permanent");
}

// A kill once a reply's data started leaves its Sent copy marked: that reply may have left, so it is never sent
// again but failed with its reason; one killed before its data is sent again; every reply is sent at most
// once, under the Message-ID its row keeps.
TEST_F(AutoReplyHost, KillsAtRandomPointsSendEveryReplyAtMostOnceAgainBeforeItsDataAndFailTheOnesThatMayHaveLeft) {
  rule_desk();
  // Every kill during a send costs that message one claim: enough of them for the rounds below.
  exec("UPDATE settings SET max_retry_attempts = 20, off_hours_auto_reply_enabled = 1, "
       "off_hours_business_days_json = '[1,2,3,4,5,6,7]', off_hours_business_start = '00:00', "
       "off_hours_business_end = '00:00'");
  // The server holds each message a moment after its end, so kills land while replies are in flight.
  test::SmtpScript slow;
  slow.delay_at = "DOT";
  slow.delay = 15ms;
  server.set_session_scripts(std::vector<test::SmtpScript>(400, slow));

  constexpr int kSenders = 60;
  constexpr int kKills = 16;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kKills; ++round) {
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("runtime_status").contains("ok"));
    // Mail arrives while the first run is up; it is new for that run alone.
    if (round == 0) {
      for (int i = 0; i < kSenders; ++i) mail("s" + std::to_string(i) + "@example.com", "Prices", "<k" + std::to_string(i) + "@example.com>");
    }
    host.post("sync_imap_accounts");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    host.kill_hard();
  }
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    const std::string settled = "SELECT count(*) FROM auto_reply_history WHERE status IN ('sent', 'failed')";
    for (int i = 0; i < 10 && scalar(settled) != std::to_string(kSenders); ++i) {
      ASSERT_TRUE(host.call("sync_imap_accounts").contains("ok"));
    }
    host.stop();
  }
  const std::string stopped = "status = 'failed' AND detail LIKE 'The program was stopped while this reply was being sent%'";
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history WHERE status = 'sent' OR (" + stopped + ")"),
            std::to_string(kSenders))
      << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history WHERE status <> 'sent'");
  std::map<std::string, std::set<std::string>> ids_by_recipient;
  std::map<std::string, int> copies_by_recipient;
  for (const auto& session : server.sessions()) {
    if (!session.message_accepted) continue;
    const auto sent = test::parse_mail(session.data);
    ids_by_recipient[sent.to_address].insert(sent.message_id);
    ++copies_by_recipient[sent.to_address];
  }
  // Nobody got a reply twice, and every reply recorded as sent arrived.
  for (const auto& [to, count] : copies_by_recipient) EXPECT_EQ(count, 1) << to;
  for (const auto& [to, ids] : ids_by_recipient) EXPECT_EQ(ids.size(), 1u) << to;
  const auto sent_to = scalar("SELECT group_concat(sender_email, ' ') FROM auto_reply_history WHERE status = 'sent'");
  std::istringstream sent_words(sent_to);
  for (std::string to; sent_words >> to;) EXPECT_TRUE(ids_by_recipient.contains(to)) << to;
  // One Sent copy per reply, under the Message-ID its history row keeps; a reply that may have left keeps its mark.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history h JOIN incoming_emails e ON e.local_folder = 'sent' "
                   "AND e.message_id = h.reply_message_id WHERE h.status = 'sent' AND e.send_state = ''"),
            scalar("SELECT count(*) FROM auto_reply_history WHERE status = 'sent'"));
  // Only a reply whose data had started is failed; none is left prepared, each of those was sent again.
  EXPECT_EQ(scalar("SELECT count(*) FROM auto_reply_history h JOIN incoming_emails e ON e.local_folder = 'sent' "
                   "AND e.message_id = h.reply_message_id WHERE h." + stopped +
                   " AND e.send_state IN ('sending', 'unconfirmed')"),
            scalar("SELECT count(*) FROM auto_reply_history WHERE " + stopped));
  EXPECT_EQ(scalar("SELECT count(*) FROM incoming_emails WHERE local_folder = 'sent' AND send_state = 'prepared'"), "0");
  EXPECT_LE(std::stoi(scalar("SELECT count(*) FROM auto_reply_history WHERE " + stopped)), kKills);
  // Every reply that may have left counts toward the day, once.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events WHERE usage_type = 'individual'"),
            scalar("SELECT count(*) FROM incoming_emails WHERE local_folder = 'sent'"));
}

TEST_F(AutoReplyHost, ARunKilledBeforeTheReplysDataSendsItOnceAtTheNextPass) {
  rule_desk();
  // The first session holds the recipient unanswered: the kill lands before any of the reply's data left.
  test::SmtpScript held;
  held.stall_at = "RCPT";
  server.set_session_scripts({held});
  std::int64_t asked = 0;
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("runtime_status").contains("ok"));
    asked = mail("ann@example.com", "Prices", "<b1@example.com>");
    host.post("sync_imap_accounts");
    ASSERT_TRUE(wait_until([&] { return server.stalled_sessions() == 1; }));
    host.kill_hard();
  }
  EXPECT_EQ(row(asked, "status"), "processing");
  EXPECT_EQ(scalar("SELECT COUNT(*) || '/' || MIN(send_state) FROM incoming_emails WHERE local_folder = 'sent'"),
            "1/prepared");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events"), "0");
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("sync_imap_accounts").contains("ok"));
    ASSERT_TRUE(wait_until([&] { return row(asked, "status") == "sent"; }))
        << row(asked, "status || ' ' || detail");
    host.stop();
  }
  EXPECT_EQ(server.received_messages(), 1u);
  EXPECT_EQ(copies(), (std::map<std::string, int>{{"ann@example.com", 1}}));
  // One Sent copy under the row's Message-ID, as sent, and one usage event.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '/' || MIN(e.send_state) FROM incoming_emails e JOIN auto_reply_history h ON "
                   "e.message_id = h.reply_message_id WHERE e.local_folder = 'sent'"),
            "1/");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM incoming_emails WHERE local_folder = 'sent'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events WHERE usage_type = 'individual'"), "1");
}

TEST_F(AutoReplyHost, ARunKilledAfterDataEndsFailedWithItsReasonAndTheNoticeAndIsNeverSentAgain) {
  rule_desk();
  // The session holds the message after its end and never answers: the kill lands after DATA, where
  // the reply was already recorded as being sent.
  test::SmtpScript held;
  held.stall_at = "DOT";
  server.set_session_scripts(std::vector<test::SmtpScript>(4, held));
  std::int64_t asked = 0;
  for (int round = 0; round < 1; ++round) {
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("runtime_status").contains("ok"));
    if (round == 0) {
      asked = mail("ann@example.com", "Prices", "<d1@example.com>");
    }
    host.post("sync_imap_accounts");
    ASSERT_TRUE(wait_until([&] { return server.received_messages() == static_cast<std::size_t>(round + 1); }))
        << "round " << round << ": " << row(asked, "status || ' ' || attempt_count");
    host.kill_hard();
  }
  EXPECT_EQ(row(asked, "status || '/' || attempt_count"), "processing/1");
  {
    // Its Sent copy says it may have left: the next start settles the row and its monitor says so.
    test::Host host(home.path());
    ASSERT_TRUE(host.started());
    std::vector<json> notices;
    ASSERT_TRUE(wait_until([&] { return !(notices = host.notifications()).empty(); }));
    EXPECT_EQ(notices[0]["title"], "Quillmarsh auto reply needs attention");
    ASSERT_TRUE(host.call("sync_imap_accounts").contains("ok"));
    host.stop();
  }
  EXPECT_EQ(row(asked, "action || '/' || status || '/' || error_kind || '/' || detail"),
            "error/failed/permanent/The program was stopped while this reply was being sent; it was not sent again, "
            "though it may already have reached the recipient's server.");
  // One kill after DATA: one copy at most, never a second send; it counts and shows as perhaps sent.
  EXPECT_EQ(server.received_messages(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) || '/' || MIN(send_state) FROM incoming_emails WHERE local_folder = 'sent'"),
            "1/sending");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events WHERE usage_type = 'individual'"), "1");
  EXPECT_EQ(server.accepted_messages(), 0u);
}

TEST_F(AutoReplyHost, MailAKilledRunStoredIsAnsweredOnceByARestartInTheSameSecond) {
  rule_desk();
  // Process existing stays off (the default): only mail that a run stored as new is answered.
  ASSERT_EQ(scalar("SELECT auto_reply_process_existing_on_startup FROM settings"), "0");
  std::vector<std::int64_t> mails;
  bool same_second = false;
  for (int round = 0; round < 40 && !same_second; ++round) {
    // The first run stores the mail and is killed before it can answer (its answering is off).
    exec("UPDATE auto_reply_account_settings SET enabled = 0");
    test::Host first(home.path());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.call("runtime_status").contains("ok"));
    const auto stored = mail("r" + std::to_string(round) + "@example.com", "Prices", "<s" + std::to_string(round) + "@x>");
    mails.push_back(stored);
    first.kill_hard();
    exec("UPDATE auto_reply_account_settings SET enabled = 1");
    test::Host second(home.path());
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(second.call("runtime_status").contains("ok"));
    same_second = scalar("SELECT (SELECT started_second FROM program_runs ORDER BY rowid DESC LIMIT 1) = cached_at "
                         "FROM incoming_emails WHERE id = " + std::to_string(stored)) == "1";
    ASSERT_TRUE(second.call("sync_imap_accounts").contains("ok"));
    // The monitor's first pass may hold the message: its reply is awaited.
    (void)wait_until([&] { return row(stored, "status") == "sent"; });
    if (same_second) {
      EXPECT_EQ(row(stored, "status"), "sent")
          << "the mail of the run killed in that second: "
          << scalar("SELECT stored_run || ' ' || received_at || ' ' || cached_at FROM incoming_emails WHERE id = " +
                    std::to_string(stored))
          << " runs: " << scalar("SELECT group_concat(started_at || '/' || started_second, ', ') FROM program_runs");
    }
    second.stop();
  }
  ASSERT_TRUE(same_second) << "no restart fell in the second its mail was stored";
  for (auto id : mails) EXPECT_EQ(row(id, "status"), "sent") << id;
  const auto counts = copies();
  EXPECT_EQ(counts.size(), mails.size());
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
}

TEST_F(AutoReplyHost, AFullDiskDuringAPassCostsNoReplyAndSendsNoneTwice) {
  test::SmallDisk disk(home.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const auto folder = disk.path() / "com.quillmarsh.desktop";
  database = *Database::initialize(folder);
  rule_desk();
  const auto filler = disk.path() / "filler";
  const auto reserve = folder / ".quillmarsh-space-reserve";
  const auto answered = [&](const std::vector<std::int64_t>& ids) {
    for (auto id : ids) {
      if (row(id, "status") != "sent" && row(id, "status") != "sent_with_warning") return false;
    }
    return true;
  };
  // Retries are due at once, so the test need not wait for their times.
  const auto sync_until_answered = [&](test::Host& host, const std::vector<std::int64_t>& ids) {
    for (int i = 0; i < 20 && !answered(ids); ++i) {
      exec("UPDATE auto_reply_history SET next_attempt_at = datetime('now', '-1 seconds') WHERE status = 'failed'");
      EXPECT_TRUE(host.call("sync_imap_accounts", json::object(), 120s).contains("ok"));
    }
    return answered(ids);
  };
  std::vector<std::int64_t> claimed_when_full, sent_when_full;
  {
    test::Host host(disk.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("runtime_status").contains("ok"));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(reserve); }));
    std::this_thread::sleep_for(1000ms);
    // Claims on a full disk: nothing is sent, and all is answered once there is room again.
    for (int i = 0; i < 3; ++i) claimed_when_full.push_back(mail("c" + std::to_string(i) + "@example.com", "Prices", ""));
    ASSERT_TRUE(test::fill_up(filler));
    ASSERT_TRUE(host.call("sync_imap_accounts", json::object(), 120s).contains("ok"));
    EXPECT_EQ(server.received_messages(), 0u);
    std::filesystem::remove(filler);
    EXPECT_TRUE(sync_until_answered(host, claimed_when_full))
        << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
    // The disk fills while replies are being sent; the run is then killed.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(reserve); }));
    test::SmtpScript slow;
    slow.delay_at = "DOT";
    slow.delay = 300ms;
    server.set_session_scripts(std::vector<test::SmtpScript>(10, slow));
    for (int i = 0; i < 10; ++i) sent_when_full.push_back(mail("f" + std::to_string(i) + "@example.com", "Prices", ""));
    const auto before = server.accepted_messages();
    std::thread pass([&] { (void)host.call("sync_imap_accounts", json::object(), 120s); });
    EXPECT_TRUE(wait_until([&] { return server.accepted_messages() >= before + 2; }));
    EXPECT_TRUE(test::fill_up(filler));
    pass.join();
    host.kill_hard();
  }
  std::filesystem::remove(filler);
  {
    test::Host host(disk.path());
    ASSERT_TRUE(host.started());
    EXPECT_TRUE(sync_until_answered(host, sent_when_full))
        << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
    host.stop();
  }
  const auto counts = copies();
  EXPECT_EQ(counts.size(), claimed_when_full.size() + sent_when_full.size());
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
}

}  // namespace
