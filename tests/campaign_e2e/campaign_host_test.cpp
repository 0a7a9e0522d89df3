// Campaigns through the real command host, as the Campaigns page drives them, against a loopback
// SMTP server, with Dovecot holding the replies; passwords come from the keyring. Most tests
// approve a campaign by writing the two marks the test send and review leave; one goes through
// both gates as the page does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "inbox/inbox_support.hpp"
#include "sending/stop_replies.hpp"
#include "storage/daily_sent_count.hpp"
#include "storage/secrets.hpp"
#include "test_support/line_ends.hpp"
#include "test_support/printable.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/command_host_session.hpp"
#include "test_support/eventually.hpp"
#include "test_support/small_disk.hpp"

// Runs whole campaigns and compares two records of them: the rows the host leaves in the SQLite
// database and the sessions the SMTP server saw. A test seeds lists and accounts by SQL, has a
// host save a campaign, starts it, polls the database until a status or count appears, and then
// checks both records. The temporary folder, database and server belong to the fixture and outlive
// any one host, so a test can kill a host and continue with another. Session scripts are set
// before the sends they should shape, and final counts are read once sending has ended.
extern char** environ;

using namespace quillmarsh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using test::Host;

// The fixture plays the part of the page and of the outside world: the helpers write rows directly
// through their own connections while a separate host works on the same folder. A Host given
// `home` as its data home finds the database this object opened.
class CampaignHost : public ::testing::Test {
 protected:
  // Declaration order matters: `folder` is derived from `home` and `database` is opened in
  // `folder`, so they must be initialised in this sequence. Destruction runs in reverse, so the
  // temporary directory goes after everything that was opened inside it.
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
    // A failed statement is recorded as a test failure but does not end the test. The error
    // message is read only in the failing branch, because a successful result has no error to
    // read.
    auto done = c->execute(sql);
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
  }
  // A verified sending account on the loopback server, its password in the keyring.
  std::int64_t account(std::int64_t daily_limit = 1000) {
    // Ids are handed out by hand because the keyring is shared outside the temporary folder.
    // Process 12345 starts at 1,000,000 + 12345 * 10 = 1,123,450, which leaves ten ids before the
    // range of process 12346, so a single test process must not create more than ten accounts.
    const auto id = next_account++;
    // The sender domain is written in mixed case on purpose: tests that look at Message-IDs expect
    // it there as sender.example. Every account also gets this same From address, which is what
    // lets two accounts share one mailbox later.
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, default_limit, is_active, "
         "is_verified, verification_recipient) VALUES (" + std::to_string(id) + ", 'A', '127.0.0.1', " +
         std::to_string(server.port()) + ", 'none', 'sender', 'news@Sender.Example', " + std::to_string(daily_limit) +
         ", 1, 1, 'me@example.com')");
    // The row carries no password, so a host can log in with this account only because the keyring
    // holds an entry under the same id.
    EXPECT_TRUE(secrets::set_smtp_password(id, "secret"));
    return id;
  }
  // A list holding the contacts r<from>..r<to>@example.com (created when missing).
  std::int64_t list(const std::string& name, int from, int to) {
    // The new id is found again by name, so a name must be used once per database; with a
    // duplicate the lookup could return the older list.
    exec("INSERT INTO email_lists (name) VALUES ('" + name + "')");
    const std::string id = scalar("SELECT id FROM email_lists WHERE name = '" + name + "'");
    // The recursive query counts from `from` to `to`. NOT EXISTS keeps a contact that an earlier
    // list already made, so overlapping lists share one contact row: 1..150 followed by 101..200
    // gives 200 contacts, with 101..150 in both lists.
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") INSERT OR IGNORE INTO contacts (email, first_name, consent_source) "
         "SELECT 'r' || i || '@example.com', 'R' || i, 't' FROM n WHERE NOT EXISTS "
         "(SELECT 1 FROM contacts WHERE email = 'r' || i || '@example.com')");
    // Membership is joined by address and not by the ids just inserted, because some of the
    // contacts may have existed before this call.
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") INSERT INTO list_contacts (list_id, contact_id) SELECT " + id +
         ", c.id FROM n JOIN contacts c ON c.email = 'r' || n.i || '@example.com'");
    return std::stoll(id);
  }
  // Saves a campaign through the host and approves it; `accounts` are (id, campaign limit).
  std::int64_t campaign(Host& host, const std::vector<std::int64_t>& lists,
                        const std::vector<std::pair<std::int64_t, std::int64_t>>& accounts, bool approve = true,
                        const std::string& text_body = "Hello {{email}}") {
    // Both delays are zero and verification is off, so the running time depends on the server's
    // scripts and not on the campaign's pacing. The unsubscribe option is on, which adds the
    // "Reply STOP" footer that the reply tests quote.
    json selections = json::array();
    for (auto [id, limit] : accounts) selections.push_back({{"smtpAccountId", id}, {"enabled", true}, {"campaignLimit", limit}});
    json input{{"name", "C"}, {"subject", "Hi {{first_name}}"}, {"messageFormat", "plain"}, {"htmlBody", ""},
               {"textBody", text_body}, {"listId", lists.front()}, {"listIds", lists},
               {"delayMinSeconds", 0}, {"delayMaxSeconds", 0}, {"verifyBeforeSend", false}, {"unsubscribeEnabled", true},
               {"smtpAccounts", selections}, {"signatureId", nullptr}, {"attachments", json::array()}};
    auto saved = host.call("save_campaign", {{"input", input}});
    EXPECT_TRUE(saved.contains("ok")) << saved;
    // The failed save is already recorded above, so 0 is returned merely to give the caller a
    // value; asking the answer for its id would fail, since there is no "ok" part.
    if (!saved.contains("ok")) return 0;
    const std::int64_t id = saved["ok"]["id"];
    if (!approve) return id;
    // Writes the approval straight into the row, in place of a real test send and review, so the
    // server has seen no session before the campaign starts and session counts begin at zero. The
    // WHERE clause leaves other campaigns in the same database alone.
    exec("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = CURRENT_TIMESTAMP, status = 'reviewed' "
         "WHERE id = " + std::to_string(id));
    return id;
  }
  // A plain draft on one list and account, as the editor saves it.
  static json draft(const std::string& name, std::int64_t list, std::int64_t account) {
    // The callers save these drafts and never start them, so subject, body and the limit of 10
    // just have to be acceptable to the save. The braces around `list` produce a JSON array with
    // one element, the form `listIds` needs beside the single `listId`.
    return {{"name", name}, {"subject", "S"}, {"messageFormat", "plain"}, {"htmlBody", ""}, {"textBody", "T"},
            {"listId", list}, {"listIds", {list}}, {"delayMinSeconds", 0}, {"delayMaxSeconds", 0},
            {"verifyBeforeSend", false}, {"unsubscribeEnabled", true},
            {"smtpAccounts", json::array({{{"smtpAccountId", account}, {"enabled", true}, {"campaignLimit", 10}}})},
            {"signatureId", nullptr}, {"attachments", json::array()}};
  }
  // The next sessions wait a little at MAIL, so a campaign keeps sending for a while.
  void slow_sessions(std::size_t count) {
    // One script is used per session, so `count` should exceed the number of messages expected;
    // the callers pass 1000 for 200 recipients and 2000 for 1000. Sessions past the end of the
    // list would no longer be slowed and the campaign could finish before the test interferes.
    test::SmtpScript slow;
    slow.delay_at = "MAIL";
    slow.delay = 20ms;
    server.set_session_scripts(std::vector<test::SmtpScript>(count, slow));
  }
  // Returns the host's raw answer, holding either "ok" or "error", so a test can check a refusal
  // as well as a success. Without `override_limits` a start is refused with the capacity warning
  // when the recipients outnumber what the accounts may still send.
  json start(Host& host, std::int64_t id, bool override_limits = false) {
    return host.call("start_campaign", {{"input", {{"campaignId", id}, {"ignoreSmtpDailyLimit", override_limits}}}});
  }
  std::string status(std::int64_t id) { return scalar("SELECT status FROM campaigns WHERE id = " + std::to_string(id)); }
  template <class Done>
  static bool wait_until(Done done, std::chrono::seconds limit = 30s) {
    // Returns false when the limit passes without `done` becoming true; the caller has to assert
    // the result, since nothing is recorded here.
    return test::eventually(done, limit);
  }
  bool wait_for(const std::string& sql, const std::string& value, std::chrono::seconds limit) {
    // The comparison is between texts, so a threshold is put into the SQL itself: `SELECT COUNT(*)
    // >= 10 ...` yields "1" once it holds. Waiting for an exact count instead could miss it when
    // the count moves on between two polls.
    return test::eventually([&] { return scalar(sql) == value; }, limit);
  }
  // Two accounts of the rotation share the From address and its mailbox, with STOP replies watched;
  // only the first reads the mailbox (Alice's on Dovecot) and answers by one rule: the body contains
  // `word`. Returns the list of `contacts` contacts and the two accounts.
  std::tuple<std::int64_t, std::int64_t, std::int64_t> shared_mailbox(const test::DovecotServer& dovecot, int contacts,
                                                                     const std::string& word, const std::string& answer) {
    // These settings are written before the caller starts its host, so the host finds monitoring
    // already enabled when it begins.
    exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1, auto_reply_process_existing_on_startup = 1");
    const auto people = list("L", 1, contacts);
    const auto desk = account();
    const auto partner = account();
    const std::string id = std::to_string(desk);
    // Only `desk` gets an IMAP row. Replies to mail sent through `partner` still land in this
    // mailbox, because both accounts send from the same address. The final 0 says the SMTP
    // password is not reused, which is why an IMAP password is stored separately next.
    exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, use_smtp_password) VALUES (" + id +
         ", 'localhost', " + std::to_string(dovecot.tls_port()) + ", 'tls', 'alice', 0)");
    EXPECT_TRUE(secrets::set_imap_password(desk, "alice-secret"));
    // `word` and `answer` are pasted into JSON that itself sits inside an SQL string, so neither
    // may contain a single quote, a double quote or a backslash.
    exec("INSERT INTO auto_reply_rules (id, name, conditions_json, translations_json) VALUES (1, 'Rule', "
         "'[{\"field\":\"body\",\"operator\":\"contains\",\"value\":\"" + word + "\"}]', "
         "'{\"en\":{\"subject\":\"\",\"body\":\"" + answer + "\"}}')");
    // The activation time lies far in the past, so replies dated at the moment of the test fall
    // after it.
    exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) VALUES (" + id +
         ", 'rule', 1, '2000-01-01 00:00:00')");
    exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (" + id + ", 1)");
    return {people, desk, partner};
  }
  // The auto-reply decision on the sender's mail: status|detail.
  std::string history(const std::string& address) {
    return scalar("SELECT h.status || '|' || h.detail FROM auto_reply_history h JOIN incoming_emails e ON "
                  "e.id = h.incoming_email_id WHERE e.sender_email = '" + address + "'");
  }
  // The contact's status and how its unsubscribe was attributed: status|attribution or status|none.
  std::string contact(const std::string& address) {
    // The event is matched by sender address and not by contact id, so a contact that was never
    // unsubscribed yields 'none' from COALESCE. The caller thus sees in one string both the state
    // and the way it came about, for example "unsubscribed|message_id".
    return scalar("SELECT c.status || '|' || COALESCE((SELECT attribution FROM unsubscribe_events u "
                  "WHERE u.sender_email = c.email), 'none') FROM contacts c WHERE c.email = '" + address + "'");
  }
  // Resumed on the data folder under `data_home` once there is room: the campaign completes and each
  // of its `recipients` got the message once, over every run.
  void resume_until_completed_sending_each_once(const std::filesystem::path& data_home, std::int64_t id,
                                                std::size_t recipients) {
    {
      // `data_home` must be where the fixture's `database` now points, because the waits and
      // counts below go through that member. A failing ASSERT leaves just this function, not the
      // calling test.
      Host host(data_home);
      ASSERT_TRUE(host.started());
      ASSERT_TRUE(start(host, id).contains("ok"));
      ASSERT_TRUE(wait_for("SELECT status FROM campaigns WHERE id = " + std::to_string(id), "completed", 60s));
      host.stop();
    }
    // Counts deliveries without a campaign filter, so the database may hold no other campaign when
    // this is called.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'"), std::to_string(recipients));
    // The server has lived through all the hosts of the test, so its sessions include the messages
    // taken before the interruption. That is what makes a count of 1 per address proof against a
    // second copy, which a check of the last run alone would miss.
    auto counts = received(recipients);
    EXPECT_EQ(counts.size(), recipients);
    for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
  }
  // Received recipients and how often each came.
  std::map<std::string, int> received(std::size_t at_least) {
    // Blocks until the server has at least this many sessions or ten seconds have passed. It does
    // not fail on a timeout; the missing addresses show up in the caller's size check.
    std::map<std::string, int> count;
    for (const auto& session : server.sessions(at_least, 10s)) {
      // Sessions that were refused, deferred or broken off are skipped, so a retry that finally
      // succeeds counts as one message and not as one per attempt.
      if (!session.message_accepted) continue;
      for (const auto& command : session.commands) {
        if (command.starts_with("RCPT TO:<")) ++count[command.substr(9, command.find('>') - 9)];
      }
    }
    return count;
  }

  // Each contact, the Message-ID of its campaign message and the display name it came from.
  struct Sent {
    // Filled by position from the query below, so the order of these fields has to match the order
    // of its columns.
    std::string address, message_id, first_name, from;
  };
  std::vector<Sent> sent_messages() {
    // Ordered by contact id, which makes the result line up with the reply tables: the reply at
    // index i is sent by the contact at index i. A step that fails ends the loop like the end of
    // the rows, so the callers check the number of entries.
    std::vector<Sent> sent;
    auto c = database.connect();
    auto s = c->prepare("SELECT c.email, d.outbound_message_id, c.first_name, a.from_name FROM deliveries d "
                        "JOIN contacts c ON c.id = d.contact_id JOIN smtp_accounts a ON a.id = d.smtp_account_id "
                        "ORDER BY c.id");
    while (s->step().value_or(false)) {
      sent.push_back({s->get_text_at(0), s->get_text_at(1), s->get_text_at(2), s->get_text_at(3)});
    }
    return sent;
  }
  // An outcome stands for a pair of checks, on the contact and on the auto-reply decision.
  // `asked_but_kept` is the mixed case: the reply is treated as an unsubscribe request and gets no
  // automatic answer, yet the contact stays subscribed, as with "STOP" followed by "thanks".
  enum class Outcome { unsubscribed, not_answered, answered_by_rule, asked_but_kept };
  // The subject comes last and has a default so that table rows can leave it out; rows that test
  // unusual reply prefixes supply their own. Placeholders in it are filled in the same way as in
  // the body.
  struct Reply {
    std::string content_type;
    // "{to}" is the recipient's address, "{name}" its first name, "{from}" the name its message came from.
    std::string body;
    Outcome outcome;
    std::string subject = "Re: Hi {name}";
  };
  // Delivers each reply, as the answer to the message of the contact at the same place, into Alice's
  // mailbox; returns the display names the replies quote.
  std::set<std::string> deliver_replies(test::DovecotServer& dovecot, const std::vector<Sent>& sent,
                                        const std::vector<Reply>& replies);
  // Synchronises the mailbox, then checks each sender's contact, the auto-reply decision on its reply
  // and that only the replies answered by the rule got a second message after the campaign's.
  void expect_outcomes(Host& host, const std::vector<Sent>& sent, const std::vector<Reply>& replies);
};

}  // namespace

