// Campaigns sent by the real command host against a loopback SMTP server. Campaigns are written
// straight into the store and started by the host's scheduler, as due scheduled campaigns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "fixtures/scripted_smtp_server.hpp"
#include "sending/stop_replies.hpp"
#include "storage/secrets.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// The command host on its own data folder; its input stays open until the test ends it.
class Host {
 public:
  explicit Host(const std::filesystem::path& data_home) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env{"XDG_DATA_HOME=" + data_home.string()};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QUILLMARSH_BINARY_DIR "/quillmarsh-command-host";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
  }
  ~Host() { stop(); }
  void kill_hard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close_input();
  }
  void stop() {
    close_input();
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      kill_hard();
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  pid_t pid_ = -1;
  int input_ = -1;
};

class CampaignHost : public ::testing::Test {
 protected:
  test::TempDir home;
  std::filesystem::path folder = home.path() / "com.quillmarsh.desktop";
  Database database = *Database::initialize(folder);
  test::ScriptedSmtpServer server;
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  std::int64_t next_account = 1'000'000 + (getpid() % 100'000) * 10;

  std::string scalar(const std::string& sql) {
    auto c = database.connect();
    auto s = c->prepare(sql);
    EXPECT_TRUE(s) << sql;
    auto row = s->step();
    if (!row || !*row) return "<none>";
    return s->is_null_at(0) ? "NULL" : s->get_text_at(0);
  }
  void exec(const std::string& sql) {
    auto c = database.connect();
    auto done = c->execute(sql);
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
  }
  std::int64_t account(std::int64_t campaign, std::int64_t campaign_limit, std::int64_t daily_limit) {
    const auto id = next_account++;
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, default_limit, is_active, "
         "is_verified, verification_recipient) VALUES (" + std::to_string(id) + ", 'A', '127.0.0.1', " +
         std::to_string(server.port()) + ", 'none', 'sender', 'news@Sender.Example', " + std::to_string(daily_limit) +
         ", 1, 1, 'me@example.com')");
    exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, campaign_limit) VALUES (" +
         std::to_string(campaign) + ", " + std::to_string(id) + ", " + std::to_string(campaign_limit) + ")");
    EXPECT_TRUE(secrets::set_smtp_password(id, "secret"));
    return id;
  }
  // A due scheduled campaign with `recipients` queued deliveries, the first `suppressed` of them suppressed.
  std::int64_t campaign(int recipients, int suppressed = 0, const std::string& when = "datetime('now', '-1 minute')",
                        int repeat = 0) {
    exec("INSERT INTO email_lists (name) VALUES ('L')");
    exec("INSERT INTO campaigns (name, subject, list_id, status, scheduled_at, delay_min_seconds, delay_max_seconds, "
         "verify_before_send, message_format, text_body, repeat_after_seconds) VALUES ('C', 'Hi {{first_name}}', 1, "
         "'scheduled', " + when + ", 0, 0, 0, 'text', 'Hello {{email}}', " + std::to_string(repeat) + ")");
    const std::int64_t id = std::stoll(scalar("SELECT max(id) FROM campaigns"));
    exec("INSERT INTO campaign_lists (campaign_id, list_id) VALUES (" + std::to_string(id) + ", 1)");
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(recipients) +
         ") INSERT INTO contacts (email, first_name, consent_source) SELECT 'r' || i || '@example.com', 'R' || i, 't' FROM n");
    exec("INSERT INTO list_contacts (list_id, contact_id) SELECT 1, id FROM contacts");
    exec("INSERT INTO deliveries (campaign_id, contact_id, status) SELECT " + std::to_string(id) +
         ", id, CASE WHEN id <= " + std::to_string(suppressed) + " THEN 'suppressed' ELSE 'pending' END FROM contacts");
    return id;
  }
  bool wait_for(const std::string& sql, const std::string& value, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (scalar(sql) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Received recipients and how often each came.
  std::map<std::string, int> received(std::size_t at_least) {
    std::map<std::string, int> count;
    for (const auto& session : server.sessions(at_least, 10s)) {
      if (!session.message_accepted) continue;
      for (const auto& command : session.commands) {
        if (command.starts_with("RCPT TO:<")) ++count[command.substr(9, command.find('>') - 9)];
      }
    }
    return count;
  }
};

}  // namespace

