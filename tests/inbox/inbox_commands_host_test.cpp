// The inbox, IMAP account and individual-send commands through the real command host, with the
// session keyring that scripts/test starts, Dovecot and a scripted SMTP server on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "inbox_host.hpp"
#include "inbox_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/expected.hpp"
#include "test_support/sql_probe.hpp"

using namespace quillmarsh;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The test and the host process work on the same database below home: tests seed rows directly,
// call commands through the host and look at the tables afterwards. With process id 123456
// account_id is 4,234,560; steps of ten leave room for account_id + 1.
class InboxCommandsHost : public ::testing::Test {
 protected:
  void SetUp() override { (void)test::trusted_ca(); }
  // The keyring outlives the test, so both ids are cleared for both kinds of password. Results are
  // dropped because many of these entries were never stored. A test that uses a third id has to
  // extend the list.
  void TearDown() override {
    for (auto id : {account_id, account_id + 1}) {
      (void)secrets::delete_smtp_password(id);
      (void)secrets::delete_imap_password(id);
    }
  }
  // Declared before database, which needs its path when it is built and is destroyed before it.
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  std::int64_t account_id = 4'000'000 + (getpid() % 100'000) * 10;

  std::string scalar(const std::string& sql) { return test::scalar_text(database, sql); }
  void exec(const std::string& sql) { test::exec_sql(database, sql); }
  void sending_account(std::int64_t id, const std::string& name, std::uint16_t port) {
    exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, "
         "is_verified) VALUES (" + std::to_string(id) + ", '" + name + "', '127.0.0.1', " + std::to_string(port) +
         ", 'none', 'sender', '" + name + "@example.com', 'me@example.com', 1)");
  }
};

// Keeps the order of the answer, so comparing the result also checks the sorting. An error answer
// gives an empty list.
std::vector<std::string> subjects(const json& answer) {
  std::vector<std::string> out;
  if (answer.contains("ok")) {
    for (const auto& e : answer["ok"]) out.push_back(e["subject"]);
  }
  return out;
}

