// A mailbox of 10,000 unread messages of about 5 KB in Dovecot over implicit TLS, with unsubscribe
// monitoring on: our first pass and two no-change passes, beside mbsync pulling a mailbox of the same
// messages into a maildir (its first run, then two no-change runs). Both clients meet the same
// conditions: a mailbox of their own, filled just before their first pass, and the same pause before
// each no-change pass. (Dovecot's work at a SELECT depends on the mailbox's history, so one mailbox
// read by both made the second client's figures depend on what the first left behind.)
// The first no-change pass also pays for what Dovecot left undone: a session that ends within about
// two seconds of moving the new messages into cur/ leaves the next SELECT to scan the folder again
// (about 20 ms for 10,000 files), which our first pass does and mbsync's slower first run does not.
// The second no-change pass is the one every later pass repeats.
// Targets: our first pass faster than mbsync's first run, our settled (second) no-change pass within
// 1.5 times mbsync's; the first no-change ratio is printed beside it.
// Usage: bench_imap_sync [messages] (default 10000). Exits non-zero when a pass fails, does not
// store every message exactly once, or mbsync fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fixtures/dovecot_server.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/test_certificates.hpp"
#include "inbox/sync.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string message(int n) {
  std::string body;
  while (body.size() < 4800) body += "Line " + std::to_string(n) + " of a message that is about five kilobytes long.\r\n";
  return "From: Sender " + std::to_string(n) + " <sender" + std::to_string(n) + "@example.com>\r\n"
         "To: alice@localhost\r\nSubject: Message " + std::to_string(n) + "\r\n"
         "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

double run_mbsync(const std::string& config, bool& failed) {
  const std::string log = config + ".log";
  const auto start = Clock::now();
  const int status = std::system(("mbsync -q -c " + config + " pull >" + log + " 2>&1").c_str());
  const double took = seconds(Clock::now() - start);
  if (status != 0) {
    failed = true;
    std::ifstream in(log);
    std::printf("mbsync exited with status %d: %s\n", status,
                std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  test::TestCertificates ca;
  setenv("QUILLMARSH_IMAP_CA_FILE", ca.ca_file().c_str(), 1);
  test::DovecotServer dovecot(ca.issue("localhost", {"DNS:localhost"}),
                              {{"alice", "alice-secret"}, {"bob", "bob-secret"}});
  if (!dovecot.ok()) {
    std::printf("Dovecot did not start\n%s", dovecot.log().c_str());
    return 1;
  }
  auto fill = [&](const char* user) {
    for (int i = 1; i <= count; ++i) {
      if (!dovecot.deliver(user, message(i), "", false)) {
        std::printf("Dovecot did not take message %d for %s\n", i, user);
        return false;
      }
    }
    if (!dovecot.assign_uids(user)) {
      std::printf("Dovecot did not number the messages of %s\n%s", user, dovecot.log().c_str());
      return false;
    }
    return true;
  };
  constexpr auto kPause = std::chrono::seconds(3);  // before each no-change pass
  if (!fill("alice")) return 1;

  test::TempDir data;
  auto database = Database::initialize(data.path() / "data");
  if (!database) {
    std::printf("%s\n", database.error().c_str());
    return 1;
  }
  auto keyring = std::make_shared<test::MemorySecretBackend>();
  secrets::replace_process_store_for_tests(keyring);
  {
    auto c = database->connect();
    (void)c->execute(
        "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (1, 'Bench', '127.0.0.1', 25, 'none', 'alice', 'alice@localhost', 'me@example.com');"
        "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (1, 'localhost', " +
        std::to_string(dovecot.tls_port()) + ", 'tls', 'alice');"
        "UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  }
  (void)secrets::set_smtp_password(1, "alice-secret");

  bool failed = false;
  auto timed_pass = [&](const char* name, int expected_new) {
    const auto start = Clock::now();
    auto outcome = imap_client::sync_imap_accounts_for_database(*database, std::nullopt);
    const double took = seconds(Clock::now() - start);
    if (!outcome) {
      failed = true;
      std::printf("%s failed: %s\n", name, outcome.error().c_str());
      return took;
    }
    if (outcome->failed_accounts != 0 || outcome->messages_received != static_cast<std::uint64_t>(expected_new)) {
      failed = true;
    }
    std::printf("quillmarsh %-16s %8.3f s  (%llu new, %llu failed, store transaction %.3f s)\n", name, took,
                static_cast<unsigned long long>(outcome->messages_received),
                static_cast<unsigned long long>(outcome->failed_accounts), seconds(outcome->store_time));
    return took;
  };
  std::printf("%d messages of about 5 KB, unread, implicit TLS, unsubscribe monitoring on\n", count);
  const double our_first = timed_pass("first pass", count);
  std::this_thread::sleep_for(kPause);
  const double ours_after_first = timed_pass("no-change pass", 0);
  std::this_thread::sleep_for(kPause);
  const double ours = timed_pass("settled pass", 0);

  test::TempDir mail;
  const std::string config = (mail.path() / "mbsyncrc").string();
  std::filesystem::create_directories(mail.path() / "mail");
  {
    std::ofstream rc(config);
    rc << "IMAPAccount bench\nHost localhost\nPort " << dovecot.tls_port()
       << "\nUser bob\nPass bob-secret\nSSLType IMAPS\nCertificateFile " << ca.ca_file() << "\n\n"
       << "IMAPStore remote\nAccount bench\n\n"
       << "MaildirStore local\nPath " << (mail.path() / "mail").string() << "/\nInbox "
       << (mail.path() / "mail" / "INBOX").string() << "\n\n"
       << "Channel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nSync Pull\nCreate Near\nSyncState *\n";
  }
  if (!fill("bob")) return 1;
  const double their_first = run_mbsync(config, failed);
  std::printf("mbsync     %-16s %8.3f s\n", "first run", their_first);
  std::this_thread::sleep_for(kPause);
  const double theirs_after_first = run_mbsync(config, failed);
  std::printf("mbsync     %-16s %8.3f s\n", "no-change run", theirs_after_first);
  std::this_thread::sleep_for(kPause);
  const double theirs = run_mbsync(config, failed);
  std::printf("mbsync     %-16s %8.3f s\n", "settled run", theirs);
  std::printf("first-pass ratio %.2f (target below 1.00): %s\n", our_first / their_first,
              our_first < their_first ? "met" : "missed");
  std::printf("first no-change ratio %.2f\n", ours_after_first / theirs_after_first);
  std::printf("settled no-change ratio %.2f (target at most 1.50): %s\n", ours / theirs,
              ours <= 1.5 * theirs ? "met" : "missed");
  if (failed) std::printf("failed: a pass above did not complete\n");
  if (failed) return 1;
  return our_first < their_first && ours <= 1.5 * theirs ? 0 : 2;
}