// The figures fit together like this: 200 distinct contacts less 10 suppressed leaves 190, while
// the two campaign limits allow 120 + 50 = 170. The first run therefore stops with 20 pending, and
// a second run has to deliver exactly those.
TEST_F(CampaignHost, TwoOverlappingListsRotateTwoAccountsPauseAtTheirLimitsAndCompleteOnceResumed) {
  auto first = list("First", 1, 150);
  auto second = list("Second", 101, 200);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
       "INSERT INTO suppressions (email, scope, reason) SELECT 'R' || i || '@EXAMPLE.com', 'global', 't' FROM n");
  auto big = account(500);
  auto small = account(500);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  // The daily limit of 500 is above both campaign limits, so the smaller value decides for each
  // account: 120 and 50. The lists are passed in reverse order of creation and overlap in
  // 101..150.
  auto id = campaign(host, {second, first}, {{big, 120}, {small, 50}});

  auto check = host.call("check_campaign_start", {{"campaignId", id}});
  EXPECT_EQ(check["ok"], (json{{"recipientCount", 190}, {"remainingDailyCapacity", 170}, {"willExceedDailyLimit", true},
                               {"warning", "This campaign has 190 recipient(s), but the selected SMTP accounts have "
                                           "capacity for approximately 170 more message(s) today. Without an override, "
                                           "Quillmarsh will pause when all daily limits are reached."}}))
      << check;
  // The refused start must leave the campaign startable, because the next call starts the same one
  // with the override.
  EXPECT_EQ(start(host, id)["error"], check["ok"]["warning"]);
  auto started = start(host, id, true);
  ASSERT_TRUE(started.contains("ok")) << started;
  // The total includes the suppressed contacts: 200 deliveries are created and 10 of them are
  // marked as suppressed. The check before the start reported 190 because it leaves them out.
  EXPECT_EQ(started["ok"]["total"], 200);
  EXPECT_EQ(started["ok"]["suppressed"], 10);
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "paused", 60s)) << status(id);
  // The override let the start go ahead but did not lift the limits themselves: the run still ends
  // in limit_reached at 120 and 50.
  EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM campaign_events"), "started,limit_reached");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND smtp_account_id = " + std::to_string(big)), "120");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND smtp_account_id = " + std::to_string(small)), "50");
  // In turn while both had room: the first hundred sends alternate.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM (SELECT id FROM deliveries WHERE status = 'successful' ORDER BY id LIMIT 100) "
                   "JOIN deliveries USING (id) WHERE smtp_account_id = " + std::to_string(small)),
            "50");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'pending'"), "20");

  // No command changes a queued campaign's limits yet.
  exec("UPDATE campaign_smtp_accounts SET campaign_limit = 500 WHERE smtp_account_id = " + std::to_string(small));
  EXPECT_EQ(host.call("check_campaign_start", {{"campaignId", id}})["ok"]["warning"],
            "The campaign can resume within the selected SMTP account limits.");
  // No override is needed now. The larger account is used up at 120 of 120, but the smaller has
  // 500 - 50 = 450 left, more than the 20 messages still pending.
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  EXPECT_EQ(scalar("SELECT group_concat(status || '=' || n) FROM (SELECT status, COUNT(*) AS n FROM deliveries GROUP BY status ORDER BY status)"),
            "successful=190,suppressed=10");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries d JOIN contacts c ON c.id = d.contact_id WHERE d.status = 'suppressed' "
                   "AND CAST(substr(c.email, 2) AS INTEGER) > 10"),
            "0");
  auto notes = host.notifications();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0]["title"], "Quillmarsh campaign started");
  host.stop();

  auto counts = received(190);
  EXPECT_EQ(counts.size(), 190u);
  // A contact in both lists must get one message, and the 170 from before the pause must not be
  // sent again on the resume.
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
  // Every message carries its delivery's Message-ID.
  std::regex header("Message-ID: <(quillmarsh\\.c" + std::to_string(id) +
                    "\\.d[0-9]+\\.[0-9a-f-]{36}@sender\\.example)>", std::regex::icase);
  std::set<std::string> ids;
  // Captures the identifier from each accepted message into a set, so 190 entries prove both that
  // the header has the expected form and that no two messages share an identifier. A message
  // without a match, or with a repeated id, makes the set smaller.
  for (const auto& session : server.sessions()) {
    std::smatch found;
    if (session.message_accepted && std::regex_search(session.data, found, header)) ids.insert(found[1]);
  }
  EXPECT_EQ(ids.size(), 190u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND outbound_message_id LIKE 'quillmarsh.c%'"), "190");
}

TEST_F(CampaignHost, APausedCampaignResumesWithoutADuplicate) {
  auto people = list("L", 1, 200);
  auto through = account();
  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{through, 1000}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  // Waits until ten messages are recorded as sent, so the pause falls in the middle of the run and
  // not before it has begun.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 10 FROM deliveries WHERE status = 'successful'", "1", 30s));
  auto paused = host.call("pause_campaign", {{"campaignId", id}});
  ASSERT_TRUE(paused.contains("ok")) << paused;
  EXPECT_EQ(paused["ok"]["status"], "paused");
  // The message in transit, if any, is finished; then nothing more goes out.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM deliveries WHERE status = 'sending'", "0", 35s));
  // Gives the worker a moment to settle before the count is taken. The second, longer sleep is the
  // actual observation: if the pause did not hold, messages would be recorded during it and the
  // two counts would differ.
  std::this_thread::sleep_for(300ms);
  const std::string sent_while_paused = scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'"), sent_while_paused);
  // Guards the test itself: had all 200 gone out before the pause, the unchanged count above would
  // prove nothing.
  EXPECT_LT(std::stoi(sent_while_paused), 200);
  EXPECT_EQ(host.call("pause_campaign", {{"campaignId", id}})["error"], "Only a running campaign can be paused.");

  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  host.stop();
  auto counts = received(200);
  EXPECT_EQ(counts.size(), 200u);
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
  // The resume is logged as a second "started", and "completed" appears once, after it.
  EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM campaign_events"), "started,paused,started,completed");
}

TEST_F(CampaignHost, LoneLineEndsInTheBodiesAndAContactsFieldReachTheServerAsCrlfAndReadTheSame) {
  auto people = list("Lines", 1, 1);
  // The name becomes "A\r.\rn\n.\nn", so the awkward line ends also arrive through a merged field
  // and not just through the written bodies. A line that holds nothing but a dot ends the data
  // phase in SMTP, so once these line ends become CRLF, such lines must be escaped.
  exec("UPDATE contacts SET first_name = 'A' || char(13) || '.' || char(13) || 'n' || char(10) || '.' || char(10) || 'n'");
  auto through = account();
  Host host(home.path());
  ASSERT_TRUE(host.started());
  const std::string html = "<p>Dear {{first_name}}\r.\rsee\nbelow\r\n.\r\n</p>\r";
  const std::string text = "Dear {{first_name}}\r.\r\rend\n.\nlast\r";
  // The unsubscribe option is off here, so no footer is added and the received bodies can be
  // compared with the written ones as a whole.
  json input{{"name", "Lines"}, {"subject", "Hello"}, {"messageFormat", "html"}, {"htmlBody", html},
             {"textBody", text}, {"listId", people}, {"listIds", {people}},
             {"delayMinSeconds", 0}, {"delayMaxSeconds", 0}, {"verifyBeforeSend", false}, {"unsubscribeEnabled", false},
             {"smtpAccounts", {{{"smtpAccountId", through}, {"enabled", true}, {"campaignLimit", 10}}}},
             {"signatureId", nullptr}, {"attachments", json::array()}};
  auto saved = host.call("save_campaign", {{"input", input}});
  ASSERT_TRUE(saved.contains("ok")) << saved;
  const std::int64_t id = saved["ok"]["id"];
  exec("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = CURRENT_TIMESTAMP, status = 'reviewed'");
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  auto sessions = server.sessions(1, 10s);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_TRUE(sessions[0].message_accepted);
  const std::string& data = sessions[0].data;
  // Checks the raw data byte by byte: a CR must be followed by LF and an LF preceded by CR. The
  // index tests cover the ends of the data, where a CR as the last byte or an LF as the first one
  // counts as lone and there is no neighbour to read.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const bool lone_cr = data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n');
    const bool lone_lf = data[i] == '\n' && (i == 0 || data[i - 1] != '\r');
    ASSERT_FALSE(lone_cr || lone_lf) << "a lone line end at " << i << ": " << test::printable(data);
  }
  const std::string name = "A\r.\rn\n.\nn";
  auto mail = test::parse_mail(data);
  ASSERT_EQ(mail.structure, "mixed(alternative(plain,html))");
  // The comparison is by lines, since the kind of line end is meant to change while the lines
  // themselves must not. In "\r\r" the second CR closes an empty line, so treating the pair as one
  // line end would lose a line and fail here.
  EXPECT_EQ(test::lines_of(mail.leaves[0].body), test::lines_of("Dear " + name + "\r.\r\rend\n.\nlast\r"));
  EXPECT_EQ(test::lines_of(mail.leaves[1].body), test::lines_of("<p>Dear " + name + "\r.\rsee\nbelow\r\n.\r\n</p>\r"));
}