TEST_F(CampaignHost, RotatesTwoAccountsPausesAtTheirLimitsAndCompletesWhenOneIsRaised) {
  auto id = campaign(200, 10);
  auto big = account(id, 120, 500);
  auto small = account(id, 50, 500);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "paused", 60s)) << scalar("SELECT status FROM campaigns");
  EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM campaign_events"), "schedule_started,limit_reached");
  EXPECT_EQ(scalar("SELECT smtp_account_id || ':' || COUNT(*) FROM deliveries WHERE status = 'successful' AND smtp_account_id = " +
                   std::to_string(big)),
            std::to_string(big) + ":120");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND smtp_account_id = " + std::to_string(small)), "50");
  // In turn while both had room: the first hundred sends alternate.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT id FROM deliveries WHERE status = 'successful' ORDER BY id LIMIT 100) "
                   "JOIN deliveries USING (id) WHERE smtp_account_id = " + std::to_string(small)),
            "50");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'pending'"), "20");

  exec("UPDATE campaign_smtp_accounts SET campaign_limit = 500 WHERE smtp_account_id = " + std::to_string(small));
  exec("UPDATE campaigns SET status = 'scheduled', scheduled_at = datetime('now', '-1 second')");
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << scalar("SELECT status FROM campaigns");
  EXPECT_EQ(scalar("SELECT group_concat(status || '=' || n) FROM (SELECT status, COUNT(*) AS n FROM deliveries GROUP BY status ORDER BY status)"),
            "successful=190,suppressed=10");
  host.stop();

  auto counts = received(190);
  EXPECT_EQ(counts.size(), 190u);
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
  // Every message carries its delivery's Message-ID.
  std::regex header("Message-ID: <(quillmarsh\\.c" + std::to_string(id) +
                    "\\.d[0-9]+\\.[0-9a-f-]{36}@sender\\.example)>", std::regex::icase);
  std::set<std::string> ids;
  for (const auto& session : server.sessions()) {
    std::smatch found;
    if (session.message_accepted && std::regex_search(session.data, found, header)) ids.insert(found[1]);
  }
  EXPECT_EQ(ids.size(), 190u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND outbound_message_id LIKE 'quillmarsh.c%'"), "190");
}

TEST_F(CampaignHost, AKilledHostLeavesAPausedCampaignThatResumesWithoutResending) {
  campaign(500);
  account(1, 1000, 1000);
  {
    Host host(home.path());
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 100 FROM deliveries WHERE status = 'successful'", "1", 60s));
    host.kill_hard();
  }
  auto first_run = server.accepted_messages();
  {
    Host host(home.path());  // start-up turns interrupted work back into paused and pending
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "paused", 20s));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'sending'"), "0");
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    exec("UPDATE campaigns SET status = 'scheduled', scheduled_at = datetime('now', '-1 second')");
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 60s));
    host.stop();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'"), "500");
  auto counts = received(500);
  EXPECT_EQ(counts.size(), 500u);
  int twice = 0;
  for (const auto& [to, n] : counts) {
    EXPECT_LE(n, 2) << to;
    if (n == 2) ++twice;
  }
  EXPECT_LE(twice, 1);
  EXPECT_GE(first_run, 100u);
}

