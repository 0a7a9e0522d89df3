// Sending accounts through the real command host, with the session's keyring: a code mailed and
// typed back, a campaign sent through the verified account, connection tests and their hints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/aiosmtpd_server.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "smtp_accounts/smtp_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/expected.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/command_host_spawn.hpp"
#include "test_support/file_probe.hpp"

extern char** environ;

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Distinctive, so a leak anywhere is found by a plain search.
const std::string kPassword = "Quill-Pass-93x7";

using test::read_all;

// The command host on a data folder; its input stays open until stopped, answers go to a file.
class Host {
 public:
  // When the pipe cannot be made, pid_ stays -1, so started() is false and stop() has nothing to
  // wait for.
  Host(const std::filesystem::path& data_home, const std::filesystem::path& scratch)
      : out_(scratch / "out.jsonl"), err_(scratch / "err.txt") {
    int in[2];
    // Close-on-exec keeps the write end out of the child. If the child held a copy, closing input_
    // in stop() would never give it an end of input. The duplicate made on standard input below
    // does not carry the flag, so it survives the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // A file rather than a pipe lets call() reread all answers as often as it likes, and the host
    // can never block on a full pipe.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_ = test::spawn_command_host(data_home, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the read end by now; the parent keeps only the write end.
    close(in[0]);
    input_ = in[1];
  }
  ~Host() { stop(); }