TEST_F(CampaignHost, ACancelWithAMessageInTransitSendsNothingMore) {
  // The server holds the message after its final dot until the cancel has answered.
  test::SmtpScript held;
  // Holding at the final dot puts the message in the uncertain stretch: the server has its whole
  // text but has not answered yet.
  held.hold_at = "DOT";
  server.set_session_scripts({held});
  auto people = list("L", 1, 5);
  auto through = account();
  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{through, 1000}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM deliveries WHERE status = 'sending'", "1", 60s));
  // The 'sending' row shows only that the worker has taken the delivery. This second wait makes
  // sure the server is really holding the message, so the cancel cannot arrive before the data.
  ASSERT_TRUE(test::eventually([&] { return server.held_sessions() == 1; }, 120s));
  auto cancelled = host.call("cancel_campaign", {{"campaignId", id}});
  // Released before the answer is checked, so that a failing ASSERT cannot leave the server
  // holding the session while the test is torn down.
  server.release_held();
  ASSERT_TRUE(cancelled.contains("ok")) << cancelled;
  EXPECT_EQ(cancelled["ok"]["status"], "cancelled");
  // The cancel empties the queue at once, while one message is still in transit; that message is
  // settled separately when the server answers.
  EXPECT_EQ(cancelled["ok"]["pending"], 0);
  // The server took the message in transit: that is what the delivery ends as.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'", "1", 15s));
  // Time for a wrongly continued worker to send another message. The server's count below must
  // still be 1 after it.
  std::this_thread::sleep_for(500ms);
  host.stop();
  EXPECT_EQ(scalar("SELECT group_concat(status || '=' || n) FROM (SELECT status, COUNT(*) AS n FROM deliveries GROUP BY status ORDER BY status)"),
            "cancelled=4,successful=1");
  EXPECT_EQ(server.accepted_messages(), 1u);
  EXPECT_EQ(status(id), "cancelled");
  // Still nothing to send after a restart.
  ASSERT_TRUE(Database::initialize(folder));
  // Initialising the folder is the step that puts interrupted work back in the queue, so this
  // shows that cancelled deliveries are not revived by it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status IN ('pending', 'sending', 'retrying')"), "0");
}

// A logout, `kill`, Ctrl+C or a closed terminal ends the host as `exit_app` does.
TEST_F(CampaignHost, AQuitSignalRecordsTheMessageInTransitClosesTheDatabaseAndEndsWithCodeZero) {
  const auto through = account();
  // SQLite's write-ahead log. A host that closes its last connection properly folds the log into
  // the database file, which makes the size of this file a sign of how the process ended.
  const auto log = folder / (std::string(Database::kFileName) + "-wal");
  // The rounds share one database and server, so each gets five contacts of its own: r1..r5, then
  // r6..r10, then r11..r15.
  int from = 1;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    test::SmtpScript slow;
    // The server takes two seconds to answer the final dot, which leaves time for the signal to
    // arrive while the outcome of the message is still open.
    slow.delay_at = "DOT";
    slow.delay = 2s;
    server.set_session_scripts({slow});
    // The server's counter runs on over the three rounds, so each round compares with the value it
    // started from.
    const auto accepted = server.accepted_messages();
    const auto people = list("L" + std::to_string(signal), from, from + 4);
    from += 5;
    Host host(home.path());
    ASSERT_TRUE(host.started());
    const auto id = campaign(host, {people}, {{through, 1000}});
    ASSERT_TRUE(start(host, id).contains("ok"));
    // Completed by a different SELECT list and condition at each use, hence the leading space. It
    // limits the counts to this round's campaign, since the earlier rounds left deliveries of
    // their own.
    const std::string campaign_rows = " FROM deliveries WHERE campaign_id = " + std::to_string(id);
    ASSERT_TRUE(wait_for("SELECT COUNT(*)" + campaign_rows + " AND status = 'sending'", "1", 10s));
    EXPECT_EQ(host.end_with(signal), 0);
    // Closed cleanly: the log is folded into the database.
    EXPECT_EQ(std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0u, 0u);
    // The message in transit was answered and recorded; nothing else was sent.
    EXPECT_EQ(server.accepted_messages(), accepted + 1);
    EXPECT_EQ(scalar("SELECT group_concat(status || '=' || n) FROM (SELECT status, COUNT(*) AS n" + campaign_rows +
                     " GROUP BY status ORDER BY status)"),
              "pending=4,successful=1");
    // As a quit leaves it: the next start pauses it.
    EXPECT_EQ(status(id), "running");
    // Opening the folder as a starting program does is what changes the status. The check before
    // it shows that the quit itself left 'running' in place.
    ASSERT_TRUE(Database::initialize(folder));
    EXPECT_EQ(status(id), "paused");
  }
}

TEST_F(CampaignHost, AKilledHostLeavesAPausedCampaignThatResumesWithoutResending) {
  auto people = list("L", 1, 300);
  auto through = account();
  std::int64_t id = 0;
  {
    Host host(home.path());
    ASSERT_TRUE(host.started());
    id = campaign(host, {people}, {{through, 1000}});
    ASSERT_TRUE(start(host, id).contains("ok"));
    // At least a hundred recorded successes before the kill, so the resume has many contacts it
    // could wrongly send to twice.
    ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 100 FROM deliveries WHERE status = 'successful'", "1", 60s));
    host.kill_hard();
  }
  // Read after the kill, when this host can add nothing more. It may exceed the number of recorded
  // successes, since the server can accept a message whose outcome the host no longer got to
  // write.
  auto first_run = server.accepted_messages();
  {
    Host host(home.path());  // start-up turns interrupted work back into paused and pending
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "paused", 20s));
    // No delivery may remain in 'sending' after the start: with no worker handling it, it would
    // never be sent nor reported.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'sending'"), "0");
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    ASSERT_TRUE(start(host, id).contains("ok"));
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 60s));
    host.stop();
  }
  // The one message the kill may have caught after its data started is failed as perhaps delivered,
  // never sent again: nobody gets two copies.
  const auto unconfirmed = std::stoi(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'failed' AND "
                                            "error_category = 'unconfirmed'"));
  EXPECT_LE(unconfirmed, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'"), std::to_string(300 - unconfirmed));
  auto counts = received(300 - unconfirmed);
  // An unconfirmed delivery may or may not have been accepted by the server. If it was, 299 rows
  // are successful but 300 addresses were received; if not, both are 299. The lower bound of 299
  // covers both.
  EXPECT_GE(counts.size(), 299u);
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 1) << to;
  EXPECT_GE(first_run, 100u);
}

// The message's data is marked as leaving just before it goes: a kill after that finds the delivery
// failed as perhaps delivered when the campaign resumes, a kill before it queues the delivery again.
TEST_F(CampaignHost, AHostKilledAfterTheDataLeftNeverSendsItAgainAndOneKilledBeforeDataSendsItOnce) {
  const auto through = account();
  // One case of the kill. `held` decides how far the first session gets, and `at_final_dot`
  // selects the matching signal to wait for and the matching outcome.
  struct Round {
    const char* name;
    test::SmtpScript held;        // the first session's script: the host is killed while it holds
    bool at_final_dot;
  };
  // A stalled session is left without an answer, so the host is certain to be killed while it
  // waits. One script stops after the message text has arrived, the other before any of it was
  // sent.
  test::SmtpScript at_dot;
  at_dot.stall_at = "DOT";
  test::SmtpScript at_rcpt;
  at_rcpt.stall_at = "RCPT";
  int from = 1;
  for (const Round& round : {Round{"after data", at_dot, true}, Round{"before data", at_rcpt, false}}) {
    SCOPED_TRACE(round.name);
    server.set_session_scripts({round.held});
    const auto people = list(std::string("L") + round.name, from, from + 2);
    // The lowest address of the round is taken as the one caught by the kill, so the checks depend
    // on the queue starting with the first contact.
    const std::string first = "r" + std::to_string(from) + "@example.com";
    from += 3;
    // Both baselines are needed because the server keeps counting over the two rounds.
    const auto received_before = server.received_messages();
    const auto stalled_before = server.stalled_sessions();
    std::int64_t id = 0;
    {
      Host host(home.path());
      ASSERT_TRUE(host.started());
      id = campaign(host, {people}, {{through, 1000}});
      ASSERT_TRUE(start(host, id).contains("ok"));
      // Killed once the server got the final dot, or once it holds the recipient unanswered.
      ASSERT_TRUE(wait_until([&] {
        return round.at_final_dot ? server.received_messages() == received_before + 1
                                  : server.stalled_sessions() == stalled_before + 1;
      }));
      host.kill_hard();
    }
    // Status and category in one text, such as "failed/unconfirmed"; the part after the slash is
    // empty when no error is recorded. The campaign filter ties the row to this round.
    const std::string row = "SELECT d.status || '/' || d.error_category FROM deliveries d JOIN contacts c ON "
                            "c.id = d.contact_id WHERE c.email = '" + first + "' AND d.campaign_id = " + std::to_string(id);
    {
      Host host(home.path());
      ASSERT_TRUE(host.started());
      ASSERT_TRUE(wait_for("SELECT status FROM campaigns WHERE id = " + std::to_string(id), "paused", 20s));
      // The two rounds split here: after the final dot the delivery is closed as unconfirmed,
      // while a kill at RCPT puts it back as pending with no error, ready for the resume.
      EXPECT_EQ(scalar(row), round.at_final_dot ? "failed/unconfirmed" : "pending/");
      ASSERT_TRUE(start(host, id).contains("ok"));
      ASSERT_TRUE(wait_for("SELECT status FROM campaigns WHERE id = " + std::to_string(id), "completed", 30s));
      const auto report = host.call("get_campaign_report", {{"campaignId", id}});
      if (round.at_final_dot) {
        EXPECT_EQ(report["ok"]["campaign"]["unconfirmed"], 1) << report;
        EXPECT_EQ(scalar("SELECT provider_response FROM deliveries d JOIN contacts c ON c.id = d.contact_id "
                         "WHERE c.email = '" + first + "'"),
                  "The program was stopped after the message was sent, before the server answered: it may have been "
                  "delivered, so it was not sent again.");
      }
      host.stop();
    }
    EXPECT_EQ(scalar(row), round.at_final_dot ? "failed/unconfirmed" : "successful/");
    // The server holds exactly one copy of the first message, whichever side of its data the kill fell.
    int copies = 0;
    // Counts the sessions that carried message text, whether or not they were accepted. `received`
    // would not do here, as it skips the session stalled at the final dot, whose text did reach
    // the server. The session stalled at RCPT has no data and is not counted, which leaves its
    // later resend as the single copy.
    for (const auto& session : server.sessions()) {
      if (session.data.empty()) continue;
      for (const auto& command : session.commands) copies += command == "RCPT TO:<" + first + ">";
    }
    EXPECT_EQ(copies, 1);
  }
}