TEST_F(CampaignHost, AScheduledRepeatingCampaignStartsOnTimeRunsAgainAndHonoursAStopReply) {
  auto id = campaign(3, 0, "datetime('now', '+2 seconds')", 3);
  auto through = account(id, 1000, 1000);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  // Started within one pass (5 s) of its time, then run again after its 3-second interval.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM campaign_events WHERE event_type = 'schedule_started'", "2", 25s));
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM campaign_events WHERE event_type = 'repeat_scheduled'", "2", 15s));
  exec("UPDATE campaigns SET scheduled_at = datetime('now', '+1 hour')");  // no third run
  host.stop();
  EXPECT_EQ(scalar("SELECT status FROM campaigns"), "scheduled");
  auto counts = received(6);
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& [to, n] : counts) EXPECT_GE(n, 2) << to;

  // A STOP reply to the latest message sent to r2 unsubscribes it and stops its queued mail.
  exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  exec("UPDATE campaigns SET status = 'paused'");
  const std::string message_id = scalar("SELECT outbound_message_id FROM deliveries WHERE contact_id = 2");
  exec("UPDATE deliveries SET status = 'pending' WHERE contact_id = 3");
  exec("INSERT INTO incoming_emails (smtp_account_id, uid, received_at, sender_email) VALUES (" + std::to_string(through) +
       ", 7, CURRENT_TIMESTAMP, 'r2@example.com')");
  exec("UPDATE contacts SET email = 'r2@example.com' WHERE id = 3");  // a second contact with that address
  auto connection = database.connect();
  auto transaction = db::Transaction::begin(*connection);
  unsubscribe::StopReplyMessage reply;
  reply.sender_email = "R2@example.com";
  const std::string in_reply_to = "<" + message_id + ">";  // the reply borrows its texts
  reply.in_reply_to = in_reply_to;
  reply.text_body = "STOP\r\n\r\nOn Tuesday, C wrote:\r\n> Hello";
  reply.has_plain_text = true;
  reply.incoming_email_id = 1;
  reply.smtp_account_id = through;
  auto changed = unsubscribe::process_stop_reply(*connection, reply);  // no Message-ID of its own
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  ASSERT_TRUE(transaction->commit());
  EXPECT_EQ(scalar("SELECT attribution || '|' || contact_id FROM unsubscribe_events"), "message_id|2");
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM contacts WHERE id IN (2, 3)"), "unsubscribed,unsubscribed");
  EXPECT_EQ(scalar("SELECT status || '|' || error_category FROM deliveries WHERE contact_id = 3"), "suppressed|unsubscribe");
}

// The production retry rule in real time (5, 10 and 20 seconds): the longest test here, about 40 s.
TEST_F(CampaignHost, AServerDeferringThreeTimesGetsTheMessageAtTheFourthAttempt) {
  test::SmtpScript deferring;
  deferring.replies["DOT"] = {451, "4.3.0 Try again later"};
  server.set_session_scripts({deferring, deferring, deferring});
  auto id = campaign(1);
  account(id, 10, 10);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 75s)) << scalar("SELECT status FROM campaigns");
  host.stop();

  EXPECT_EQ(scalar("SELECT status || '|' || attempt_count || '|' || error_category FROM deliveries"), "successful|4|");
  EXPECT_EQ(scalar("SELECT group_concat(detail, ' / ') FROM (SELECT detail FROM campaign_events "
                   "WHERE event_type = 'retry_scheduled' ORDER BY id)"),
            "r1@example.com will retry in 5 seconds after a transient SMTP failure. / "
            "r1@example.com will retry in 10 seconds after a transient SMTP failure. / "
            "r1@example.com will retry in 20 seconds after a transient SMTP failure.");

  auto sessions = server.sessions(4, 10s);
  ASSERT_EQ(sessions.size(), 4u);
  std::regex header("Message-ID: <([^>]+)>", std::regex::icase);
  std::set<std::string> message_ids;
  for (const auto& session : sessions) {
    std::smatch found;
    if (std::regex_search(session.data, found, header)) message_ids.insert(found[1]);
  }
  EXPECT_EQ(message_ids, (std::set<std::string>{scalar("SELECT outbound_message_id FROM deliveries")}));
  EXPECT_TRUE(sessions[3].message_accepted);
  // Due times are whole seconds and the worker looks every 2 s while it waits: each gap lies
  // between a second short of its delay and a few seconds over.
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    const double delay = 5 << (i - 1);
    const double gap = std::chrono::duration<double>(sessions[i].started - sessions[i - 1].started).count();
    EXPECT_GE(gap, delay - 1) << "attempt " << i + 1;
    EXPECT_LE(gap, delay + 3.5) << "attempt " << i + 1;
  }
}
