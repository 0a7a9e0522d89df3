// The command host started with `--carvello-integration <path>`, as the invoicing application
// launches the program: one response file per request, the exit code, nothing left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "carvello/carvello_support.hpp"
#include "fixtures/mail_parse.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "test_support/command_host_spawn.hpp"
#include "test_support/run_program.hpp"
#include "test_paths.hpp"

namespace quillmarsh::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Prepares a home folder for the real host program, which runs as a child process and finds its
// data and temporary folders through environment variables. The test process opens the same
// database, so rows it inserts are what the child reads, and rows the child writes can be checked
// afterwards.
class CarvelloHost : public ::testing::Test {
 public:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may no longer hold the old value once
    // setenv has replaced it.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("TMPDIR", (home_.path() / "tmp").c_str(), 1);
    std::filesystem::create_directories(home_.path() / "tmp" / "carvello-quillmarsh");
    // The mode of a newly created folder depends on the umask, and a folder writable by others is
    // refused, so owner-only access is set explicitly.
    std::filesystem::permissions(home_.path() / "tmp" / "carvello-quillmarsh", std::filesystem::perms::owner_all);
    root_ = std::filesystem::canonical(home_.path() / "tmp" / "carvello-quillmarsh");
    auto database = Database::initialize(home_.path() / "data" / "com.quillmarsh.desktop");
    ASSERT_TRUE(database) << database.error();
    database_ = *database;
    // Keyring entries are shared with other test programs running now: an id of this process alone.
    account_id_ = 500'000 + getpid();
  }
  void TearDown() override {
    (void)secrets::delete_smtp_password(account_id_);
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // A failed assertion here ends only this helper; the calling test carries on with the failure
  // recorded.
  void exec(const std::string& sql) {
    auto connection = database_->connect();
    ASSERT_TRUE(connection);
    auto done = connection->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Runs the host on the request and answers the response file's text.
  std::string answer(const std::string& name, const std::string& text) {
    write_text(root_ / name, text);
    auto run = run_program({QUILLMARSH_BINARY_DIR "/quillmarsh-command-host", "--carvello-integration",
                            (root_ / name).string()});
    // Refused requests also end with exit code 0; the failure is told in the response, not in the
    // exit code.
    EXPECT_EQ(run.exit_code, 0) << run.output;
    auto response = carvello::response_path(root_ / name);
    // The response is written under a temporary name first, so a .tmp entry still present after
    // the run means that step was not completed.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
    // The marker text makes a missing response show up plainly in a failed comparison, apart from
    // an empty file.
    return std::filesystem::exists(response) ? read_text(response) : "<no response>";
  }

  std::string id() const { return std::to_string(account_id_); }
  // Gives the first column of the first row as text, or an empty string when the statement cannot
  // be prepared or yields no row.
  std::string scalar_of(const std::string& sql) {
    auto connection = database_->connect();
    auto statement = connection->prepare(sql);
    if (!statement || !statement->step().value_or(false)) return "";
    return statement->get_text_at(0);
  }

  std::optional<std::string> old_tmpdir_;
  TempDir home_;
  std::filesystem::path root_;
  std::optional<Database> database_;
  std::int64_t account_id_ = 0;
};

// Builds the whole response as text, so a comparison also covers key order and nulls. Both
// arguments are inserted without JSON escaping, so they must not contain quotes or backslashes.
std::string error_shape(const std::string& request_id, const std::string& message) {
  return R"({"version":2,"requestId":")" + request_id +
         R"(","ok":false,"ready":false,"appVersion":"2.3.5","smtpAccounts":[],"selectedSmtpAccountId":null,)"
         R"("smtpAccountName":null,"smtpFromEmail":null,"sentCount":0,"failedCount":0,"failures":[],"message":")" +
         message + R"("})";
}

const std::string status = R"({"version":2,"requestId":"c-1","action":"status"})";