TEST_F(InboxCommandsHost, ReadsFilesAndBlocksASeededInbox) {
  // Nothing is sent in this test, so the port is only there to fill the row.
  sending_account(account_id, "main", 25);
  const std::string id = std::to_string(account_id);
  // The database is new, so the rows get the ids 1 to 4 in this order, and later calls refer to
  // them. The pinned message is the oldest, and one starred message lies in the trash; the order
  // and the counts below depend on both.
  exec("INSERT INTO incoming_emails (smtp_account_id, uid, sender_email, subject, received_at, local_folder, is_pinned, "
       "is_starred) VALUES "
       "(" + id + ", 1, 'a@example.com', 'pinned', '2026-01-01T00:00:00Z', 'inbox', 1, 0), "
       "(" + id + ", 2, 'Spam@Example.com', 'spam me', '2026-12-02T00:00:00Z', 'inbox', 0, 1), "
       "(" + id + ", 3, 'a@example.com', 'in trash', '2026-12-03T00:00:00Z', 'trash', 0, 1), "
       "(" + id + ", 4, 'a@example.com', 'a 50% offer', '2026-12-01T00:00:00Z', 'sent', 0, 0)");
  exec("INSERT INTO incoming_attachments (incoming_email_id, part_index, filename, content_type, size_bytes, data) "
       "VALUES (1, 0, 'dir/report.bin', 'application/octet-stream', 3, X'00FF10')");

  test::Host host(home.path());
  const json all = {{"search", ""}, {"unreadOnly", false}, {"folder", "all"}};
  // "all" leaves out the trash. The pinned message leads although it is from January; the others
  // follow newest first, 2 December before 1 December.
  EXPECT_EQ(subjects(host.call("list_incoming_emails", all)), (std::vector<std::string>{"pinned", "spam me", "a 50% offer"}));
  json with_null = all;
  // An accountId of null must mean the same as leaving the argument out.
  with_null["accountId"] = nullptr;
  EXPECT_EQ(host.call("list_incoming_emails", with_null)["ok"], host.call("list_incoming_emails", all)["ok"]);
  // The folder is given as " Sent " to show that blanks around the name and its case do not
  // matter.
  EXPECT_EQ(subjects(host.call("list_incoming_emails", {{"search", "50%"}, {"unreadOnly", false}, {"folder", " Sent "}})),
            (std::vector<std::string>{"a 50% offer"}));
  EXPECT_EQ(host.call("list_incoming_emails", {{"search", ""}, {"unreadOnly", false}, {"folder", "archive"}})["error"],
            "Choose a valid inbox folder.");
  // unreadOnly has no default: leaving it out is an error that names the missing argument.
  auto missing = host.call("list_incoming_emails", {{"search", ""}, {"folder", "all"}});
  ASSERT_TRUE(missing.contains("error")) << missing.dump();
  EXPECT_NE(missing["error"].get<std::string>().find("unreadOnly"), std::string::npos) << missing.dump();

  // Key order is checked in-process; the lines here are read back as sorted objects.
  EXPECT_EQ(host.call("list_inbox_folder_counts")["ok"],
            json::parse(R"({"inbox":2,"starred":1,"allMail":3,"drafts":0,"important":0,"sent":1,"spam":0,"trash":1})"));
  EXPECT_EQ(host.call("list_inbox_folder_counts", {{"accountId", nullptr}})["ok"],
            host.call("list_inbox_folder_counts")["ok"]);

  auto updated = host.call("update_incoming_email", {{"input", {{"emailId", 1}, {"isRead", false}, {"localFolder", "spam"}}}});
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_TRUE(updated["ok"].is_null());
  // Joins both columns to check them at once: the folder "spam" and the 0 stored for isRead false.
  // A NULL in either one would make the whole result NULL.
  EXPECT_EQ(scalar("SELECT local_folder || read_override FROM incoming_emails WHERE id = 1"), "spam0");
  EXPECT_EQ(host.call("update_incoming_email", {{"input", {{"emailId", 99}}}})["error"],
            "The incoming message no longer exists.");

  EXPECT_EQ(host.call("block_inbox_sender", {{"senderEmail", " SPAM@example.com "}})["ok"], 1);
  EXPECT_EQ(host.call("block_inbox_sender", {{"senderEmail", "quiet@example.com"}})["ok"], 0);
  EXPECT_EQ(scalar("SELECT local_folder FROM incoming_emails WHERE uid = 2"), "spam");

  auto content = host.call("get_incoming_attachment_content", {{"attachmentId", 1}});
  // Only the last part of the stored name "dir/report.bin" comes back. The bytes 00 FF 10 split
  // into the 6-bit values 0, 15, 60 and 16, which base64 writes as AP8Q.
  EXPECT_EQ(content["ok"], json::parse(R"({"id":1,"filename":"report.bin","contentType":"application/octet-stream",
                                           "sizeBytes":3,"base64Data":"AP8Q"})"));
  // An id sent as a string is refused, not converted to a number.
  EXPECT_TRUE(host.call("get_incoming_attachment_content", {{"attachmentId", "1"}}).contains("error"));
  const auto target = home.path() / "saved";
  EXPECT_EQ(host.call("save_incoming_attachment", {{"attachmentId", 1}, {"outputPath", target.string()}})["ok"],
            target.string());
  std::ifstream in(target, std::ios::binary);
  // The length 3 is needed because the literal starts with a zero byte; without it the expected
  // string would be empty.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x00\xff\x10", 3));
}