std::string slurp(const std::filesystem::path& path) {
  // Reads the whole file in binary mode, so that the bytes can be compared unchanged. A file that
  // does not exist gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CampaignHost, AFullDiskPausesTheCampaignAndAfterwardsNothingIsSentTwice) {
  // A small file system of its own for the data folder; where none can be mounted the test is skipped.
  test::SmallDisk disk(home.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const auto& small = disk.path();
  // From here on the fixture's members point at the small disk, so `scalar`, `exec` and the waits
  // read the same database as the hosts started with `small`.
  folder = small / "com.quillmarsh.desktop";
  database = *Database::initialize(folder);
  // Too full even to open the database (its log's index missing, as an earlier version left it):
  // the start gives up the spare room first.
  const auto reserve = folder / ".quillmarsh-space-reserve";
  // Creates the reserve file while there is still room. It can be deleted later to gain space on a
  // disk that has none left.
  database.keep_space_reserve();
  ASSERT_TRUE(std::filesystem::exists(reserve));
  // SQLite builds this index anew when it opens a database that uses a write-ahead log, and that
  // takes space. With the disk filled next, opening cannot succeed until something is freed.
  std::filesystem::remove(folder / "quillmarsh.sqlite3-shm");
  ASSERT_TRUE(test::fill_up(small / "filler"));
  auto opened = Database::initialize(folder);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(std::filesystem::exists(reserve));
  std::filesystem::remove(small / "filler");
  auto people = list("L", 1, 200);
  auto through = account();
  slow_sessions(1000);
  std::int64_t id = 0;
  std::size_t accepted_while_full = 0;
  {
    Host host(small);
    ASSERT_TRUE(host.started());
    id = campaign(host, {people}, {{through, 1000}});
    // Waits up to 200 * 50 ms = 10 seconds for the host to put the reserve back before the
    // campaign starts, because the coming pause has to be recorded on a full disk.
    for (int i = 0; i < 200 && !std::filesystem::exists(reserve); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(start(host, id).contains("ok"));
    ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 20 FROM deliveries WHERE status = 'successful'", "1", 60s));
    ASSERT_TRUE(test::fill_up(small / "filler"));
    // The pause is itself a database write, so its appearance shows that the worker could still
    // record its state after the disk had filled.
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns WHERE id = " + std::to_string(id), "paused", 30s));
    // Exactly one such event: the error stops the worker and is not logged again and again.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM campaign_events WHERE event_type = 'worker_error' AND detail LIKE "
                     "'%database or disk is full%'"),
              "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'sending'"), "0");
    // The notification may arrive after the status has changed, so it is looked for over as much
    // as five seconds; |= keeps an earlier find when later notes do not match.
    bool noticed = false;
    for (int i = 0; i < 100 && !noticed; ++i) {
      for (const auto& note : host.notifications()) noticed |= note["title"] == "Quillmarsh campaign paused";
      if (!noticed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(noticed);
    accepted_while_full = server.accepted_messages();
    // Killed and not stopped, so that no orderly shutdown can tidy the database before the next
    // part opens it on the full disk.
    host.kill_hard();
  }
  // Still full (the worker has used up the room it kept): with nothing to migrate, a start writes
  // nothing. A connection held meanwhile keeps the start from folding the log into the file.
  ASSERT_TRUE(test::fill_up(small / "filler"));
  {
    auto held = database.connect();
    ASSERT_TRUE(held) << held.error();
    const auto version = scalar("PRAGMA data_version");
    // Database file and log joined into one string. A write would go to the log first, so
    // comparing the main file alone could miss it.
    const auto stored = [&] { return slurp(folder / "quillmarsh.sqlite3") + "|" + slurp(folder / "quillmarsh.sqlite3-wal"); };
    const auto before = stored();
    auto again = Database::initialize(folder);
    ASSERT_TRUE(again) << again.error();
    // The two strings are compared inside EXPECT_TRUE so that a failure prints this sentence and
    // not the contents of two database files.
    EXPECT_TRUE(stored() == before) << "a start with nothing to migrate wrote to the database";
    EXPECT_EQ(scalar("PRAGMA data_version"), version);
  }
  {
    // The program opens and shows the data; a write fails with its own text.
    Host host(small);
    ASSERT_TRUE(host.started());
    auto contacts = host.call("list_contacts", {{"query", {{"limit", 5}}}});
    ASSERT_TRUE(contacts.contains("ok")) << contacts;
    EXPECT_EQ(contacts["ok"].size(), 5u);
    EXPECT_EQ(host.call("count_contacts")["ok"], 200);
    auto campaigns = host.call("list_campaigns");
    ASSERT_EQ(campaigns["ok"].size(), 1u) << campaigns;
    EXPECT_EQ(campaigns["ok"][0]["status"], "paused");
    auto saved = host.call("save_contact", {{"input", {{"listId", people}, {"email", "late@example.com"}, {"firstName", "Lee"},
                                                       {"lastName", "Tan"}, {"displayName", ""}, {"country", ""},
                                                       {"countryCode", ""}, {"product", ""}, {"purpose", ""},
                                                       {"customFields", json::object()}, {"consentSource", "Fair"},
                                                       {"status", "subscribed"}}}});
    ASSERT_TRUE(saved.contains("error")) << saved;
    // The pattern fixes the ending but leaves the action open, so the user is told of the full
    // disk by the command itself whichever step of the save met it.
    EXPECT_TRUE(std::regex_match(saved["error"].get<std::string>(), std::regex("Unable to [a-z ]+: database or disk is full")))
        << saved;
    host.stop();
  }
  // The refused save must have left nothing behind: still the 200 contacts of the list, without
  // the late one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts"), "200");
  std::filesystem::remove(small / "filler");
  resume_until_completed_sending_each_once(small, id, 200);
  // Confirms that the disk filled after real progress, so the check for duplicates above had
  // earlier messages to compare with.
  EXPECT_GE(accepted_while_full, 20u);
}

// The round a user meets: the disk fills mid-send and the worker pauses; the user quits; the
// program starts on the still full disk and is killed; room is made and the campaign resumed. The
// outcome of the message the server took last is refused for longer than a quit waits while a pause
// still fits (as on a disk whose log has room for a small commit only); it is refused with the take
// of the next message, whose session was opened ahead meanwhile.
TEST_F(CampaignHost, AFullDiskPauseAQuitAndAKilledStartOnTheFullDiskSendNobodyTwice) {
  test::SmallDisk disk(home.path() / "small");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const auto& small = disk.path();
  folder = small / "com.quillmarsh.desktop";
  database = *Database::initialize(folder);
  const auto reserve = folder / ".quillmarsh-space-reserve";
  auto people = list("L", 1, 200);
  auto through = account();
  slow_sessions(1000);
  std::int64_t id = 0;
  {
    Host host(small);
    ASSERT_TRUE(host.started());
    id = campaign(host, {people}, {{through, 1000}});
    for (int i = 0; i < 200 && !std::filesystem::exists(reserve); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(start(host, id).contains("ok"));
    ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 20 FROM deliveries WHERE status = 'successful'", "1", 60s));
    // Refuses the change to 'successful' for 25 seconds, using the same error text as a full disk.
    // Other updates pass, so the campaign can still be marked as paused while the outcome is
    // refused. The end time is worked out here once, and the trigger compares it with the current
    // time whenever a delivery changes status.
    exec("CREATE TRIGGER refuse_outcome BEFORE UPDATE OF status ON deliveries WHEN NEW.status = 'successful' AND "
         "CAST(strftime('%s', 'now') AS INTEGER) < " + std::to_string(std::time(nullptr) + 25) +
         " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    ASSERT_TRUE(test::fill_up(small / "filler"));
    // The limit of 90 seconds is well beyond the trigger's 25, so a pause that appears only after
    // the refusals have ended is still seen.
    ASSERT_TRUE(wait_for("SELECT status FROM campaigns WHERE id = " + std::to_string(id), "paused", 90s));
    host.stop();
  }
  // Whatever the server took before the pause is on record as sent.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful'"),
            std::to_string(server.accepted_messages()));
  // Filled again because the quitting host may have changed how much is free; the next start has
  // to meet a disk with no room.
  ASSERT_TRUE(test::fill_up(small / "filler"));
  {
    Host host(small);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.call("list_campaigns").contains("ok"));
    // This start is cut off after it has answered one command. The resume below has to cope with
    // whatever state such a start leaves.
    host.kill_hard();
  }
  std::filesystem::remove(small / "filler");
  // Dropping the trigger is a write too, so it has to come after the filler is removed.
  exec("DROP TRIGGER refuse_outcome");
  resume_until_completed_sending_each_once(small, id, 200);
}

TEST_F(CampaignHost, AScheduledRepeatingCampaignStartsOnTimeRunsAgainAndHonoursAStopReply) {
  auto people = list("L", 1, 3);
  auto through = account();
  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{through, 1000}});
  auto repeat = host.call("set_campaign_repeat", {{"input", {{"campaignId", id}, {"repeatAfterSeconds", 60}}}});
  EXPECT_EQ(repeat["ok"]["repeatAfterSeconds"], 60) << repeat;
  // Rounded down to whole seconds and then moved seven ahead, so the time lies between six and
  // seven seconds in the future. Whole seconds also let the stored text be compared exactly.
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 7s;
  const std::string when = fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", at);
  // The same kind of date without a UTC offset is refused, so the host does not have to guess a
  // time zone. The accepted form ends in +00:00.
  EXPECT_EQ(host.call("schedule_campaign", {{"input", {{"campaignId", id}, {"scheduledAt", "2031-06-01T09:30:00"}}}})["error"],
            "Choose a valid campaign date and time.");
  auto scheduled = host.call("schedule_campaign", {{"input", {{"campaignId", id}, {"scheduledAt", when}}}});
  ASSERT_TRUE(scheduled.contains("ok")) << scheduled;
  EXPECT_EQ(scheduled["ok"]["status"], "scheduled");
  // The answer holds the time as SQLite writes it, in UTC with a space and no offset, which lets
  // it be compared with datetime() in SQL.
  EXPECT_EQ(scheduled["ok"]["scheduledAt"], fmt::format("{:%Y-%m-%d %H:%M:%S}", at));
  EXPECT_EQ(status(id), "scheduled");
  // Started by the scheduler within one pass (5 s) of its time; its end schedules the next run.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM campaign_events WHERE event_type = 'repeat_scheduled'", "1", 25s));
  EXPECT_TRUE(std::chrono::system_clock::now() >= at);
  // A run begun by the scheduler is logged as schedule_started, and its end as repeat_scheduled in
  // place of "completed".
  EXPECT_EQ(scalar("SELECT group_concat(event_type) FROM campaign_events"), "scheduled,schedule_started,repeat_scheduled");
  EXPECT_EQ(status(id), "scheduled");
  // The next run is counted from the end of the last one and not from its planned start, so a slow
  // run cannot overlap the following one.
  EXPECT_EQ(scalar("SELECT scheduled_at = datetime(completed_at, '+60 seconds') FROM campaigns"), "1");
  // A minute on: the next run.
  exec("UPDATE campaigns SET scheduled_at = datetime('now', '-1 second')");
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM campaign_events WHERE event_type = 'repeat_scheduled'", "2", 15s));
  exec("UPDATE campaigns SET scheduled_at = datetime('now', '+1 hour')");  // no third run
  // Three contacts in two runs make six messages, so here two per address is correct: a repeat
  // sends to the whole list again.
  auto counts = received(6);
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& [to, n] : counts) EXPECT_EQ(n, 2) << to;

  // A copy is a fresh draft; deleting the original gives no daily capacity back.
  auto copy = host.call("reuse_campaign", {{"campaignId", id}});
  ASSERT_TRUE(copy.contains("ok")) << copy;
  EXPECT_EQ(copy["ok"]["name"], "C \u00B7 Reuse");
  EXPECT_EQ(copy["ok"]["status"], "draft");
  EXPECT_EQ(copy["ok"]["total"], 0);
  EXPECT_EQ(copy["ok"]["repeatAfterSeconds"], 0);
  auto connection = database.connect();
  const auto before = count_sent_today(*connection, through);
  ASSERT_TRUE(before);
  // Six, although the deliveries table has just the second run's three rows: the first run's sends
  // must be remembered elsewhere for the daily limit to hold.
  EXPECT_EQ(before->campaign, 6);

  // A STOP reply to the latest message sent to r2 unsubscribes it and stops its queued mail.
  exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  // Paused by hand, so that neither the scheduler nor a worker sends the delivery that is put back
  // to pending just below.
  exec("UPDATE campaigns SET status = 'paused' WHERE id = " + std::to_string(id));
  const std::string message_id = scalar("SELECT outbound_message_id FROM deliveries WHERE contact_id = 2");
  exec("UPDATE deliveries SET status = 'pending' WHERE contact_id = 3");
  // The first row in this table, so it has id 1, which the reply names as `incoming_email_id`
  // further down.
  exec("INSERT INTO incoming_emails (smtp_account_id, uid, received_at, sender_email) VALUES (" + std::to_string(through) +
       ", 7, CURRENT_TIMESTAMP, 'r2@example.com')");
  // An unsubscribe concerns the person at the address. With two contacts sharing it, both must be
  // unsubscribed, and the pending delivery of the second must be withdrawn although the reply
  // answers a message to the first.
  exec("UPDATE contacts SET email = 'r2@example.com' WHERE id = 3");  // a second contact with that address
  {
    // The reply is processed inside a transaction opened by the caller and takes effect with the
    // commit, so the contact, the event and the suppressed delivery change together.
    auto transaction = db::Transaction::begin(*connection);
    unsubscribe::StopReplyMessage reply;
    reply.sender_email = "R2@example.com";
    const std::string in_reply_to = "<" + message_id + ">";  // the reply borrows its texts
    reply.in_reply_to = in_reply_to;
    // The word stands alone above a quoted message, as it does in a real reply, and the sender's
    // address is given in another case than the contact's.
    reply.text_body = "STOP\r\n\r\nOn Tuesday, C wrote:\r\n> Hello";
    reply.has_plain_text = true;
    reply.incoming_email_id = 1;
    reply.smtp_account_id = through;
    auto changed = unsubscribe::process_stop_reply(*connection, reply);  // no Message-ID of its own
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(*changed);
    ASSERT_TRUE(transaction->commit());
  }
  // Contacts 2 and 3 now have the same address, so the address alone could not decide. The event
  // names contact 2 because the reply refers to the message sent to that contact.
  EXPECT_EQ(scalar("SELECT attribution || '|' || contact_id FROM unsubscribe_events"), "message_id|2");
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM contacts WHERE id IN (2, 3)"), "unsubscribed,unsubscribed");
  EXPECT_EQ(scalar("SELECT status || '|' || error_category FROM deliveries WHERE contact_id = 3"), "suppressed|unsubscribe");

  // Two successes of the current run are left (the third was put back above), three of the first.
  EXPECT_EQ(count_sent_today(*connection, through)->campaign, 5);
  EXPECT_EQ(host.call("delete_campaign", {{"campaignId", id}})["ok"], nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries"), "0");
  // The unsubscribe outlives the campaign it came from: the event stays with its attribution, and
  // just its link to the campaign is cleared.
  EXPECT_EQ(scalar("SELECT attribution || '|' || COALESCE(campaign_id, 'none') FROM unsubscribe_events"), "message_id|none");
  // Still five after the delete, so removing a campaign cannot be used to send more than the
  // account's daily limit.
  EXPECT_EQ(count_sent_today(*connection, through)->campaign, 5);
  EXPECT_EQ(host.call("delete_campaign", {{"campaignId", id}})["error"], "The campaign no longer exists.");
  auto listed = host.call("list_campaigns");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["id"], copy["ok"]["id"]);
  host.stop();
}

