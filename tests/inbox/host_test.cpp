// The mail monitor and `sync_imap_accounts` in the real command host against Dovecot. The host
// reads passwords from the session keyring that scripts/test starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "inbox_host.hpp"
#include "inbox_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// Tells the contacts event apart from the answers and notifications that arrive on the same
// stream. The key is checked first because indexing a const json object by a missing key is
// undefined; a null line from a timed-out wait also gives false here.
bool is_contacts_event(const nlohmann::json& line) {
  return line.contains("event") && line["event"] == "quillmarsh-contacts-changed";
}

class InboxHost : public ::testing::Test {
 protected:
  // Runs after the members below are built, Dovecot included, but before a test body starts its
  // host.
  void SetUp() override { (void)test::trusted_ca(); }
  test::TempDir home;
  // The host is given the same home directory, so rows written here are what it reads, and its
  // results can be queried from here.
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  std::unique_ptr<test::DovecotServer> dovecot = test::start_dovecot();
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  std::int64_t account_id = 3'000'000 + (getpid() % 100'000) * 10;

  // Returns the first column of the first row as text. The markers for a bad statement, no row and
  // NULL differ, so a failed comparison shows which one happened.
  std::string scalar(const std::string& sql) {
    auto c = database.connect();
    auto s = c->prepare(sql);
    if (!s) return "<bad>";
    auto row = s->step();
    if (!row || !*row) return "<none>";
    return s->is_null_at(0) ? "NULL" : s->get_text_at(0);
  }
  void exec(const std::string& sql) {
    auto c = database.connect();
    auto done = c->execute(sql);
    EXPECT_TRUE(done) << sql;
  }
};

// Mail, account rows and password are all in place before the host starts, since its first cycle
// may read them at once.
TEST_F(InboxHost, TheMonitorStoresMailAndTheCommandAnnouncesNewMail) {
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "First", "one")));
  const std::string id = std::to_string(account_id);
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
       "VALUES (" + id + ", 'Support desk', '127.0.0.1', 25, 'none', 'alice', 'alice@localhost', 'me@example.com')");
  exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (" + id + ", 'localhost', " +
       std::to_string(dovecot->tls_port()) + ", 'tls', 'alice')");
  // Selects the language of the notification texts compared below.
  exec("UPDATE settings SET language = 'zh-CN'");
  ASSERT_TRUE(secrets::set_smtp_password(account_id, "alice-secret"));

  test::Host host(home.path());
  // The monitor's first cycle runs at start, without any command.
  bool event = false;
  // Waits at most about 20 seconds, one line or one silent second per turn.
  for (int i = 0; i < 20 && !event; ++i) event = is_contacts_event(host.next(1s));
  ASSERT_TRUE(event);
  EXPECT_EQ(scalar("SELECT subject FROM incoming_emails"), "First");

  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("b@example.com", "Second", "two")));
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}, {"args", {{"accountId", account_id}}}});
  auto lines = host.until_answer(1);
  ASSERT_FALSE(lines.empty());
  // One message, not two: "First" was already stored by the monitor's cycle.
  EXPECT_EQ(lines.back()["ok"], nlohmann::json::parse(R"({"accountsSynced":1,"messagesReceived":1,"failedAccounts":0})"))
      << lines.back().dump();
  // The lines up to the answer include whatever the host sent while the pass ran, so a repeated
  // notice would be counted too.
  int notices = 0;
  for (const auto& line : lines) {
    if (!line.contains("notification")) continue;
    ++notices;
    EXPECT_EQ(line["notification"]["title"], "Quillmarsh · 新邮件");
    EXPECT_EQ(line["notification"]["body"], "Support desk 收到一封新邮件。打开收件箱阅读。");
  }
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(std::ranges::any_of(lines, is_contacts_event));

  // With nothing delivered since, a pass over all accounts must neither count nor announce
  // "Second" again.
  host.send({{"id", 2}, {"cmd", "sync_imap_accounts"}, {"args", nlohmann::json::object()}});
  lines = host.until_answer(2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ok"]["messagesReceived"], 0);
  EXPECT_FALSE(std::ranges::any_of(lines, [](const nlohmann::json& l) { return l.contains("notification"); }));
  (void)secrets::delete_smtp_password(account_id);
}

TEST_F(InboxHost, WithNothingConfiguredTheMonitorRunsNoPass) {
  test::Host host(home.path());
  // Any line restarts the wait at 500 ms; the loop ends at the first silence.
  for (auto line = host.next(2500ms); !line.is_null(); line = host.next(500ms)) {
    EXPECT_FALSE(is_contacts_event(line)) << line.dump();
  }
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}});
  auto lines = host.until_answer(1);
  ASSERT_FALSE(lines.empty());
  // Having no accounts is a success with zero counts, not an error.
  EXPECT_EQ(lines.back()["ok"], nlohmann::json::parse(R"({"accountsSynced":0,"messagesReceived":0,"failedAccounts":0})"));
}

}  // namespace