TEST_F(InboxCommandsHost, SavesImapAccountsWithTheKeyringAndSendsIndividually) {
  auto dovecot = test::start_dovecot();
  test::ScriptedSmtpServer smtp;
  // Both accounts point at the one scripted server, but only the first gets an SMTP password, as
  // only that one sends.
  sending_account(account_id, "main", smtp.port());
  sending_account(account_id + 1, "news", smtp.port());
  ASSERT_TRUE(secrets::set_smtp_password(account_id, "secret"));
  test::Host host(home.path());

  json form = {{"smtpAccountId", account_id}, {"host", "127.0.0.1"}, {"port", dovecot->tls_port()},
               {"security", "tls"},           {"username", "alice"},   {"password", "wrong"},
               {"mailbox", "INBOX"},          {"useSmtpPassword", false}, {"enabled", true}};
  // Saving tries the login first. With a wrong password neither a table row nor a keyring entry
  // may stay behind, which the next two checks confirm.
  auto refused = host.call("save_imap_account", {{"input", form}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM imap_accounts"), "0");
  EXPECT_EQ(test::error_of(secrets::get_imap_password(account_id)), "The IMAP password has not been configured.");

  form["password"] = "alice-secret";
  auto saved = host.call("save_imap_account", {{"input", form}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The form has no account name; the answer takes it from the sending account.
  EXPECT_EQ(saved["ok"]["accountName"], "main");
  form["smtpAccountId"] = account_id + 1;
  form["username"] = "bob";
  form["password"] = "bob-secret";
  ASSERT_TRUE(host.call("save_imap_account", {{"input", form}}).contains("ok"));
  // The list gives the wanted order, here the second account first. It has to name all accounts:
  // the call below with just one of the two is refused as outdated.
  auto order = host.call("reorder_imap_accounts", {{"accountIds", {account_id + 1, account_id}}});
  ASSERT_EQ(order["ok"].size(), 2u) << order.dump();
  EXPECT_EQ(order["ok"][0]["accountName"], "news");
  EXPECT_EQ(host.call("list_imap_accounts")["ok"], order["ok"]);
  EXPECT_EQ(host.call("reorder_imap_accounts", {{"accountIds", {account_id}}})["error"],
            "The account order is outdated. Refresh Accounts and try again.");
  auto exported = host.call("export_imap_accounts");
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  EXPECT_TRUE(exported["ok"].get<std::string>().ends_with(".csv"));
  EXPECT_TRUE(host.call("delete_imap_account", {{"accountId", account_id + 1}})["ok"].is_null());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM imap_accounts"), "1");

  // An individual message from the host, then one whose usage row the database refuses.
  json message = {{"smtpAccountId", account_id}, {"toEmail", "Reader@Example.com"}, {"ccEmails", {"cc@example.com"}},
                  {"subject", "Hello"},          {"textBody", "Text"},               {"htmlBody", ""},
                  {"attachments", {{{"filename", "a.txt"}, {"contentType", "text/plain"}, {"base64Data", "YWJj"}}}}};
  auto sent = host.call("send_individual_email", {{"input", message}});
  // The words spell out the three digits of the SMTP reply 250.
  EXPECT_EQ(sent["ok"], "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }") << sent.dump();
  auto sessions = smtp.sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(test::parse_mail(sessions[0].data).header("Cc"), "cc@example.com");
  EXPECT_EQ(scalar("SELECT to_line || '|' || cc_line || '|' || local_folder FROM incoming_emails"),
            "reader@example.com|cc@example.com|sent");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM incoming_attachments"), "1");
  // Makes each insert of a usage row fail from here on, while the mail itself can still go out.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON smtp_usage_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto warned = host.call("send_individual_email", {{"input", message}});
  // Still "ok", with the warning added to the server's reply: the mail is out, and an error would
  // invite the user to send it again.
  EXPECT_EQ(warned["ok"],
            "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero } The email was sent, but its "
            "usage could not be recorded: refused")
      << warned.dump();
  // Still the one row from the first message: the second one left no copy in the table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM incoming_emails"), "1");
  message["ccEmails"] = {"not an address"};
  EXPECT_EQ(host.call("send_individual_email", {{"input", message}})["error"],
            "Enter a valid Cc email address: not an address");
  // Two sessions for the two messages sent; the one with the bad Cc address was refused before the
  // server was contacted.
  EXPECT_EQ(smtp.sessions(2).size(), 2u);
}

// The sending process is killed the moment the server has accepted an individual reply, before it can
// record the answer: the next start shows the reply in Sent as perhaps sent (or sent), counts it toward
// the day, and nothing goes out twice.
TEST_F(InboxCommandsHost, AReplyKilledAtTheServersAcceptanceShowsInSentCountsTowardTheDayAndIsSentOnce) {
  // Declared outside the block so that one server counts the messages of both host processes.
  test::ScriptedSmtpServer smtp;
  sending_account(account_id, "main", smtp.port());
  exec("UPDATE smtp_accounts SET default_limit = 5 WHERE id = " + std::to_string(account_id));
  ASSERT_TRUE(secrets::set_smtp_password(account_id, "secret"));
  json message = {{"smtpAccountId", account_id}, {"toEmail", "reader@example.com"}, {"subject", "Re: Prices"},
                  {"textBody", "It costs 5 EUR."}, {"htmlBody", ""}, {"attachments", json::array()}};
  {
    test::Host host(home.path());
    const pid_t pid = host.pid();
    // kill treats 0 and negative numbers as groups of processes, so a bad pid here could hit the
    // test itself.
    ASSERT_GT(pid, 0);
    smtp.set_on_final_reply([pid](const test::SmtpReply& reply) {
      // Dividing by 100 keeps the first digit: 250 gives 2 and kills the host, 451 gives 4 and
      // does not.
      if (reply.code / 100 == 2) kill(pid, SIGKILL);
    });
    // send and not call, because call would wait for an answer that the killed process cannot
    // give.
    host.send({{"id", 1}, {"cmd", "send_individual_email"}, {"args", {{"input", message}}}});
    // Counted once the kill was sent; then the host is reaped.
    for (int i = 0; i < 3000 && smtp.accepted_messages() == 0; ++i) std::this_thread::sleep_for(20ms);
    // The loop above gives up after 3000 waits of 20 ms, about a minute; this check tells a
    // message that was accepted from one that never came.
    ASSERT_EQ(smtp.accepted_messages(), 1u);
    host.kill_now();
    // Takes the old pid out of use before the next host starts; once the process is reaped, the
    // system may give that number to another one.
    smtp.set_on_final_reply(nullptr);
  }
  // Starts on the same home folder, so it finds what the killed process had written.
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  auto sent = host.call("list_incoming_emails", {{"search", ""}, {"unreadOnly", false}, {"folder", "sent"}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  ASSERT_EQ(sent["ok"].size(), 1u) << sent.dump();
  EXPECT_EQ(sent["ok"][0]["subject"], "Re: Prices");
  const std::string state = sent["ok"][0]["sendState"];
  // Both are allowed because the kill races with the host: the state is empty if the sending was
  // already recorded as finished, and "sending" if it was not.
  EXPECT_TRUE(state == "sending" || state.empty()) << state;
  auto accounts = host.call("list_smtp_accounts");
  ASSERT_TRUE(accounts.contains("ok")) << accounts.dump();
  ASSERT_EQ(accounts["ok"].size(), 1u);
  // Counts although the first process may never have recorded the server's answer. The single
  // usage row checked next shows that the restart did not add a second one.
  EXPECT_EQ(accounts["ok"][0]["sentToday"], 1) << accounts.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_usage_events WHERE usage_type = 'individual'"), "1");
  EXPECT_TRUE(host.call("runtime_status").contains("ok"));
  // Stops the host before the final counts, so it cannot send anything after they are read.
  host.kill_now();
  // Received is checked besides accepted, so a second attempt would show even if the server had
  // not accepted it.
  EXPECT_EQ(smtp.received_messages(), 1u);
  EXPECT_EQ(smtp.accepted_messages(), 1u);
}

}  // namespace