// The production retry rule in real time (5, 10 and 20 seconds): the longest test here, about 40 s.
TEST_F(CampaignHost, AServerDeferringThreeTimesGetsTheMessageAtTheFourthAttempt) {
  // Three sessions get the temporary refusal after the final dot. The fourth has no script of this
  // kind and accepts the message.
  test::SmtpScript deferring;
  deferring.replies["DOT"] = {451, "4.3.0 Try again later"};
  server.set_session_scripts({deferring, deferring, deferring});
  auto people = list("L", 1, 1);
  auto through = account(10);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{through, 10}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 75s)) << status(id);
  host.stop();

  // The fourth attempt succeeded and the category is empty again, so the errors of the first three
  // leave no trace on the finished delivery.
  EXPECT_EQ(scalar("SELECT status || '|' || attempt_count || '|' || error_category FROM deliveries"), "successful|4|");
  EXPECT_EQ(scalar("SELECT group_concat(detail, ' / ') FROM (SELECT detail FROM campaign_events "
                   "WHERE event_type = 'retry_scheduled' ORDER BY id)"),
            "r1@example.com will retry in 5 seconds after a transient SMTP failure. / "
            "r1@example.com will retry in 10 seconds after a transient SMTP failure. / "
            "r1@example.com will retry in 20 seconds after a transient SMTP failure.");

  auto sessions = server.sessions(4, 10s);
  ASSERT_EQ(sessions.size(), 4u);
  std::regex header("Message-ID: <([^>]+)>", std::regex::icase);
  // The attempts must share one identifier, so a receiver that did keep an earlier copy can
  // recognise the repeat. Four sessions therefore give a set with a single entry, the one stored
  // with the delivery.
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
    // Doubles with each attempt: i = 1, 2 and 3 give 5, 10 and 20 seconds, matching the event
    // texts above.
    const double delay = 5 << (i - 1);
    const double gap = std::chrono::duration<double>(sessions[i].started - sessions[i - 1].started).count();
    EXPECT_GE(gap, delay - 1) << "attempt " << i + 1;
    EXPECT_LE(gap, delay + 3.5) << "attempt " << i + 1;
  }
}

TEST_F(CampaignHost, SaveTestReviewStartAndReportAsThePagesDoThem) {
  auto lst = list("Gates", 1, 2);
  // A daily limit of 3 against a campaign limit of 100 makes the daily one decide, so the single
  // test message can be seen in the remaining capacity.
  auto sender = account(3);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  // Saved without approval, as this test has to pass through the test send and the review itself.
  auto id = campaign(host, {lst}, {{sender, 100}}, false);

  EXPECT_EQ(host.call("review_campaign", {{"campaignId", id}})["error"],
            "Send a successful test email before approving the final campaign.");
  auto test_send = [&](std::int64_t through, const std::string& recipient) {
    return host.call("test_send_campaign",
                     {{"input", {{"campaignId", id}, {"smtpAccountId", through}, {"recipient", recipient}}}});
  };
  EXPECT_EQ(test_send(sender, "nobody")["error"], "Enter a valid test recipient email address.");
  // The account created here is valid but was not selected for the campaign, so the refusal is
  // about the selection and not about the account.
  EXPECT_EQ(test_send(account(), "t@example.com")["error"], "Choose one of this campaign's selected SMTP accounts.");
  // The server rejects the recipient for good, so the test send fails after it has reached the
  // server.
  test::SmtpScript refusing;
  refusing.replies["RCPT"] = {550, "No such user"};
  server.set_session_scripts({refusing});
  auto refused = test_send(sender, "t@example.com");
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("SMTP delivery failed: ")) << refused;
  // Two counts joined as text, so "00" means that neither table has a row. A failed test uses up
  // no daily capacity and, as the next check shows, does not open the gate to the review.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events") + scalar("SELECT COUNT(*) FROM campaign_events"), "00");
  EXPECT_EQ(scalar("SELECT test_sent_at FROM campaigns"), "NULL");

  auto tested = test_send(sender, "Check@Example.com");
  ASSERT_TRUE(tested.contains("ok")) << tested;
  EXPECT_EQ(tested["ok"]["status"], "draft");
  EXPECT_FALSE(tested["ok"]["testSentAt"].is_null());
  auto sessions = server.sessions(2, 10s);
  // The refused attempt was the first session, so the accepted test message is at index 1.
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_TRUE(sessions[1].message_accepted);
  auto mail = test::parse_mail(sessions[1].data);
  // The subject "Hi {{first_name}}" is filled with a sample value and marked as a test. The
  // recipient's address keeps the case it was typed in.
  EXPECT_EQ(mail.subject, "[Quillmarsh test] Hi Preview");
  EXPECT_EQ(mail.to_address, "Check@Example.com");
  EXPECT_TRUE(mail.message_id.starts_with("quillmarsh.test.")) << mail.message_id;
  EXPECT_TRUE(mail.message_id.ends_with("@sender.example")) << mail.message_id;
  // The test's usage row counts in the account's day: 3 minus 1 left for the two recipients.
  auto check = host.call("check_campaign_start", {{"campaignId", id}});
  EXPECT_EQ(check["ok"]["remainingDailyCapacity"], 2) << check;
  // Two recipients and a remaining capacity of two: reaching the limit exactly does not count as
  // exceeding it.
  EXPECT_EQ(check["ok"]["willExceedDailyLimit"], false) << check;

  auto reviewed = host.call("review_campaign", {{"campaignId", id}});
  ASSERT_TRUE(reviewed.contains("ok")) << reviewed;
  EXPECT_EQ(reviewed["ok"]["status"], "reviewed");
  // The Reports page opened before the start, refreshed after the run: the worker's writes arrive as changes.
  auto opened = host.call("get_campaign_report", {{"campaignId", id}, {"since", ""}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  // An empty `since` asks for everything and returns a marker in `latestChange`, which the later
  // request sends back to get just what came after it.
  EXPECT_EQ(opened["ok"]["whole"], true);
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);

  auto report = host.call("get_campaign_report", {{"campaignId", id}});
  ASSERT_TRUE(report.contains("ok")) << report;
  EXPECT_FALSE(report["ok"].contains("latestChange"));
  auto changes = host.call("get_campaign_report", {{"campaignId", id}, {"since", opened["ok"]["latestChange"]}});
  ASSERT_TRUE(changes.contains("ok")) << changes;
  EXPECT_EQ(changes["ok"]["whole"], false);
  // Both deliveries were created after the marker, so the partial answer holds the same rows as
  // the full report. Of the four events, the two from before the page was opened, the test and the
  // review, are left out.
  EXPECT_EQ(changes["ok"]["deliveries"], report["ok"]["deliveries"]);
  EXPECT_EQ(changes["ok"]["events"].size(), 2u);
  EXPECT_EQ(changes["ok"]["campaign"], report["ok"]["campaign"]);
  ASSERT_EQ(report["ok"]["deliveries"].size(), 2u);
  for (const auto& d : report["ok"]["deliveries"]) {
    EXPECT_EQ(d["status"], "successful");
    EXPECT_EQ(d["smtpAccountId"], sender);
  }
  std::vector<std::string> events;
  for (const auto& e : report["ok"]["events"]) events.push_back(e["eventType"]);
  // The report lists events with the newest first, so the history reads backwards from the
  // completion to the test.
  EXPECT_EQ(events, (std::vector<std::string>{"completed", "started", "reviewed", "test_sent"}));
  EXPECT_EQ(report["ok"]["unsubscribeCount"], 0);
  // The page's form: one page of the deliveries and the count of all; an offset needs its limit.
  auto page = host.call("get_campaign_report", {{"campaignId", id}, {"offset", 1}, {"limit", 1}});
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_EQ(page["ok"]["deliveryTotal"], 2);
  // An offset of 1 skips the first delivery, so with a limit of 1 the page holds just the second,
  // while `deliveryTotal` still counts both.
  EXPECT_EQ(page["ok"]["deliveryOffset"], 1);
  ASSERT_EQ(page["ok"]["deliveries"].size(), 1u);
  EXPECT_EQ(page["ok"]["deliveries"][0], report["ok"]["deliveries"][1]);
  EXPECT_EQ(host.call("get_campaign_report", {{"campaignId", id}, {"offset", 1}})["error"],
            "The report's page needs a limit beside its offset.");
  // After or before a delivery: the same rows, and the key that asks for the page again.
  const std::int64_t first_id = report["ok"]["deliveries"][0]["id"];
  const std::int64_t last_id = report["ok"]["deliveries"][1]["id"];
  auto after = host.call("get_campaign_report", {{"campaignId", id}, {"after", first_id}, {"limit", 1}});
  ASSERT_TRUE(after.contains("ok")) << after;
  EXPECT_EQ(after["ok"]["deliveries"], page["ok"]["deliveries"]);
  EXPECT_EQ(after["ok"]["deliveryOffset"], 1);
  EXPECT_EQ(after["ok"]["deliveryAfter"], first_id);
  // `before` takes the rows just below the given id, so last_id + 1 includes the last delivery
  // itself and yields the same row as the two requests above.
  auto before = host.call("get_campaign_report", {{"campaignId", id}, {"before", last_id + 1}, {"limit", 1}});
  ASSERT_TRUE(before.contains("ok")) << before;
  EXPECT_EQ(before["ok"]["deliveries"], page["ok"]["deliveries"]);
  // The returned key is always in the "after" form: asking for one row after last_id - 1 gives
  // this page again, although it was requested from the other side.
  EXPECT_EQ(before["ok"]["deliveryAfter"], last_id - 1);
  EXPECT_EQ(host.call("get_campaign_report", {{"campaignId", id}, {"before", last_id}})["error"],
            "The report's page needs a limit beside its delivery.");
  // Zero counts as given for both fields, so the request names two starting points and is refused
  // even though both would mean the beginning.
  EXPECT_EQ(host.call("get_campaign_report", {{"campaignId", id}, {"offset", 0}, {"after", 0}, {"limit", 1}})["error"],
            "The report's page starts at one place: an offset, or after or before a delivery.");

  // A null path leaves the choice to the host, which writes into the exports folder of its data
  // folder and returns the full name.
  auto exported = host.call("export_campaign_report", {{"campaignId", id}, {"outputPath", nullptr}});
  ASSERT_TRUE(exported.contains("ok")) << exported;
  const std::filesystem::path workbook = exported["ok"].get<std::string>();
  EXPECT_EQ(workbook.parent_path(), folder / "exports");
  EXPECT_TRUE(std::filesystem::exists(workbook));
  auto dashboard = host.call("dashboard_summary");
  // The test message was sent this month too but is not counted, so the figure covers the
  // campaign's deliveries alone.
  EXPECT_EQ(dashboard["ok"]["sentThisMonth"], 2) << dashboard;
  EXPECT_EQ(dashboard["ok"]["draftCampaigns"], 0) << dashboard;
}