  // One command and its answer line ({"ok": …} or {"error": …}).
  json call(const std::string& command, const json& args, std::chrono::seconds limit = 45s) {
    // Ids count from 1 for each host, so a test that compares a whole answer must know how many
    // calls came before it.
    const int id = next_id_++;
    // dump() without an indent escapes line breaks inside strings, so one command is always one
    // line.
    const std::string line = json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
    if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"error", "no host"}};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Each round reads the file from the start, since the answer wanted may stand behind other
      // lines.
      std::istringstream out(read_all(out_));
      for (std::string answer; std::getline(out, answer);) {
        // With exceptions off, a line that is only half written parses to a discarded value, which
        // is no object. It is skipped here and read again in full 20 ms later.
        auto parsed = json::parse(answer, nullptr, false);
        if (parsed.is_object() && parsed.value("id", -1) == id) return parsed;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {{"error", "no answer"}};
  }
  // Closing the input asks the host to end by itself. It gets up to 250 waits of 20 ms, about five
  // seconds, before it is killed. Both fields go back to -1, so the destructor can call this again
  // after TearDown has.
  void stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    // This also keeps -1 away from kill and waitpid, which would take it to mean many processes
    // instead of one.
    if (pid_ <= 0) return;
    for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
    // Signal 0 sends nothing and only asks whether the process exists. A child reaped by the loop
    // above is gone, so only one that outlasted the wait is killed, and then reaped so that no
    // zombie remains.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }
  std::string standard_error() const { return read_all(err_); }
  std::string answers() const { return read_all(out_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
  int next_id_ = 1;
};

// Each test gets its own data home with a real database file, opened both by the host and by the
// test. The test can therefore plant rows that the host will act on and read what the host has
// written, without going through a command.
class AccountsHost : public ::testing::Test {
 protected:
  // The order matters: the database and the id sequence must be ready before the host starts.
  // SQLite hands out the number after the seeded one, so process 12345 starts from 2,000,000 +
  // 1,234,500 and its first account is 3,234,501. The factor of 100 leaves a hundred ids before
  // the next process number's range.
  void SetUp() override {
    auto initialized = Database::initialize(folder_);
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    database_.emplace(*initialized);
    // Keyring entries are named by account id: ids of this process only, so parallel tests never meet.
    exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('smtp_accounts', " +
         std::to_string(2'000'000 + (getpid() % 100'000) * 100) + ")");
    host_.emplace(home_.path(), scratch_.path());
    ASSERT_TRUE(host_->started());
  }
  void TearDown() override {
    // The host must have ended before its files are searched, or it could still write to them
    // after the check.
    host_->stop();
    // Every run leaves no password in the database files, the answers or standard error.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_all(entry.path()).find(kPassword), std::string::npos) << entry.path();
      }
    }
    EXPECT_EQ(host_->answers().find(kPassword), std::string::npos);
    // Standard error has to be empty, not just free of the password, so an unexpected warning also
    // fails the test.
    EXPECT_EQ(host_->standard_error(), "");
    // Keyring entries outlive the temporary folder and must be removed by hand. The result is
    // ignored because an entry may already be gone.
    for (auto id : created_) (void)secrets::delete_smtp_password(id);
  }

  Host& host() { return *host_; }
  // A failed assertion leaves this helper only; the calling test carries on with the failure
  // recorded.
  void exec(const std::string& sql) {
    auto connection = database_->connect();
    ASSERT_TRUE(connection.has_value());
    auto done = connection->execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }
  std::string scalar(const std::string& sql) {
    auto connection = database_->connect();
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    auto row = statement->step();
    if (!row || !*row) return "<none>";
    return statement->is_null_at(0) ? "NULL" : statement->get_text_at(0);
  }
  // Used for work the host does in the background, where no answer tells the test that it is
  // finished.
  bool wait_for(const std::string& sql, const std::string& value, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (scalar(sql) == value) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The sender address has capitals on purpose, and the password is the one TearDown searches for.
  static json form(std::uint16_t port, const std::string& security = "none") {
    return {{"name", "Newsletter"}, {"provider", "custom"}, {"host", "127.0.0.1"}, {"port", port},
            {"security", security}, {"username", "sender"}, {"password", kPassword},
            {"fromEmail", "News@Sender.Example"}, {"replyToEmail", ""}, {"fromName", "The News"},
            {"verificationRecipient", "me@example.com"}, {"defaultLimit", 100}};
  }
  // A connection test names a single recipient and carries none of the account's own settings,
  // such as name or daily limit.
  static json test_input(std::uint16_t port, const std::string& security = "none") {
    return {{"host", "127.0.0.1"}, {"port", port}, {"security", security}, {"username", "sender"},
            {"password", kPassword}, {"fromEmail", "news@sender.example"}, {"recipient", "me@example.com"}};
  }
  void forget_later(std::int64_t id) { created_.push_back(id); }

  // The order of these members counts: folder_ is built from home_, and members are destroyed in
  // reverse, so the host ends before the folders it works in are removed.
  TempDir home_, scratch_;
  std::filesystem::path folder_ = home_.path() / "com.quillmarsh.desktop";
  std::optional<Database> database_;
  std::optional<Host> host_;
  std::vector<std::int64_t> created_;
};

TEST_F(AccountsHost, ACodeFromTheMailVerifiesTheAccountAndACampaignSendsThroughIt) {
  // The server is given a user name and a password, so the later sends that pass no password show
  // which one the host found for itself.
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain, {}, "sender", kPassword);
  ASSERT_TRUE(server.ok());
  auto started = host().call("begin_smtp_verification", {{"input", form(server.port())}});
  ASSERT_TRUE(started.contains("ok")) << started;
  const std::int64_t id = started["ok"]["accountId"];
  // Noted before the next assertion can leave the test, so the keyring entry is removed in any
  // case.
  forget_later(id);
  EXPECT_EQ(started["ok"]["recipient"], "me@example.com");
  const std::string code = code_in(server.messages(1).at(0));
  ASSERT_EQ(code.size(), 6u);

  // The wrong code has to differ from the real one even when that happens to be 000000.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // The whole answer is compared; its id is 2 because this is the second call on this host.
  EXPECT_EQ(host().call("confirm_smtp_verification", {{"input", {{"accountId", id}, {"code", wrong}}}}),
            (json{{"id", 2}, {"error", "The verification code is incorrect."}}));
  // The blank in front stands for a careless paste and must not make the code wrong.
  auto verified = host().call("confirm_smtp_verification", {{"input", {{"accountId", id}, {"code", " " + code}}}});
  ASSERT_TRUE(verified.contains("ok")) << verified;
  EXPECT_EQ(verified["ok"]["isVerified"], true);
  EXPECT_EQ(verified["ok"]["testSentToday"], 1);
  // A code works once: after success no pending verification is left to read, so the answer is a
  // read error and not "incorrect".
  auto used = host().call("confirm_smtp_verification", {{"input", {{"accountId", id}, {"code", code}}}});
  EXPECT_TRUE(used.value("error", "").starts_with("Unable to read SMTP verification: ")) << used;

  // Re-verified without a password: the keyring's password logs in; an expired code is refused.
  auto again_form = form(server.port());
  again_form["id"] = id;
  again_form["password"] = "";
  auto again = host().call("begin_smtp_verification", {{"input", again_form}});
  ASSERT_TRUE(again.contains("ok")) << again;
  const std::string second = code_in(server.messages(2).at(1));
  // The expiry is moved into the past in the database, which spares the test a real wait.
  exec("UPDATE smtp_accounts SET verification_expires_at = '2026-01-01T00:00:00+00:00'");
  EXPECT_EQ(host().call("confirm_smtp_verification", {{"input", {{"accountId", id}, {"code", second}}}})["error"],
            "The verification code has expired. Send a new code.");
  // With the reported expiry put back, the same code must work, so the refusal for lateness did
  // not use it up.
  exec("UPDATE smtp_accounts SET verification_expires_at = '" + again["ok"]["expiresAt"].get<std::string>() + "'");
  ASSERT_TRUE(host().call("confirm_smtp_verification", {{"input", {{"accountId", id}, {"code", second}}}})
                  .contains("ok"));

  // A campaign written straight into the store, reviewed and due, sends through the account.
  const std::string account = std::to_string(id);
  // The tables are empty, so each of these first rows gets id 1, and the statements below rely on
  // that.
  exec("INSERT INTO email_lists (name) VALUES ('L')");
  exec("INSERT INTO contacts (email, first_name, consent_source) VALUES ('reader@example.com', 'Ada', 't')");
  exec("INSERT INTO list_contacts (list_id, contact_id) VALUES (1, 1)");
  // Both delays are 0 and the start lies a minute back, so nothing but the host's own pace holds
  // the delivery up within the 30 seconds allowed.
  exec("INSERT INTO campaigns (name, subject, list_id, status, scheduled_at, delay_min_seconds, delay_max_seconds, "
       "verify_before_send, message_format, text_body, test_sent_at, reviewed_at) VALUES ('C', 'Hello', 1, "
       "'scheduled', datetime('now', '-1 minute'), 0, 0, 0, 'text', 'Hi {{first_name}}', CURRENT_TIMESTAMP, "
       "CURRENT_TIMESTAMP)");
  exec("INSERT INTO campaign_lists (campaign_id, list_id) VALUES (1, 1)");
  exec("INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id) VALUES (1, " + account + ")");
  exec("INSERT INTO deliveries (campaign_id, contact_id, status) VALUES (1, 1, 'pending')");
  ASSERT_TRUE(wait_for("SELECT status FROM deliveries", "successful", 30s)) << scalar("SELECT status || ' ' || "
                                                                                      "provider_response FROM deliveries");
  // Two verification mails came first, so the campaign's message is the third, at index 2.
  const auto received = server.messages(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].rcpt_tos, std::vector<std::string>{"reader@example.com"});
  EXPECT_EQ(received[2].auth_user, "sender");

  auto listed = host().call("list_smtp_accounts", json::object());
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["campaignSentToday"], 1);
  EXPECT_EQ(listed["ok"][0]["testSentToday"], 2);
  // One campaign message and two verification mails make three; verification counts as a test
  // send.
  EXPECT_EQ(listed["ok"][0]["sentToday"], 3);

  // Exports carry no password; an account a campaign still uses cannot be deleted.
  auto exported = host().call("export_smtp_accounts", json::object());
  ASSERT_TRUE(exported.contains("ok")) << exported;
  // The command answers with the path of the file it wrote, which is read here.
  EXPECT_EQ(read_all(exported["ok"].get<std::string>()).find(kPassword), std::string::npos);
  auto refused = host().call("delete_smtp_account", {{"accountId", id}});
  EXPECT_TRUE(refused.value("error", "").starts_with("Unable to delete this SMTP account. It may be used by a "
                                                     "campaign: "))
      << refused;
  // The refused deletion must not have touched the keyring, or the account would remain without
  // its password.
  EXPECT_TRUE(secrets::get_smtp_password(id).has_value());
}