TEST_F(CarvelloHost, RequestFailuresThroughTheSwitch) {
  // The version is text instead of a number, so decoding fails as a whole and the answer carries
  // "unknown" although the file names c-1.
  EXPECT_EQ(answer("bad.json", R"({"version":"2","requestId":"c-1","action":"status"})"),
            error_shape("unknown", "The Carvello integration request is not valid JSON."));
  EXPECT_EQ(answer("dup.json", R"({"version":2,"requestId":"c-1","requestId":"c-2","action":"status"})"),
            error_shape("unknown", "The Carvello integration request is not valid JSON."));
  EXPECT_EQ(answer("place.JSON", status),
            error_shape("unknown", "The Carvello integration request is outside the approved temporary folder."));
  // The trailing spaces leave the JSON valid and bring the file to 262,145 bytes, one more than
  // 256 × 1024, so size alone is the reason for refusal.
  EXPECT_EQ(answer("big.json", status + std::string(262'145 - status.size(), ' ')),
            error_shape("unknown", "The Carvello integration request is too large."));
  // This request decodes and fails only on its version, which is why its own id c-1 comes back
  // instead of "unknown".
  EXPECT_EQ(answer("v1.json", R"({"version":1,"requestId":"c-1","action":"status"})"),
            error_shape("c-1", "This Carvello integration request version is not supported. Update both applications."));
}

TEST_F(CarvelloHost, AccountShapesThroughTheSwitch) {
  // The three answers below build on one database in order: no account, an account without a
  // password, then the same account with one. Having nothing to send with is still "ok": true;
  // only "ready" stays false.
  const std::string not_ready_head = R"({"version":2,"requestId":"c-1","ok":true,"ready":false,"appVersion":"2.3.5",)";
  EXPECT_EQ(answer("none.json", status),
            not_ready_head + R"("smtpAccounts":[],"selectedSmtpAccountId":null,"smtpAccountName":null,"smtpFromEmail":null,)"
                             R"("sentCount":0,"failedCount":0,"failures":[],"message":"Add and verify an active SMTP account in Quillmarsh."})");

  // Inserted as already active and verified, so the password is the one thing still lacking.
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, is_active, is_verified) "
       "VALUES (" + id() + ", 'Billing', '127.0.0.1', 25, 'none', 'sender', 'billing@example.com', 'me@example.com', 1, 1)");
  const std::string accounts = R"("smtpAccounts":[{"id":)" + id() + R"(,"name":"Billing","fromEmail":"billing@example.com"}],)";
  // The account is listed and its id selected, yet its name and sender stay null until the account
  // is ready.
  EXPECT_EQ(answer("nopass.json", status),
            not_ready_head + accounts + R"("selectedSmtpAccountId":)" + id() +
                R"(,"smtpAccountName":null,"smtpFromEmail":null,"sentCount":0,"failedCount":0,"failures":[],)"
                R"("message":"The SMTP password has not been configured."})");

  // Stored from the test process but read by the child, so it has to go through a store both can
  // reach; the in-memory one would be invisible to the host.
  ASSERT_TRUE(secrets::set_smtp_password(account_id_, "secret"));
  EXPECT_EQ(answer("ready.json", status),
            R"({"version":2,"requestId":"c-1","ok":true,"ready":true,"appVersion":"2.3.5",)" + accounts +
                R"("selectedSmtpAccountId":)" + id() +
                R"(,"smtpAccountName":"Billing","smtpFromEmail":"billing@example.com","sentCount":0,"failedCount":0,)"
                R"("failures":[],"message":"Quillmarsh is ready to send Carvello documents."})");
}

TEST_F(CarvelloHost, TheEndOfInputDoesNotCutASendShort) {
  ScriptedSmtpServer server;
  // The account points at the scripted server's own port, so the child's mail arrives where this
  // test can count it.
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, is_active, is_verified) "
       "VALUES (" + id() + ", 'Billing', '127.0.0.1', " + std::to_string(server.port()) +
       ", 'none', 'sender', 'billing@example.com', 'me@example.com', 1, 1)");
  ASSERT_TRUE(secrets::set_smtp_password(account_id_, "secret"));
  // The attachment lies in the integration folder, next to the request that names it.
  write_text(root_ / "doc.pdf", pdf_bytes());
  json request{{"version", 2}, {"requestId", "c-9"}, {"action", "send"},
               {"messages", json::array({{{"sourceKind", "quote"}, {"sourceId", "Q-1"}, {"displayNumber", "Q-1"},
                                          {"toEmail", "client@example.com"}, {"subject", "Your quote"},
                                          {"textBody", "Attached."}, {"htmlBody", ""},
                                          {"attachments", json::array({{{"path", (root_ / "doc.pdf").string()},
                                                                        {"fileName", "quote.pdf"},
                                                                        {"contentType", "application/pdf"}}})}}})}};
  auto response = json::parse(answer("send.json", request.dump()));
  // The count is checked on both sides: what the host reports, and below what the server really
  // accepted.
  EXPECT_EQ(response["sentCount"], 1) << response.dump();
  EXPECT_EQ(response["message"], "1 email message(s) sent through Quillmarsh.");
  EXPECT_EQ(server.accepted_messages(), 1u);
}