namespace {

// A reply as a mail program sends it back to the campaign's address, dated now.
std::string reply_mail(const std::string& from, int number, const std::string& answered, const std::string& content_type,
                       const std::string& body, const std::string& subject = "Re: Hi") {
  // Turns the "\n" of the test texts into the CRLF that mail uses. The bodies passed in must not
  // contain CR themselves, or they would end up with two.
  std::string crlf;
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // An empty `answered` leaves out In-Reply-To and References, which makes this a new message
  // instead of a reply. `number` keeps the Message-IDs apart within one mailbox, so a test must
  // not use it twice.
  return "From: " + from + "\r\nTo: news@Sender.Example\r\nSubject: " + subject + "\r\n" +
         fmt::format("Date: {:%a, %d %b %Y %H:%M:%S} +0000\r\n", now) + "Message-ID: <reply-" + std::to_string(number) +
         "@example.com>\r\n" + (answered.empty() ? "" : "In-Reply-To: <" + answered + ">\r\nReferences: <" + answered + ">\r\n") +
         "MIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + crlf + "\r\n";
}

std::set<std::string> CampaignHost::deliver_replies(test::DovecotServer& dovecot, const std::vector<Sent>& sent,
                                                    const std::vector<Reply>& replies) {
  // More replies than sent messages would leave some without a sender. The loop below also stops
  // at the shorter of the two, so nothing is read past the end after this failure.
  EXPECT_LE(replies.size(), sent.size());
  std::set<std::string> names_quoted;
  for (std::size_t i = 0; i < replies.size() && i < sent.size(); ++i) {
    const Sent& to = sent[i];
    names_quoted.insert(to.from);
    std::string body = replies[i].body;
    std::string subject = replies[i].subject;
    const std::pair<std::string, std::string> fills[] = {
        {"{to}", to.address}, {"{name}", to.first_name}, {"{from}", to.from}};
    for (std::string* text : {&body, &subject}) {
      for (const auto& [key, value] : fills) {
        // The search goes on behind the inserted text, so a value that happened to contain a
        // placeholder would not be filled again and the loop cannot run for ever. Both the body
        // and the subject pass through here.
        for (auto at = text->find(key); at != std::string::npos; at = text->find(key, at + value.size())) {
          text->replace(at, key.size(), value);
        }
      }
    }
    EXPECT_TRUE(dovecot.deliver("alice", reply_mail(to.address, static_cast<int>(i), to.message_id,
                                                    replies[i].content_type, body, subject)));
  }
  return names_quoted;
}

// Checks one mailbox run from start to end and stops the host itself, so it has to be the last use
// of that host. A failed ASSERT returns from here but lets the calling test continue.
void CampaignHost::expect_outcomes(Host& host, const std::vector<Sent>& sent, const std::vector<Reply>& replies) {
  auto synced = host.call("sync_imap_accounts");
  ASSERT_TRUE(synced.contains("ok")) << synced;
  // One finished decision per reply is awaited, and rows still 'processing' do not count. The
  // total is exact, so the history must have been empty and no other mail may be in the mailbox.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM auto_reply_history WHERE status <> 'processing'",
                       std::to_string(replies.size()), 60s))
      << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
  std::map<std::string, int> expected_answers;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string& address = sent[i].address;
    SCOPED_TRACE(replies[i].body);
    switch (replies[i].outcome) {
      case Outcome::unsubscribed:
        EXPECT_EQ(contact(address), "unsubscribed|message_id");
        EXPECT_EQ(history(address), "skipped|Unsubscribe request");
        break;
      case Outcome::not_answered:
        EXPECT_EQ(contact(address), "subscribed|none");
        EXPECT_EQ(history(address), "skipped|No rule matched");
        break;
      case Outcome::answered_by_rule:
        EXPECT_EQ(contact(address), "subscribed|none");
        EXPECT_EQ(history(address), "sent|Rule-based reply sent");
        // The campaign message plus one automatic answer. Addresses that should get no answer are
        // not entered at all.
        expected_answers[address] = 2;
        break;
      case Outcome::asked_but_kept:
        EXPECT_EQ(contact(address), "subscribed|none");
        EXPECT_EQ(history(address), "skipped|Unsubscribe request");
        break;
    }
  }
  // Stopped before the messages are counted, so that no late answer can arrive between the count
  // and the comparison.
  host.stop();
  // The campaign, then the automatic answers: to the questions.
  std::map<std::string, int> answered;
  for (const auto& [to, n] : received(sent.size() + expected_answers.size())) {
    // Keeps the addresses that got more than one message. Comparing the whole map finds both a
    // missing answer and an answer to someone who should not have had one.
    if (n > 1) answered[to] = n;
  }
  EXPECT_EQ(answered, expected_answers);
}

}  // namespace

