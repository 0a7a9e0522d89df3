// Servers whose answers once crashed the IMAP parser cost the real command host nothing but their
// account's error, now that each session runs in a process of its own: with a command pass and with
// the monitor alone, a healthy account beside them is stored and the host lives on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/scripted_imap_server.hpp"
#include "inbox_host.hpp"
#include "inbox_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using test::ImapScript;
using Clock = std::chrono::steady_clock;
using ::testing::AnyOf;
using ::testing::StartsWith;

namespace {

// A script whose answer to `verb` is `reply`, the conversation going on after it.
ImapScript replying_at(const std::string& verb, std::string reply) {
  ImapScript script;
  script.steps[verb].reply = std::move(reply);
  return script;
}

// Answers that crashed the parser of the program itself (a code without its text, a TAB after a
// code's name before a list libetpan cannot read, a CR inside a list, a structure nested 30,000
// levels), beside a healthy account.
struct CrashingCase {
  const char* name;
  ImapScript script;
  std::string step;  // the start of the account's error
};

std::vector<CrashingCase> crashing_cases() {
  const std::string selected = "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] done\r\n";
  std::string nested = "* 1 FETCH (UID 1 BODYSTRUCTURE ";
  nested += std::string(30000, '(') + std::string(30000, ')') + ")\r\n{tag} OK done\r\n";
  return {
      {"ALERT without text in the LOGIN answer", replying_at("LOGIN", "{tag} OK [ALERT]\r\n"), "IMAP authentication failed: "},
      {"PARSE without text in the SELECT answer", replying_at("SELECT", "* OK [PARSE]\r\n" + selected),
       "Unable to open mailbox INBOX: "},
      {"a TAB after PERMANENTFLAGS", replying_at("SELECT", "* OK [PERMANENTFLAGS\t(\\\x0e" "een)] x\r\n" + selected),
       "Unable to open mailbox INBOX: "},
      {"a CR inside a PERMANENTFLAGS list", replying_at("SELECT", "* OK [PERMANENTFLAGS (\r)] x\r\n" + selected),
       "Unable to open mailbox INBOX: "},
      {"a BODYSTRUCTURE nested 30,000 levels", replying_at("FETCH", nested), "Unable to download incoming messages: "},
  };
}

class CrashingServersThroughTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::localhost_certificate();  // the host trusts its CA through the environment it inherits
    for (const auto& c : cases) {
      servers.push_back(std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(), c.script));
      ids.push_back(add_account(servers.back()->port()));
    }
    fine = add_account(healthy.port());
  }
  void TearDown() override {
    for (auto id : ids) (void)secrets::delete_smtp_password(id);
    (void)secrets::delete_smtp_password(fine);
  }

  std::int64_t add_account(std::uint16_t port) {
    // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
    const std::int64_t id = 7'000'000 + (getpid() % 100'000) * 10 + static_cast<std::int64_t>(ids.size());
    const std::string text = std::to_string(id);
    test::exec_sql(database,
                   "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                   "verification_recipient) VALUES (" + text + ", 'account " + text + "', '127.0.0.1', 25, 'none', "
                   "'u', 'u@localhost', 'me@example.com')");
    test::exec_sql(database, "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (" +
                                 text + ", 'localhost', " + std::to_string(port) + ", 'tls', 'u')");
    EXPECT_TRUE(secrets::set_smtp_password(id, "pw"));
    return id;
  }
  std::string query(const std::string& sql) { return test::scalar_text(database, sql); }
  std::string last_error(std::int64_t id) {
    return query("SELECT coalesce(last_error, '') FROM imap_accounts WHERE smtp_account_id = " + std::to_string(id));
  }
  bool healthy_stored() {
    return query("SELECT count(*) FROM incoming_emails WHERE smtp_account_id = " + std::to_string(fine)) == "1";
  }
  void expect_each_account_on_its_own() {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Where the guard refuses the answer, the error names its step; where the session process
      // died of it during the login, the connection.
      const std::string error = last_error(ids[i]);
      EXPECT_THAT(error, AnyOf(StartsWith(cases[i].step), StartsWith("Unable to connect to the IMAP server: ")))
          << cases[i].name;
      EXPECT_GT(error.size(), cases[i].step.size()) << cases[i].name;
    }
    EXPECT_TRUE(healthy_stored());
    EXPECT_EQ(last_error(fine), "");
  }

  std::vector<CrashingCase> cases = crashing_cases();
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  std::vector<std::unique_ptr<test::ScriptedImapServer>> servers;
  std::vector<std::int64_t> ids;
  test::ScriptedImapServer healthy{test::localhost_certificate()};
  std::int64_t fine = 0;
};

TEST_F(CrashingServersThroughTheHost, ACommandPassStoresTheHealthyAccountAndTheHostLives) {
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  nlohmann::json answer;
  // The monitor's first cycle may hold some of the accounts just now; they are then left out.
  for (int tries = 0; tries < 100; ++tries) {
    answer = host.call("sync_imap_accounts", nlohmann::json::object(), 60s);
    if (answer.contains("ok") && answer["ok"]["failedAccounts"] == cases.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer["ok"]["failedAccounts"], cases.size()) << answer.dump();
  expect_each_account_on_its_own();
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended";
  EXPECT_EQ(host.call("runtime_status")["ok"]["platform"], "linux");
}

TEST_F(CrashingServersThroughTheHost, TheMonitorAloneStoresTheHealthyAccountAndTheHostLives) {
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  // No command: the monitor's first cycle starts with the host.
  auto all_done = [&] {
    return healthy_stored() && std::ranges::all_of(ids, [&](std::int64_t id) { return !last_error(id).empty(); });
  };
  const auto deadline = Clock::now() + 60s;
  while (!all_done() && Clock::now() < deadline) (void)host.next(200ms);
  expect_each_account_on_its_own();
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended";
  EXPECT_EQ(host.call("runtime_status")["ok"]["platform"], "linux");
}

}  // namespace