// A response normally goes beside its request, so for a request elsewhere even an error answer
// would mean writing outside the integration folder. The host ends normally and the folder still
// holds just the one entry.
TEST_F(CarvelloHost, ARequestOutsideTheFolderGetsNoFileBesideIt) {
  TempDir outside;
  write_text(outside.path() / "r.json", R"({"version":2,"requestId":"c-1","action":"status"})");
  auto run = run_program({QUILLMARSH_BINARY_DIR "/quillmarsh-command-host", "--carvello-integration",
                          (outside.path() / "r.json").string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1) << "only the request";
}

// A folder that another account made, or that every account may write in, is never written in: the
// invoicing app's log (our standard error) and the user's desktop notice name the folder and why.
TEST_F(CarvelloHost, ARefusedFolderIsNamedOnStandardErrorAndInANotice) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms perms;
    std::string cause;
  };
  // The notice names the folder as built from TMPDIR, so this path is compared, not the canonical
  // root_, which differs when the temporary folder is reached through a link.
  const std::string folder = (home_.path() / "tmp" / "carvello-quillmarsh").string();
  for (const Case& c : {Case{"another account's", 65534, fs::perms::owner_all, "the folder belongs to another user"},
                        Case{"open to all", ::getuid(), fs::perms::all, "the folder is writable by other users"}}) {
    SCOPED_TRACE(c.name);
    // Written while the folder still belongs to this user with its usual mode; afterwards the case
    // changes mode and owner.
    write_text(root_ / "r.json", status);
    fs::permissions(root_, c.perms);
    // Only root can give the folder away; as another user that case is left out.
    if (::chown(root_.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      // Giving the folder to its present owner works for an ordinary user too, so only the first
      // case can be skipped. The mode set for it is owner-only, so there is nothing to restore
      // before going on.
      EXPECT_NE(::geteuid(), 0u);
      continue;
    }
    auto run = run_program({QUILLMARSH_BINARY_DIR "/quillmarsh-command-host", "--carvello-integration",
                            (root_ / "r.json").string()},
                           {}, true);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // For the second case this reads "...integration folder: the folder is writable by other users
    // (<TMPDIR>/carvello-quillmarsh)".
    const std::string named = "Unable to validate the Carvello integration folder: " + c.cause + " (" + folder + ")";
    bool on_stderr = false, noticed = false;
    std::istringstream lines(run.output);
    // The output mixes plain log lines with JSON lines, so each line is tested for both.
    for (std::string line; std::getline(lines, line);) {
      if (line == named) on_stderr = true;
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
      // object and is passed over.
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("notification")) {
        EXPECT_EQ(parsed["notification"]["title"], "Quillmarsh · Invoicing request not answered");
        EXPECT_EQ(parsed["notification"]["body"],
                  named + ". Remove that folder, or ask the account that owns it to, then send the request again.");
        noticed = true;
      }
    }
    EXPECT_TRUE(on_stderr) << run.output;
    EXPECT_TRUE(noticed) << run.output;
    EXPECT_FALSE(fs::exists(carvello::response_path(root_ / "r.json")));
    // Owner first, then mode: the next case must start from a folder this user can write its
    // request into, and the temporary folder must be removable at the end.
    ASSERT_EQ(::chown(root_.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
    fs::permissions(root_, fs::perms::owner_all);
  }
}

// Kills the host again and again in the middle of one batch, lets a last run finish it, then
// compares three records: the response, the mail the server accepted and the delivery rows in the
// database.
TEST_F(CarvelloHost, ARequestSentAgainAfterEachKillReachesEveryRecipientOnce) {
  ScriptedSmtpServer server;
  // The limit of 5000 is far above the 100 documents plus any copies sent twice, so it is not what
  // stops the batch.
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, "
       "is_active, is_verified, default_limit) VALUES (" + id() + ", 'Billing', '127.0.0.1', " +
       std::to_string(server.port()) + ", 'none', 'sender', 'billing@example.com', 'me@example.com', 1, 1, 5000)");
  ASSERT_TRUE(secrets::set_smtp_password(account_id_, "secret"));
  // Slow enough that 15 runs of at most 900 ms each cannot send the whole request, however fast the
  // machine: every kill below lands mid-request.
  SmtpScript slow;
  slow.delay_at = "MAIL";
  // Fifteen runs of 900 ms make 13.5 s at most; at 150 ms a message, one after another, that is
  // room for 90 messages, fewer than the 100 in the request.
  slow.delay = 150ms;
  // One script per session, with plenty to spare for sessions cut off by a kill and opened again.
  server.set_session_scripts(std::vector<SmtpScript>(2000, slow));
  write_text(root_ / "doc.pdf", pdf_bytes());
  constexpr int kDocuments = 100;  // the most one request may hold
  json messages = json::array();
  for (int i = 0; i < kDocuments; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back({{"sourceKind", "invoice"}, {"sourceId", "I-" + n}, {"displayNumber", "I-" + n},
                        {"toEmail", "client" + n + "@example.com"}, {"subject", "Invoice " + n},
                        {"textBody", "Attached."}, {"htmlBody", ""},
                        {"attachments", json::array({{{"path", (root_ / "doc.pdf").string()}, {"fileName", "invoice.pdf"},
                                                      {"contentType", "application/pdf"}}})}});
  }
  const auto request = root_ / "batch.json";
  // Written once and given to every run, so the request id b-7 and the source ids I-0 to I-99 are
  // the same at each attempt.
  write_text(request, json{{"version", 2}, {"requestId", "b-7"}, {"action", "send"}, {"messages", messages}}.dump());
  const auto response = carvello::response_path(request);

  // The invoicing app sends the request again whenever it got no answer.
  std::mt19937 random(std::random_device{}());
  // Counts only the runs that were killed before a response existed.
  int kills = 0;
  for (int round = 0; kills < 15 && round < 60; ++round) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Started directly instead of through run_program, because the test needs the process id while
    // the host is still running.
    const pid_t pid = spawn_command_host(home_.path() / "data", &actions, {"--carvello-integration", request.string()});
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);
    // A random wait from 0 to 900 ms spreads the kills over start-up, the gaps between messages
    // and the middle of a transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 900)(random)));
    // SIGKILL cannot be caught, so the host gets no chance to tidy up or record where it was.
    kill(pid, SIGKILL);
    // Waits until the process is really gone, so that the check below sees its final state and two
    // hosts never work on the batch at once.
    waitpid(pid, nullptr, 0);
    if (std::filesystem::exists(response)) break;  // answered before the kill
    ++kills;
  }
  // Fewer kills mean the batch was answered early, and the test would not have shown what it is
  // meant to show.
  EXPECT_GE(kills, 15);
  // This run is left alone and has to complete whatever the killed ones did not.
  if (!std::filesystem::exists(response)) {
    auto run = run_program({QUILLMARSH_BINARY_DIR "/quillmarsh-command-host", "--carvello-integration", request.string()});
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }
  auto answer = json::parse(read_text(response));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // The total covers the whole request, so documents delivered by earlier, killed runs count as
  // sent too.
  EXPECT_EQ(answer["sentCount"], kDocuments);
  // Only a copy in flight at a kill goes again, under the Message-ID of the first.
  std::map<std::string, std::set<std::string>> ids;
  // Sessions broken off before the server accepted the message delivered nothing and are skipped.
  // If client7 was accepted twice under one Message-ID, its set still holds one entry; a second id
  // would make it two and fail below.
  for (const auto& session : server.sessions()) {
    if (!session.message_accepted) continue;
    const auto mail = parse_mail(session.data);
    ids[mail.to_address].insert(mail.message_id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kDocuments));
  for (const auto& [to, seen] : ids) EXPECT_EQ(seen.size(), 1u) << to;
  // The database must agree as well: one successful row for each document, none doubled by the
  // repeated runs.
  EXPECT_EQ(std::stoll(scalar_of("SELECT count(*) FROM integration_deliveries WHERE status = 'successful'")), kDocuments);
}

}  // namespace
}  // namespace quillmarsh::test