TEST_F(CampaignHost, StopRepliesFromCommonMailProgramsUnsubscribeAndRulesReadOnlyTheSendersWords) {
  (void)test::trusted_ca();  // before the host starts: it reads the IMAP trust anchors once
  auto dovecot = test::start_dovecot();
  // The rule's word, "prices", also stands in the text the replies quote, so a rule that read the
  // quote would answer people who had asked nothing.
  const auto [people, desk, partner] = shared_mailbox(*dovecot, 10, "prices", "Our prices are on the website.");

  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{desk, 1000}, {partner, 1000}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  ASSERT_EQ(received(10).size(), 10u);

  // Contacts by the account their message went out through.
  auto sent_through = [&](std::int64_t through) {
    std::vector<std::pair<std::string, std::string>> found;  // address, Message-ID
    auto c = database.connect();
    auto s = c->prepare("SELECT c.email, d.outbound_message_id FROM deliveries d JOIN contacts c ON c.id = d.contact_id "
                        "WHERE d.smtp_account_id = ?1 ORDER BY c.id");
    // Bound as a parameter, and the rows come in contact order, so that the two lists below have a
    // fixed sequence.
    s->bind(1, through);
    while (s->step().value_or(false)) found.emplace_back(s->get_text_at(0), s->get_text_at(1));
    return found;
  };
  auto recipients = sent_through(desk);
  const auto through_partner = sent_through(partner);
  ASSERT_FALSE(through_partner.empty());
  // The partner's first recipient is kept back for the message that answers nothing. With five
  // sends per account this gives 5 + 4 = 9 recipients, one for each of the nine replies.
  recipients.insert(recipients.end(), through_partner.begin() + 1, through_partner.end());
  ASSERT_GE(recipients.size(), 9u);

  // Contains both the rule's word and STOP, although the person replying wrote neither. Either one
  // would give a wrong result if quoted text were read as the sender's own.
  const std::string quote = "\n\n> Hello\n> Our prices for 2027.\n> Reply STOP to stop receiving these emails.\n";
  // Hides the fixture's type of the same name: these nine cases need just a yes or no for the stop
  // and no placeholders.
  struct Reply {
    std::string content_type;
    std::string body;
    bool stop;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The order is relied on below: index 7 is the thanks that quotes "prices" and index 8 is the
  // real question about them.
  const std::vector<Reply> replies = {
      {plain, "STOP\n\nPada Sel, 15 Dis 2026 pada 9:34 PG, Sender Desk <news@sender.example> menulis:" + quote, true},
      {plain, "STOP\n\nSender Desk <news@sender.example> 于2026年12月15日周二 09:34写道：" + quote, true},
      {plain, "STOP\n\nAm Di., 15. Dez. 2026 um 09:34 Uhr schrieb Sender Desk <news@sender.example>:" + quote, true},
      {plain, "STOP\n\n------------------ 原始邮件 ------------------\n发件人: \"Sender Desk\"<news@sender.example>;\n"
              "发送时间: 2026年12月15日(星期二) 上午9:34\n主题: Hi\n\nHello\n", true},
      {plain, "On Tue, 15 Dec 2026 at 09:34, Sender Desk <news@sender.example> wrote:" + quote + "\nSTOP\n", true},
      {plain, "Stop.\n", true},
      {"text/html; charset=utf-8", "<div dir=\"ltr\">STOP</div><div class=\"gmail_quote\"><div class=\"gmail_attr\">On Tue, "
                                   "15 Dec 2026, Sender Desk wrote:</div><blockquote class=\"gmail_quote\">Our prices for "
                                   "2027.</blockquote></div>", true},
      {plain, "Thanks, got it." + quote, false},
      {plain, "What are your prices for 2028?" + quote, false},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& [address, message_id] = recipients[i];
    ASSERT_TRUE(dovecot->deliver("alice", reply_mail(address, static_cast<int>(i), message_id, replies[i].content_type,
                                                     replies[i].body)));
  }
  // A new message, not a reply, from someone whose campaign message went out through the partner.
  const std::string fallback = through_partner.front().first;
  // The empty reference means the host has nothing to match but the sender's address.
  ASSERT_TRUE(dovecot->deliver("alice", reply_mail(fallback, 99, "", plain, "stop\n")));

  auto synced = host.call("sync_imap_accounts");
  ASSERT_TRUE(synced.contains("ok")) << synced;
  // The monitor may have taken the mail first: wait until every message has its decision.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM auto_reply_history WHERE status <> 'processing'", "10", 30s))
      << scalar("SELECT group_concat(status || ' ' || detail, '; ') FROM auto_reply_history");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string& address = recipients[i].first;
    SCOPED_TRACE(replies[i].body);
    if (replies[i].stop) {
      EXPECT_EQ(contact(address), "unsubscribed|message_id");
      EXPECT_EQ(history(address), "skipped|Unsubscribe request");
    } else {
      EXPECT_EQ(contact(address), "subscribed|none");
    }
  }
  // Without a message to refer to, the unsubscribe is traced by the sender's address, and the next
  // check shows that it finds the delivery sent through the other account, although the mail
  // arrived in this one's mailbox.
  EXPECT_EQ(contact(fallback), "unsubscribed|sender_fallback");
  EXPECT_EQ(scalar("SELECT smtp_account_id FROM deliveries WHERE id = (SELECT delivery_id FROM unsubscribe_events "
                   "WHERE attribution = 'sender_fallback')"),
            std::to_string(partner));
  EXPECT_EQ(history(fallback), "skipped|Unsubscribe request");
  EXPECT_EQ(history(recipients[7].first), "skipped|No rule matched");
  EXPECT_EQ(history(recipients[8].first), "sent|Rule-based reply sent");
  host.stop();
  // The campaign, then the one automatic answer: to the question.
  auto counts = received(11);
  std::map<std::string, int> answered;
  for (const auto& [to, n] : counts) {
    if (n > 1) answered[to] = n;
  }
  // Only the person at index 8 has two messages. The one at index 7 quoted the same word and is
  // missing here, as are those who asked to stop.
  EXPECT_EQ(answered, (std::map<std::string, int>{{recipients[8].first, 2}}));
  (void)secrets::delete_imap_password(desk);
}

TEST_F(CampaignHost, RepliesInAnyLanguageAreReadByWhoTheyQuoteSoStopsUnsubscribeAndQuotesTriggerNoRule) {
  (void)test::trusted_ca();  // before the host starts: it reads the IMAP trust anchors once
  auto dovecot = test::start_dovecot();
  // A rule on a word of the campaign's own footer.
  const auto [people, desk, partner] =
      shared_mailbox(*dovecot, 20, "receiving", "We are receiving orders until Friday.");
  // Each account of the rotation has its own display name.
  exec("UPDATE smtp_accounts SET from_name = 'Sender Desk' WHERE id = " + std::to_string(desk));
  // Different names for the same address, so a reply quotes whichever account its message came
  // from and the host has to recognise either name.
  exec("UPDATE smtp_accounts SET from_name = 'Quillmarsh Sales' WHERE id = " + std::to_string(partner));

  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{desk, 1000}, {partner, 1000}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  ASSERT_EQ(received(20).size(), 20u);

  const std::vector<Sent> sent = sent_messages();
  // Two more than the 18 replies below need; the replies take the first contacts in order and the
  // last two stay silent.
  ASSERT_EQ(sent.size(), 20u);

  const std::string plain = "text/plain; charset=utf-8";
  // The campaign message as mail programs quote it, and as they copy it below a header block.
  const std::string quote = "\n\n> Hello {to}\n>\n> Reply STOP to stop receiving these emails.\n";
  // The same text without ">" marks. Nothing in a line of it shows that it is quoted, so the
  // header block or separator above it has to mark where the sender's words end.
  const std::string original = "\n\nHello {to}\n\nReply STOP to stop receiving these emails.\n";
  // Each row is answered by the contact at the same index. The quoted footer contains both STOP
  // and the rule's word, "receiving", so the rows ending in not_answered would fail if the quote
  // were taken for the sender's text.
  const std::vector<Reply> replies = {
      // Attribution lines.
      {plain, "STOP\n\n2026年12月15日(火) 9:34 {from} <news@sender.example>:" + quote, Outcome::unsubscribed},
      {plain, "STOP\n\n2026년 12월 15일 (화) 오전 9:34, {from} <news@sender.example>님이 작성:" + quote,
       Outcome::unsubscribed},
      {plain, "wt., 15 gru 2026 o 09:34 {from} <news@sender.example> napisał(a):" + quote + "\nSTOP\n",
       Outcome::unsubscribed},
      {plain, "Stop!\n\n{from} <news@sender.example>, 15 Ara 2026 Sal, 09:34 tarihinde şunu yazdı:" + quote,
       Outcome::unsubscribed},
      {plain, "STOP\n\nVào 09:34 Th 3, 15 thg 12, 2026 {from} đã viết:" + quote, Outcome::unsubscribed},
      {plain, "ＳＴＯＰ。\n\n2026年12月15日(火) 9:34 {from} <news@sender.example>:" + quote, Outcome::unsubscribed},
      {"text/html; charset=utf-8",
       "<html><body><pre>STOP\n\nвт, 15 дек. 2026 г. в 09:34, {from} &lt;news@sender.example&gt;:\n"
       "&gt; Hello {to}\n&gt; Reply STOP to stop receiving these emails.\n</pre></body></html>", Outcome::unsubscribed},
      // Header blocks above the unquoted original, whichever field comes first.
      {plain, "STOP\n\nОт: {from} <news@sender.example>\nОтправлено: 15 декабря 2026 г. 9:34\nКому: {to}\n"
              "Тема: Hi {name}" + original, Outcome::unsubscribed},
      {plain, "STOP\n\n差出人: {from} <news@sender.example>\n送信日時: 2026年12月15日 9:34\n宛先: {to}\n"
              "件名: Hi {name}" + original, Outcome::unsubscribed},
      {plain, "STOP\n\nSkickat: den 15 december 2026 09:34\nFrån: {from} <news@sender.example>\nTill: {to}\n"
              "Ämne: Hi {name}" + original, Outcome::unsubscribed},
      {plain, "STOP\n\nOdesílatel: Obchod\nDatum: 15. 12. 2026\nPředmět: Hi {name}" + original, Outcome::unsubscribed},
      // Device signatures.
      {plain, "STOP\n\niPhoneから送信\n", Outcome::unsubscribed},
      {plain, "STOP\n\nSamsung Galaxy 스마트폰에서 보냈습니다.\n", Outcome::unsubscribed},
      {plain, "STOP\n\nΣτάλθηκε από το iPhone μου\n", Outcome::unsubscribed},
      // The sender's own words decide, not the campaign they quote.
      {plain, "Thanks, got it.\n\n보낸 사람: {from} <news@sender.example>\n보낸 날짜: 2026년 12월 15일 화요일\n"
              "받는 사람: {to}\n제목: Hi {name}" + original, Outcome::not_answered},
      {plain, "Thanks, got it.\n\nvt 15. 12. 2026 v 9:34 odesílatel {from} <news@sender.example> napsal:" + quote,
       Outcome::not_answered},
      {plain, "Are you still receiving orders?\n\n2026年12月15日(火) 9:34 {from} <news@sender.example>:" + quote,
       Outcome::answered_by_rule},
      {plain, "STOP\n\nthanks\n", Outcome::asked_but_kept},
  };
  // Replies quote both accounts of the rotation.
  EXPECT_EQ(deliver_replies(*dovecot, sent, replies), (std::set<std::string>{"Quillmarsh Sales", "Sender Desk"}));
  // Runs after the mail has been delivered, because it asks for the synchronisation itself and
  // then expects a decision for each row.
  expect_outcomes(host, sent, replies);
  (void)secrets::delete_imap_password(desk);
}

