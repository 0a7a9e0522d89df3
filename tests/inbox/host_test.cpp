// The mail monitor and `sync_imap_accounts` in the real command host against Dovecot. The host
// reads passwords from the session keyring that scripts/test starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "inbox_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/command_host_spawn.hpp"

extern char** environ;

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// The command host on its own data folder, spoken to line by line.
class Host {
 public:
  explicit Host(const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_ = test::spawn_command_host(data_home, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Host() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    EXPECT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line within `wait`, parsed; null when none came.
  nlohmann::json next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the answer to command `id`.
  std::vector<nlohmann::json> until_answer(int id, std::chrono::milliseconds wait = 20s) {
    std::vector<nlohmann::json> lines;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(1s);
      if (line.is_null()) continue;
      lines.push_back(line);
      if (line.contains("id") && line["id"] == id) break;
    }
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

bool is_contacts_event(const nlohmann::json& line) {
  return line.contains("event") && line["event"] == "quillmarsh-contacts-changed";
}

class InboxHost : public ::testing::Test {
 protected:
  void SetUp() override { (void)test::trusted_ca(); }
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  std::unique_ptr<test::DovecotServer> dovecot = test::start_dovecot();
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  std::int64_t account_id = 3'000'000 + (getpid() % 100'000) * 10;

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

TEST_F(InboxHost, TheMonitorStoresMailAndTheCommandAnnouncesNewMail) {
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "First", "one")));
  const std::string id = std::to_string(account_id);
  exec("INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
       "VALUES (" + id + ", 'Support desk', '127.0.0.1', 25, 'none', 'alice', 'alice@localhost', 'me@example.com')");
  exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (" + id + ", 'localhost', " +
       std::to_string(dovecot->tls_port()) + ", 'tls', 'alice')");
  exec("UPDATE settings SET language = 'zh-CN'");
  ASSERT_TRUE(secrets::set_smtp_password(account_id, "alice-secret"));

  Host host(home.path());
  // The monitor's first cycle runs at start, without any command.
  bool event = false;
  for (int i = 0; i < 20 && !event; ++i) event = is_contacts_event(host.next(1s));
  ASSERT_TRUE(event);
  EXPECT_EQ(scalar("SELECT subject FROM incoming_emails"), "First");

  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("b@example.com", "Second", "two")));
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}, {"args", {{"accountId", account_id}}}});
  auto lines = host.until_answer(1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ok"], nlohmann::json::parse(R"({"accountsSynced":1,"messagesReceived":1,"failedAccounts":0})"))
      << lines.back().dump();
  int notices = 0;
  for (const auto& line : lines) {
    if (!line.contains("notification")) continue;
    ++notices;
    EXPECT_EQ(line["notification"]["title"], "Quillmarsh · 新邮件");
    EXPECT_EQ(line["notification"]["body"], "Support desk 收到一封新邮件。打开收件箱阅读。");
  }
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(std::ranges::any_of(lines, is_contacts_event));

  host.send({{"id", 2}, {"cmd", "sync_imap_accounts"}, {"args", nlohmann::json::object()}});
  lines = host.until_answer(2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ok"]["messagesReceived"], 0);
  EXPECT_FALSE(std::ranges::any_of(lines, [](const nlohmann::json& l) { return l.contains("notification"); }));
  (void)secrets::delete_smtp_password(account_id);
}

TEST_F(InboxHost, WithNothingConfiguredTheMonitorRunsNoPass) {
  Host host(home.path());
  for (auto line = host.next(2500ms); !line.is_null(); line = host.next(500ms)) {
    EXPECT_FALSE(is_contacts_event(line)) << line.dump();
  }
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}});
  auto lines = host.until_answer(1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ok"], nlohmann::json::parse(R"({"accountsSynced":0,"messagesReceived":0,"failedAccounts":0})"));
}

}  // namespace