TEST_F(AccountsHost, ARefusedFirstSendLeavesNothingBehind) {
  SmtpScript script;
  // The login is refused, so the failure comes after the account details were accepted but before
  // any mail goes out.
  script.replies["AUTH"] = {535, "5.7.8 Authentication credentials invalid"};
  ScriptedSmtpServer server(script);
  auto refused = host().call("begin_smtp_verification", {{"input", form(server.port())}});
  EXPECT_TRUE(refused.value("error", "").starts_with("Verification email was not sent. SMTP delivery failed: "
                                                     "permanent error (535)"))
      << refused;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "0");
  // SQLite keeps an id in sqlite_sequence after its row is deleted, so the keyring can still be
  // asked about an account that the table no longer shows.
  const auto tried = std::stoll(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'smtp_accounts'"));
  forget_later(tried);
  EXPECT_EQ(error_of(secrets::get_smtp_password(tried)), "The SMTP password has not been configured.");
  EXPECT_EQ(host().call("list_smtp_accounts", json::object())["ok"], json::array());
}

TEST_F(AccountsHost, ConnectionTestsStoreNothingAndExplainFailures) {
  AiosmtpdServer server(AiosmtpdServer::Mode::Plain, {}, "sender", kPassword);
  ASSERT_TRUE(server.ok());
  auto tested = host().call("test_smtp_credentials", {{"input", test_input(server.port())}});
  ASSERT_TRUE(tested.contains("ok")) << tested;
  EXPECT_EQ(tested["ok"]["success"], true);
  EXPECT_EQ(server.messages(1).size(), 1u);
  // The sum is 0 only if both tables are empty: a connection test creates no account and uses up
  // none of a daily limit.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM smtp_accounts) + (SELECT COUNT(*) FROM smtp_usage_events)"), "0");

  SmtpScript login, recipient;
  login.replies["AUTH"] = {535, "5.7.8 Bad"};
  recipient.replies["RCPT"] = {550, "5.1.1 No such user"};
  // The servers fail at different steps: one at the login, one at the recipient. The third has no
  // scripted refusal and is asked for STARTTLS instead.
  ScriptedSmtpServer refusing_login(login), refusing_recipient(recipient), plain;
  struct Case {
    std::string name;
    json input;
    std::string hint;
  };
  for (const auto& c : std::vector<Case>{
           {"535", test_input(refusing_login.port()), "The server rejected the username or password."},
           {"no STARTTLS", test_input(plain.port(), "starttls"), "The TLS connection failed."},
           {"closed port", test_input(closed_port()), "Quillmarsh could not connect to that host and port."},
           {"refused recipient", test_input(refusing_recipient.port()), "Check the SMTP host, port, security mode"},
       }) {
    const auto answer = host().call("test_smtp_credentials", {{"input", c.input}});
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(error.starts_with("Verification email was not sent. ")) << c.name << ": " << answer;
    // The blank in front of the hint checks that it follows the server's error as a sentence of
    // its own. The last case gives only the beginning of its hint.
    EXPECT_NE(error.find(" " + c.hint), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM smtp_accounts"), "0");
}

TEST_F(AccountsHost, ASilentServerGetsTheTimeOutHintAfterThirtySeconds) {
  SmtpScript script;
  script.stall_at = "GREETING";
  ScriptedSmtpServer server(script);
  const auto start = std::chrono::steady_clock::now();
  // The limit is longer than the 40 seconds allowed below, so a slow answer is still received and
  // fails on its measured time.
  const auto answer = host().call("test_smtp_credentials", {{"input", test_input(server.port())}}, 50s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(answer.value("error", "").find("The server did not respond within 30 seconds."), std::string::npos)
      << answer;
  // The lower bound shows that the host really waited and did not fail at once; the second below
  // 30 and the ten above leave room for timing.
  EXPECT_GE(took, 29s);
  EXPECT_LE(took, 40s);
}

}  // namespace
}  // namespace quillmarsh::test