TEST_F(CampaignHost, RepliesAreReadByTheCampaignTextTheyQuoteWhateverTheLineAboveTheQuoteSays) {
  (void)test::trusted_ca();  // before the host starts: it reads the IMAP trust anchors once
  auto dovecot = test::start_dovecot();
  // A rule on a word that stands only in the campaign's text.
  const auto [people, desk, partner] = shared_mailbox(*dovecot, 32, "colours", "We have many colours.");
  exec("UPDATE smtp_accounts SET from_name = 'Sender Desk' WHERE id = " + std::to_string(desk));
  exec("UPDATE smtp_accounts SET from_name = 'Quillmarsh Sales' WHERE id = " + std::to_string(partner));

  Host host(home.path());
  ASSERT_TRUE(host.started());
  // Unlike in the tests before, the body is long enough to be recognised by its wording. The
  // rule's word, "colours", stands in the middle of it and would be met by anyone who merely
  // quotes the message.
  auto id = campaign(host, {people}, {{desk, 1000}, {partner, 1000}}, true,
                     "Hello {{first_name}},\n\nOur spring collection arrives on Monday, with new colours for the garden "
                     "chairs.\nOrder before Friday and delivery is free of charge.");
  ASSERT_TRUE(start(host, id).contains("ok"));
  ASSERT_TRUE(wait_for("SELECT status FROM campaigns", "completed", 30s)) << status(id);
  ASSERT_EQ(received(32).size(), 32u);
  // What the replies are read by is kept with every delivery, in a few hundred bytes.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliveries WHERE length(text_hashes) BETWEEN 3 AND 600"), "32");

  const std::vector<Sent> sent = sent_messages();
  // The table below has 30 replies, so two of the 32 recipients send nothing.
  ASSERT_EQ(sent.size(), 32u);

  const std::string plain = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  // The campaign as mail programs quote it (rewrapped), in HTML, and copied below a header block.
  const std::string quote = "\n> Hello {name},\n>\n> Our spring collection arrives on Monday, with new colours\n"
                            "> for the garden chairs. Order before Friday and delivery is\n> free of charge.\n>\n"
                            "> Reply STOP to stop receiving these emails.\n";
  // The quoted body as HTML, where the line breaks come from the elements. It leaves out the
  // footer, so the text has to be recognised from a part of the message.
  const std::string quoted = "<blockquote type=\"cite\"><div>Hello {name},</div><div><br></div><div>Our spring "
                             "collection arrives on Monday, with new colours for the garden chairs. Order before "
                             "Friday and delivery is free of charge.</div></blockquote>";
  const std::string original = "\n\nHello {name},\n\nOur spring collection arrives on Monday, with new colours for the "
                               "garden chairs.\nOrder before Friday and delivery is free of charge.\n";
  // Shorter still: the greeting and the first sentence, without a quote element around them. Here
  // the match has to rest on the wording and on the line above it.
  const std::string copied = "<div>Hello {name},</div><div>Our spring collection arrives on Monday, with new colours "
                             "for the garden chairs.</div>";
  // The lines above the quotes are chosen so that no fixed list of phrases covers them; what the
  // rows share is the campaign's own text below. STOP stands above the quote in some rows and
  // below it in others, so text after a quote has to be read too.
  const std::vector<Reply> replies = {
      // An attribution naming only the display name.
      {plain, "STOP\n\n{from} skrev:" + quote, Outcome::unsubscribed},
      {plain, "{from} napisał:" + quote + "\nSTOP\n", Outcome::unsubscribed},
      {html, "<div>STOP</div><div>{from} ha scritto:</div>" + quoted, Outcome::unsubscribed},
      {html, "<div>{from} kirjoitti:</div>" + quoted + "<div><br></div><div>Stop</div>", Outcome::unsubscribed},
      // An attribution naming nobody.
      {plain, "STOP\n\nTirsdag den 15. december 2026 kl. 09:34 skrev du:" + quote, Outcome::unsubscribed},
      {plain, "You wrote on Tuesday:" + quote + "\nstop\n", Outcome::unsubscribed},
      {html, "<div>STOP.</div><div>El martes escribiste:</div>" + quoted, Outcome::unsubscribed},
      // Placeholders a translation dropped.
      {plain, "STOP\n\nDne $datum, $odesilatel napsal(a):" + quote, Outcome::unsubscribed},
      {html, "<div>W dniu %1$s, %2$s pisze:</div>" + quoted + "<div>STOP</div>", Outcome::unsubscribed},
      // No final colon.
      {plain, "STOP\n\n{from} wrote." + quote, Outcome::unsubscribed},
      {plain, "On Tuesday {from} wrote" + quote + "\nStop!\n", Outcome::unsubscribed},
      {html, "<div>STOP</div><div>{from} បានសរសេរ៖</div>" + quoted, Outcome::unsubscribed},
      // Two-line attributions in languages no list holds.
      {plain, "STOP\n\n15.12.2026 09:34\n{from} je napisal:" + quote, Outcome::unsubscribed},
      {plain, "2026. december 15., kedd\n{from} írta:" + quote + "\nSTOP\n", Outcome::unsubscribed},
      {html, "<div>15.12.2026 09:34</div><div>{from} je napisal:</div>" + quoted + "<div>STOP</div>",
       Outcome::unsubscribed},
      // Forward openings above a header block.
      {plain, "STOP\n\nBegynnelse på videresendt melding:\n\nFra: {from} <news@sender.example>\n"
              "Dato: 15. desember 2026\nTil: {to}\nEmne: Hi {name}" + original, Outcome::unsubscribed},
      {html, "<div>STOP</div><div>Início da mensagem encaminhada:</div><div>De: {from}</div><div>Data: 15 de "
             "dezembro</div><div>Para: {to}</div><div><br></div>" + copied, Outcome::unsubscribed},
      // Separators drawn with other characters.
      {plain, "STOP\n\n━━━━ Původní zpráva ━━━━" + original, Outcome::unsubscribed},
      {plain, "STOP\n——" + original, Outcome::unsubscribed},
      {html, "<div>STOP</div><div>════ Oprindelig meddelelse ════</div>" + copied, Outcome::unsubscribed},
      // Subject prefixes with a "." or a space before the colon, the block anchored by the subject.
      {plain, "STOP\n\nOdesílatel: Obchod\nDatum: 15. 12. 2026\nPředmět: Hi {name}" + original, Outcome::unsubscribed,
       "Odp.: Hi {name}"},
      {plain, "STOP\n\nAvsändare: Obchod\nDatum: 15 dec 2026\nÄmne: Hi {name}" + original, Outcome::unsubscribed,
       "SV : Hi {name}"},
      // Format characters around the name, the address and the line's end.
      {plain, "STOP\n\n\u202B{from}\u202C \u200E<news@sender.example>\u200E كتب:\u200F" + quote, Outcome::unsubscribed},
      {plain, "\u200F{from} כתב:\u200F" + quote + "\nSTOP\u200B\n", Outcome::unsubscribed},
      {html, "<div>STOP</div><div>&#x2067;{from}&#x2069; نوشته:</div>" + quoted, Outcome::unsubscribed},
      // Thanks that quote the campaign's "colours", and a question that asks about them.
      {plain, "Thanks, got it.\n\n{from} skrev:" + quote, Outcome::not_answered},
      {plain, "{from} napisał:" + quote + "\nThanks\n", Outcome::not_answered},
      {html, "<div>Thanks!</div><div>{from} ha scritto:</div>" + quoted, Outcome::not_answered},
      {plain, "Thanks\n\n━━━━ Původní zpráva ━━━━" + original, Outcome::not_answered},
      {plain, "Which colours are there?\n\n{from} skrev:" + quote, Outcome::answered_by_rule},
  };
  // Both names must occur among the filled rows. If the rotation had sent these messages through
  // one account, the table would test just one display name.
  EXPECT_EQ(deliver_replies(*dovecot, sent, replies), (std::set<std::string>{"Quillmarsh Sales", "Sender Desk"}));
  expect_outcomes(host, sent, replies);
  (void)secrets::delete_imap_password(desk);
}

// The error of a command's answer; empty when it succeeded.
std::string save_error(const json& answer) {
  // An answer with neither "ok" nor "error" is returned whole, so an unexpected form is reported
  // as a failure and is not mistaken for success.
  if (answer.contains("ok")) return "";
  return answer.contains("error") ? answer["error"].dump() : answer.dump();
}

TEST_F(CampaignHost, CampaignSavesWhileTheSameHostSendsAreNeverRefusedAsLocked) {
  auto people = list("L", 1, 1000);
  auto through = account();
  slow_sessions(2000);
  Host host(home.path());
  ASSERT_TRUE(host.started());
  auto id = campaign(host, {people}, {{through, 1000}});
  ASSERT_TRUE(start(host, id).contains("ok"));
  // The campaign must really be sending before the saves begin, since the test is about the worker
  // and the commands writing to the database at the same time.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) >= 5 FROM deliveries WHERE status = 'successful'", "1", 30s));
  const auto sent_before = server.accepted_messages();
  std::vector<std::string> errors;
  // Sixty saves 200 ms apart spread over at least twelve seconds, so they meet the worker's writes
  // at many different moments. Errors are collected and not asserted at once, which shows how many
  // saves were refused.
  for (int i = 0; i < 60; ++i) {
    const json input = draft("Draft " + std::to_string(i), people, through);
    if (auto error = save_error(host.call("save_campaign", {{"input", input}})); !error.empty()) errors.push_back(error);
    std::this_thread::sleep_for(200ms);
  }
  // Shows that messages went out during the saves; without that, the absence of errors would say
  // nothing about locking.
  EXPECT_GT(server.accepted_messages(), sent_before) << "the campaign was not sending while the saves ran";
  (void)host.call("cancel_campaign", {{"campaignId", id}});
  host.stop();
  // `errors.front()` is evaluated only when the expectation fails, and then the list has at least
  // one entry.
  EXPECT_TRUE(errors.empty()) << errors.size() << " refused, first: " << errors.front();
  // Counts what was stored and not what was answered, so a save that reported success without
  // leaving a row is found as well.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT name) FROM campaigns WHERE name LIKE 'Draft %'"), "60");
}

TEST_F(CampaignHost, FourHostsSavingCampaignsContactsAndSettingsOnOneFolderLoseNothing) {
  auto people = list("L", 1, 3);
  auto through = account();
  exec("UPDATE settings SET verify_before_import = 0");
  constexpr int kHosts = 4;
  // What one host was told had succeeded. The totals are compared with the database at the end, so
  // a write that was acknowledged and then lost shows up as a difference.
  struct Tally {
    int campaigns = 0;
    int contacts = 0;
    std::set<std::int64_t> limits;
    std::vector<std::string> errors;
  };
  // Sized before the threads start and never resized while they run, so the references into it
  // stay valid. A thread writes to its own entry alone and the entries are read after the joins,
  // so no lock is needed.
  std::vector<Tally> tallies(kHosts);
  std::vector<std::thread> threads;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int h = 0; h < kHosts; ++h) {
    // `h` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the function ends.
    threads.emplace_back([&, h] {
      Tally& tally = tallies[h];
      Host host(home.path());
      if (!host.started()) {
        tally.errors.push_back("no host");
        return;
      }
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        // Host and round together, such as "2-17", make each campaign name and address unique, so
        // the rows can be counted without confusing one host's with another's.
        const std::string tag = std::to_string(h) + "-" + std::to_string(i);
        const json input = draft("Host " + tag, people, through);
        // Records an error under the name of the step and returns whether the answer was a
        // success, so that the counters below rise only for acknowledged writes.
        const auto note = [&](std::string what, const json& answer) {
          const std::string error = save_error(answer);
          if (!error.empty()) tally.errors.push_back(what + ": " + error);
          return error.empty();
        };
        if (note("campaign", host.call("save_campaign", {{"input", input}}))) ++tally.campaigns;
        json contact{{"listId", people}, {"email", "h" + tag + "@example.com"}, {"firstName", "H"}, {"lastName", tag},
                     {"displayName", ""}, {"country", ""}, {"countryCode", ""}, {"product", ""}, {"purpose", ""},
                     {"customFields", json::object()}, {"consentSource", "Fair"}, {"status", "subscribed"}};
        if (note("contact", host.call("save_contact", {{"input", contact}}))) ++tally.contacts;
        auto settings = host.call("get_settings");
        // Without the stored settings there is nothing to send back, so this round's settings save
        // is skipped and the loop goes on.
        if (!note("settings read", settings)) continue;
        json stored = settings["ok"];
        // The value tells which host and round wrote it: host 2 in round 17 writes 1000 + 200000 +
        // 17 = 201017. The ranges stay apart as long as a host makes fewer than 100,000 rounds.
        const std::int64_t limit = 1000 + h * 100000 + i;
        stored["defaultSmtpLimit"] = limit;
        stored["clearAiApiKey"] = false;
        stored["clearGoogleAnalyticsCredentials"] = false;
        // The full settings are sent back with one value changed. The hosts overwrite one another
        // here, which is allowed, so the limit is remembered and not counted.
        if (note("settings", host.call("save_settings", {{"settings", stored}}))) tally.limits.insert(limit);
      }
      host.stop();
    });
  }
  for (auto& thread : threads) thread.join();
  int campaigns = 0, contacts = 0;
  std::set<std::int64_t> limits;
  for (const auto& tally : tallies) {
    // Reported from the main thread after the joins, one failure per error, so a refused write is
    // seen even when all the totals agree.
    for (const auto& error : tally.errors) ADD_FAILURE() << error;
    campaigns += tally.campaigns;
    contacts += tally.contacts;
    limits.insert(tally.limits.begin(), tally.limits.end());
    // Each host must have saved something; otherwise fewer than four would have been competing for
    // the database.
    EXPECT_GT(tally.campaigns, 0);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM campaigns WHERE name LIKE 'Host %'"), std::to_string(campaigns));
  // The seeded contacts begin with r, so the pattern matches those saved by the hosts and nothing
  // else.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contacts WHERE email LIKE 'h%@example.com'"), std::to_string(contacts));
  // Which host wrote last is open, so the stored limit may be any of the acknowledged ones. A
  // value outside the set would mean a save that was reported as failed and still took effect, or
  // that the last one was lost.
  EXPECT_TRUE(limits.contains(std::stoll(scalar("SELECT default_smtp_limit FROM settings WHERE id = 1"))));
}
