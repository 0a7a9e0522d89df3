// The IMAP session and the synchronisation pass against a server of our own that misbehaves on
// purpose: cut answers, ends of stream inside literals, trickles, floods, huge literals and lines
// that never end. Each must cost the one session or account an error in time and in bounded memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "campaign_sending/campaign_fixture.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_imap_server.hpp"
#include "inbox/imap_session_process.hpp"
#include "inbox/sync.hpp"
#include "inbox_host.hpp"
#include "inbox_support.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"
#include "test_support/printable.hpp"
#include "test_support/process_usage.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sql_probe.hpp"
#include "test_support/temp_dir.hpp"
#include "test_paths.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ImapScript;
using test::ImapStep;
using Then = test::ImapStep::Then;
using Clock = std::chrono::steady_clock;

namespace {

imap_client::ConnectSeams short_waits() {
  imap_client::ConnectSeams seams;
  seams.connect_timeout = 2s;
  seams.io_timeout = 500ms;  // a response may take 2 seconds
  return seams;
}

ImapScript at(const std::string& verb, ImapStep step) {
  ImapScript script;
  script.steps[verb] = std::move(step);
  return script;
}

struct HostileCase {
  const char* name;
  ImapScript script;
  std::string error;  // a piece of the error expected
  std::chrono::milliseconds within;
};

std::vector<HostileCase> hostile_cases() {
  const std::string literal_start = "* 1 FETCH (UID 1 FLAGS () BODY[] ";
  return {
      {"greeting with a cut PERMANENTFLAGS list, then the end",
       at("GREETING", {"* OK [PERMANENTFLAGS (", Then::close}), "Unable to read the IMAP server greeting: ", 3s},
      {"greeting with a cut BADCHARSET list, then the end",
       at("GREETING", {"* OK [BADCHARSET (", Then::close}), "Unable to read the IMAP server greeting: ", 3s},
      {"SELECT answer with a cut list, then a TLS close",
       at("SELECT", {"* OK [PERMANENTFLAGS (", Then::close}), "Unable to open mailbox INBOX: ", 3s},
      {"end of stream inside a literal",
       at("FETCH", {literal_start + "{500}\r\nFrom: a@example.com\r\n", Then::close}), "the connection was closed", 3s},
      {"a literal of 4 GiB sent at full speed",
       at("FETCH", {literal_start + "{4294967295}\r\n", Then::flood, "x"}), "announced 4294967295 bytes", 3s},
      {"a literal dripped a byte at a time",
       at("FETCH", {literal_start + "{10000000}\r\n", Then::drip, "x", 50ms}), "did not finish its answer within 2 seconds",
       5s},
      {"a greeting without CRLF for megabytes", at("GREETING", {"* OK ", Then::flood, "x"}), "a line longer than 2 MiB", 5s},
      {"a SELECT answer without CRLF for megabytes", at("SELECT", {"* OK ", Then::flood, "y"}), "a line longer than 2 MiB",
       5s},
      {"a flood of EXISTS", at("SELECT", {"", Then::flood, "* 1 EXISTS\r\n"}), "more than 10000 untagged responses", 5s},
      {"a flood of FETCH flags", at("FETCH", {"", Then::flood, "* 1 FETCH (FLAGS ())\r\n"}),
       "more than 10001 untagged responses", 5s},
      {"a greeting that never comes", at("GREETING", {"", Then::stall}), "the server sent nothing for 1 second", 3s},
      {"a server that stops in the middle of a FETCH",
       at("FETCH", {literal_start + "{500}\r\nFrom: a@example.com\r\n", Then::stall}), "the server sent nothing for 1 second",
       3s},
  };
}

// Logs in, selects, searches and fetches the one message: the first failure's text.
std::string session_error(std::uint16_t port) {
  auto session = imap_client::connect(test::settings_for(port, "tls"), "pw", short_waits());
  if (!session) return session.error();
  auto validity = session->select("INBOX");
  if (!validity) return "Unable to open mailbox INBOX: " + validity.error();
  auto uids = session->uid_search(false);
  if (!uids) return uids.error();
  auto fetched = session->uid_fetch({1}, imap_client::FetchItems::bodies);
  if (!fetched) return fetched.error();
  return {};
}

TEST(HostileServer, EachMisbehaviourEndsTheSessionWithAnErrorInTimeAndBoundedMemory) {
  (void)test::localhost_certificate();
  {
    test::ScriptedImapServer healthy(test::localhost_certificate());
    EXPECT_EQ(session_error(healthy.port()), "");  // the script's own mailbox reads fine
  }
  for (auto& c : hostile_cases()) {
    test::ScriptedImapServer server(test::localhost_certificate(), c.script);
    const long idle = test::status_mib("VmRSS");
    test::reset_peak_memory();
    const auto started = Clock::now();
    const std::string error = session_error(server.port());
    const auto took = Clock::now() - started;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_LT(took, c.within) << c.name;
    EXPECT_LT(test::status_mib("VmHWM") - idle, 100) << c.name;
  }
}

std::string corpus(const std::string& name) {
  std::ifstream in(std::string(QUILLMARSH_SOURCE_DIR) + "/fuzz/corpus/imap_response/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplayedSession, ReadsAHealthyConversationAndEndsTheCutOnesWithAnError) {
  auto session = imap_client::replayed_session(corpus("healthy"));
  ASSERT_TRUE(session) << session.error();
  auto validity = session->select("INBOX");
  ASSERT_TRUE(validity) << validity.error();
  EXPECT_EQ(*validity, std::optional<std::uint32_t>(7));
  auto all = session->uid_search(false);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(session->uid_search(true));
  auto fetched = session->uid_fetch({1, 2, 3}, imap_client::FetchItems::bodies);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_FALSE(fetched->empty());
  EXPECT_TRUE((*fetched)[0].seen);
  EXPECT_EQ((*fetched)[0].body, std::optional<std::string>("From: a@example.com\r\nSubject: x\r\n\r\nbody\r\n"));

  for (const char* name : {"greeting_cut_permanentflags", "greeting_cut_badcharset"}) {
    auto cut = imap_client::replayed_session(corpus(name));
    ASSERT_FALSE(cut) << name;
    EXPECT_EQ(cut.error(), "Unable to read the IMAP server greeting: the connection was closed") << name;
  }
  // Well-formed, but in a greeting libetpan cannot read either list.
  for (const char* name : {"greeting_whole_permanentflags", "greeting_whole_badcharset"}) {
    auto whole = imap_client::replayed_session(corpus(name));
    ASSERT_FALSE(whole) << name;
    EXPECT_EQ(whole.error(),
              "Unable to read the IMAP server greeting: the server's greeting carries a PERMANENTFLAGS or BADCHARSET "
              "list, which is not accepted in a greeting")
        << name;
  }
  ASSERT_TRUE(imap_client::replayed_session("* OK [BADCHARSET] ready\r\n1 OK logged in\r\n"));
  for (const char* name : {"select_cut_permanentflags", "select_cut_badcharset"}) {
    auto cut = imap_client::replayed_session(corpus(name));
    ASSERT_TRUE(cut) << name << ": " << cut.error();
    auto selected = cut->select("INBOX");
    ASSERT_FALSE(selected) << name;
    EXPECT_EQ(selected.error(), "the connection was closed") << name;
  }
  // A BADCHARSET list, then another BADCHARSET code in the same answer: libetpan crashes on the second,
  // so the session ends with an error (here while the greeting is read, as the replay hands over
  // everything at once). One list in each of two answers is fine.
  const auto select_error = [](const std::string& stream) -> std::string {
    auto session = imap_client::replayed_session(stream);
    if (!session) return session.error();
    auto selected = session->select("INBOX");
    return selected ? std::string() : selected.error();
  };
  for (const char* second : {"* OK [BADCHARSET] y\r\n", "2 NO [BADCHARSET (b)] y\r\n"}) {
    EXPECT_TRUE(select_error(std::string("* OK ready\r\n1 OK in\r\n* OK [BADCHARSET (a)] x\r\n") + second +
                             "2 OK done\r\n")
                    .ends_with("the server sent a response code that could not be read"))
        << second;
  }
  auto apart = imap_client::replayed_session(
      "* OK ready\r\n1 OK in\r\n* OK [BADCHARSET (a)] x\r\n* 1 EXISTS\r\n2 OK done\r\n"
      "* SEARCH 1\r\n3 OK [BADCHARSET (b)] done\r\n");
  ASSERT_TRUE(apart) << apart.error();
  ASSERT_TRUE(apart->select("INBOX"));
  EXPECT_TRUE(apart->uid_search(false));
  auto literal = imap_client::replayed_session(corpus("literal_cut"));
  ASSERT_TRUE(literal && literal->select("INBOX") && literal->uid_search(false) && literal->uid_search(true));
  auto cut_fetch = literal->uid_fetch({1}, imap_client::FetchItems::bodies);
  ASSERT_FALSE(cut_fetch);
  EXPECT_EQ(cut_fetch.error(), "the connection was closed");
}

// The whole conversation of the fuzz target, each step going on only while the one before
// succeeded: the first failure, named by its step, or "" when every step succeeded.
std::string replayed_error(const std::string& stream) {
  auto session = imap_client::replayed_session(stream);
  if (!session) return session.error();
  if (auto selected = session->select("INBOX"); !selected) return "select: " + selected.error();
  if (auto all = session->uid_search(false); !all) return "search: " + all.error();
  if (auto unseen = session->uid_search(true); !unseen) return "search: " + unseen.error();
  if (auto fetched = session->uid_fetch({1}, imap_client::FetchItems::bodies); !fetched) return "fetch: " + fetched.error();
  return {};
}

TEST(ReplayedSession, EndsWithAnErrorWhereLibetpanWouldReadWhatItCannotHold) {
  // The replay hands over every answer at once, so the guard speaks while the greeting is read; the
  // step is the host test's to see.
  const std::string unreadable = "the server sent a response code that could not be read";
  const std::string beyond = ", which is not a number from 1 to 4294967295";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"login_alert_without_text", unreadable},
      {"login_parse_without_text", unreadable},
      {"select_alert_without_text", unreadable},
      {"select_tagged_parse_without_text", unreadable},
      {"select_tab_permanentflags", unreadable},
      {"select_tab_badcharset", unreadable},
      {"select_cr_in_permanentflags", unreadable},
      {"fetch_bodystructure_nested_deep", "the server sent lists nested more than 100 deep"},
      {"fetch_uid_beyond_32_bits", "the server sent UID 99999999999999999999" + beyond},
      {"select_uidvalidity_beyond_32_bits", "the server sent UIDVALIDITY 4294967296" + beyond},
      {"search_uid_beyond_32_bits", "the server sent UID 4294967297" + beyond},
  };
  for (const auto& [name, cause] : cases) {
    const std::string error = replayed_error(corpus(name));
    EXPECT_TRUE(error.ends_with(": " + cause)) << name << ": " << error;
  }

  // What a real server sends of the same kinds still reads.
  const std::string greeting = "* OK ready\r\n1 OK in\r\n";
  const std::string selected = "* OK [UIDVALIDITY 4294967295] x\r\n2 OK done\r\n";
  const std::string searched = "* SEARCH 1 4294967295\r\n3 OK done\r\n* SEARCH\r\n4 OK done\r\n";
  const std::vector<std::pair<const char*, std::string>> readable = {
      {"an ALERT with its text", "* OK [ALERT] Mailbox almost full\r\n1 OK [ALERT] Soon\r\n" + selected + searched +
                                     "5 OK done\r\n"},
      {"a PERMANENTFLAGS list and parentheses quoted",
       greeting + "* OK [PERMANENTFLAGS (\\Seen \\*)] x\r\n" + selected + searched +
           "* 1 FETCH (UID 1 FLAGS () BODY[] \"((((\")\r\n5 OK done\r\n"},
      {"the highest UID after a literal",
       greeting + selected + searched + "* 1 FETCH (BODY[] {5}\r\nab)cd UID 4294967295 FLAGS ())\r\n5 OK done\r\n"},
      {"a UID-like word outside a FETCH", greeting + "* OK UID 0 is fine here\r\n" + selected + searched +
                                              "5 OK done\r\n"},
  };
  for (const auto& [name, stream] : readable) EXPECT_EQ(replayed_error(stream), "") << name;
}

// The guard holds the line end announcing a literal (and all after it) from libetpan until the
// literal's bytes have all arrived; after each piece: how many fed bytes are still held.
TEST(ImapResponseGuard, HoldsTheLineEndOfALiteralUntilItsBytesHaveArrived) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> pieces;
  };
  const std::vector<Case> cases = {
      {"a literal split across reads",
       {{"* 1 FETCH (BODY[] {5}\r", 0}, {"\nab", 3}, {"cd", 5}, {"e)\r\n", 0}}},
      {"a literal8", {{"* 1 FETCH (BINARY[] ~{3}\r\n", 1}, {"x\0z)\r\n"s, 0}}},
      {"a non-synchronizing literal", {{"* 1 FETCH (BODY[] {3+}\r\n", 1}, {"xyz)\r\n", 0}}},
      {"two literals in one response",
       {{"* 1 FETCH (BODY[1] {2}\r\nab BODY[2] {3}\r\nx", 2}, {"yz)\r\n* 2 FETCH (BODY[] {1}\r\n", 1}, {"q)\r\n", 0}}},
      {"an empty literal", {{"* 1 FETCH (BODY[] {0}\r\n)\r\n", 0}}},
      {"a size that announces no literal", {{"* OK {5} in a text\r\n", 0}, {"* OK {5}", 0}, {" more\r\n", 0}}},
  };
  for (const auto& c : cases) {
    imap_client::ResponseGuard guard;
    guard.command_sent(2);
    std::uint64_t fed = 0;
    for (const auto& [piece, held] : c.pieces) {
      ASSERT_TRUE(guard.feed(piece)) << c.name;
      fed += piece.size();
      EXPECT_EQ(fed - guard.releasable(), held) << c.name << " after " << test::printable(piece);
    }
  }
}

TEST(ReplayedSession, ReadsLiteralsThatSpanManyReadsAndSeveralInOneResponse) {
  const std::string big = "From: a@example.com\r\nSubject: big\r\n\r\n" + std::string(100000, 'b') + "\r\n";
  const std::string header = "From: c@example.com\r\n\r\n";
  const std::string small = header + "small\r\n";
  auto literal = [](const std::string& text) { return "{" + std::to_string(text.size()) + "}\r\n" + text; };
  const std::string replies = "* OK ready\r\n1 OK logged in\r\n* OK [UIDVALIDITY 7] ok\r\n2 OK done\r\n"
                              "* 1 FETCH (UID 1 FLAGS () BODY[] " + literal(big) + ")\r\n"
                              "* 2 FETCH (UID 2 BODY[HEADER] " + literal(header) + " FLAGS (\\Flagged) BODY[] " +
                              literal(small) + ")\r\n3 OK done\r\n";
  auto session = imap_client::replayed_session(replies);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->select("INBOX"));
  auto fetched = session->uid_fetch({1, 2}, imap_client::FetchItems::bodies);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].body, std::optional<std::string>(big));
  EXPECT_EQ((*fetched)[1].uid, 2u);
  EXPECT_TRUE((*fetched)[1].flagged);
  EXPECT_EQ((*fetched)[1].body, std::optional<std::string>(small));
}

TEST(HostileServer, ALiteralWithinTheLimitIsNotReservedBeforeItsBytesArrive) {
  // 50 MB announced, a byte every 20 ms until the answer's deadline.
  test::ScriptedImapServer server(test::localhost_certificate(),
                                  at("FETCH", {"* 1 FETCH (UID 1 FLAGS () BODY[] {50000000}\r\n", Then::drip, "x", 20ms}));
  auto session = imap_client::connect(test::settings_for(server.port(), "tls"), "pw", short_waits());
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->select("INBOX"));
  // Sampled beside the FETCH: the most reserved while it runs, over what was reserved before.
  std::atomic<bool> done = false;
  std::promise<long> before;
  auto sampler = std::async(std::launch::async, [&] {
    long most = test::status_mib("VmSize");
    before.set_value(most);
    while (!done) {
      most = std::max(most, test::status_mib("VmSize"));
      std::this_thread::sleep_for(5ms);
    }
    return most;
  });
  const long idle = before.get_future().get();
  const auto started = Clock::now();
  auto fetched = session->uid_fetch({1}, imap_client::FetchItems::bodies);
  const auto took = Clock::now() - started;
  done = true;
  const long most = sampler.get();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "the server did not finish its answer within 2 seconds");
  EXPECT_LT(took, 3s);
  EXPECT_GT(server.bytes_pushed(), 20u);
  EXPECT_LT(most - idle, 16) << "MiB reserved while 50 MB were announced";
}

class HostileSync : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::localhost_certificate();
    secrets::replace_process_store_for_tests(keyring);
  }

  std::int64_t account(const std::string& user, std::uint16_t port) {
    const std::int64_t id = store.exec(
        "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, '127.0.0.1', 25, 'none', ?1, ?1 || '@localhost', 'me@example.com')",
        {user});
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, enabled) VALUES (" +
                   std::to_string(id) + ", 'localhost', " + std::to_string(port) + ", 'tls', ?1, 1)",
               {user});
    EXPECT_TRUE(secrets::set_smtp_password(id, "pw"));
    return id;
  }

  std::string last_error_of(std::int64_t id) {
    return store.scalar("SELECT coalesce(last_error, 'none') FROM imap_accounts WHERE smtp_account_id = " +
                        std::to_string(id));
  }
  std::string stored_of(std::int64_t id) {
    return store.scalar("SELECT count(*) FROM incoming_emails WHERE smtp_account_id = " + std::to_string(id));
  }

  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::CampaignStore store;
};

TEST_F(HostileSync, AStallingAccountFailsInTimeWhileAHealthyOneIsStoredMeanwhile) {
  // Each byte comes just inside the idle time-out, so only the response's deadline ends it.
  test::ScriptedImapServer trickling(
      test::localhost_certificate(),
      at("FETCH", {"* 1 FETCH (UID 1 FLAGS () BODY[] {10000000}\r\n", Then::drip, "x", 300ms}));
  test::ScriptedImapServer healthy(test::localhost_certificate());
  const auto stalled = account("stalled", trickling.port());
  const auto fine = account("fine", healthy.port());

  imap_client::SyncSeams seams;
  seams.connect = short_waits();
  const auto started = Clock::now();
  auto pass = std::async(std::launch::async, [&] {
    return imap_client::sync_imap_accounts_for_database(store.database(), std::nullopt, seams);
  });
  // The healthy account is stored while the other one still trickles.
  bool stored_meanwhile = false;
  while (pass.wait_for(20ms) != std::future_status::ready) {
    if (!stored_meanwhile && store.scalar("SELECT count(*) FROM incoming_emails WHERE smtp_account_id = " +
                                          std::to_string(fine)) == "1") {
      stored_meanwhile = true;
    }
  }
  auto outcome = pass.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(stored_meanwhile);
  // The 2-second answer deadline, not the drip's hours; loose for a loaded machine.
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(outcome->accounts_synced, 1u);
  EXPECT_EQ(outcome->failed_accounts, 1u);
  EXPECT_EQ(store.scalar("SELECT last_error FROM imap_accounts WHERE smtp_account_id = " + std::to_string(stalled)),
            "Unable to download incoming messages: the server did not finish its answer within 2 seconds");
  EXPECT_EQ(store.scalar("SELECT last_error IS NULL FROM imap_accounts WHERE smtp_account_id = " + std::to_string(fine)),
            "1");
}

// Each account's session runs in a process of its own: however that process fails, only its
// account has the error.
TEST_F(HostileSync, EachWayTheProcessFailsCostsOnlyItsAccountAClearError) {
  test::ScriptedImapServer healthy(test::localhost_certificate());
  // Within the literal limit, but more than the process may hold beside what it has already: the
  // memory runs out in our reading, in libetpan's or in the copy sent on, by the size.
  std::vector<std::unique_ptr<test::ScriptedImapServer>> large;
  for (std::uint64_t mib : {16, 24, 32, 48, 60}) {
    const std::uint64_t literal = mib << 20;
    large.push_back(std::make_unique<test::ScriptedImapServer>(
        test::localhost_certificate(),
        at("FETCH", {"* 1 FETCH (UID 1 FLAGS () BODY[] {" + std::to_string(literal) + "}\r\n", Then::flood, "x",
                     100ms, literal})));
  }
  struct Case {
    std::string user;
    std::uint16_t port;
    std::string error;
  };
  const std::string unsafe(imap_client::kUnsafeAnswer);
  std::vector<Case> cases = {
      {"segfault", healthy.port(), "Unable to connect to the IMAP server: " + unsafe},
      {"unknown-frame", healthy.port(), "Unable to open mailbox INBOX: " + unsafe},
      {"oversized-frame", healthy.port(), "Unable to open mailbox INBOX: " + unsafe},
      {"cut-frame", healthy.port(), "Unable to connect to the IMAP server: " + unsafe},
      {"spin", healthy.port(), "Unable to connect to the IMAP server: " + std::string(imap_client::kTooMuchProcessing)},
      {"silent", healthy.port(), "Unable to connect to the IMAP server: " + std::string(imap_client::kPassTimeLimit)},
  };
  // A message the process cannot hold is no failure of its account: it is named and left on the server.
  const std::string too_much =
      "UID 1 (1 MiB) was not downloaded: " + std::string(imap_client::kTooMuchMemory) + ".";
  const std::size_t failing = cases.size();
  for (std::size_t i = 0; i < large.size(); ++i) cases.push_back({"large " + std::to_string(i), large[i]->port(), too_much});
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(account(c.user, c.port));
  const auto fine = account("fine", healthy.port());

  imap_client::SyncSeams seams;
  seams.connect.connect_timeout = 5s;
  seams.connect.io_timeout = 5s;
  // Generous for the healthy account on a loaded machine; the silent process is ended past it.
  seams.connect.deadline = Clock::now() + 20s;
  seams.connect.process.cpu_seconds = 1;
  seams.connect.process.address_space = 64ull << 20;
  seams.connect.session_program = QUILLMARSH_BINARY_DIR "/faulty-imap-session";
  auto outcome = imap_client::sync_imap_accounts_for_database(store.database(), std::nullopt, seams);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->accounts_synced, 1u + large.size());
  EXPECT_EQ(outcome->failed_accounts, failing);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(last_error_of(ids[i]), cases[i].error) << cases[i].user;
  EXPECT_EQ(last_error_of(fine), "none");
  EXPECT_EQ(stored_of(fine), "1");
}

// No message holds the account: one larger than the literal limit and one larger than a batch may
// bring are named and left on the server, and messages that together need more than the process's
// memory come in batches that fit, all stored in the one pass.
TEST_F(HostileSync, MessagesTooLargeToFetchAreNamedAndEveryOtherIsStored) {
  ImapScript script;
  script.mailbox[1] = test::plain_message("Big One <big@example.com>", "Huge", "never sent");
  script.claimed_sizes[1] = 100ull << 20;  // above the 64 MiB literal limit
  script.mailbox[2] = test::plain_message("wide@example.com", "Wide", "never sent");
  script.claimed_sizes[2] = 40ull << 20;  // above what one batch may bring here (32 MiB)
  constexpr std::uint32_t kLarge = 14;
  const std::string line = std::string(998, 'x') + "\r\n";
  for (std::uint32_t uid = 3; uid < 3 + kLarge; ++uid) {
    std::string body;
    while (body.size() < (20u << 20)) body += line;  // fourteen of them: more than the process's 256 MiB
    script.mailbox[uid] = test::plain_message("s" + std::to_string(uid) + "@example.com", "Part " + std::to_string(uid), body);
  }
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  const auto id = account("sizes", server.port());

  imap_client::SyncSeams seams;
  seams.connect = short_waits();
  seams.connect.io_timeout = 30s;  // twenty-megabyte answers on a loaded machine
  seams.connect.process.address_space = 256ull << 20;
  auto outcome = imap_client::sync_imap_accounts_for_database(store.database(), id, seams);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->accounts_synced, 1u) << last_error_of(id);
  EXPECT_EQ(store.scalar("SELECT group_concat(uid, ',') FROM (SELECT uid FROM incoming_emails WHERE smtp_account_id = " +
                         std::to_string(id) + " ORDER BY uid)"),
            "3,4,5,6,7,8,9,10,11,12,13,14,15,16");
  EXPECT_EQ(last_error_of(id),
            "UID 1 from Big One <big@example.com> \"Huge\" (100 MiB) was not downloaded: it is larger than the 32 MiB "
            "one message may take. UID 2 from wide@example.com \"Wide\" (40 MiB) was not downloaded: it is larger "
            "than the 32 MiB one message may take.");
}

// Each batch is stored as it comes: a pass that fails in its third batch keeps the first two, and
// the next pass fetches and stores only the rest. The failed pass announced none of its new mail; the
// next announces it with the rest, once, and only what is still unread.
TEST_F(HostileSync, APassThatFailsMidwayKeepsItsStoredBatchesAndTheNextStoresOnlyTheRest) {
  ImapScript failing, healthy;
  for (std::uint32_t uid = 1; uid <= 6; ++uid) {
    const auto message = test::plain_message("s" + std::to_string(uid) + "@example.com", "Batch " + std::to_string(uid), "x");
    failing.mailbox[uid] = healthy.mailbox[uid] = message;
  }
  // The connection breaks in the third batch (a message too large for the process is no failure:
  // it is named and skipped).
  failing.close_at = {5};
  test::ScriptedImapServer first(test::localhost_certificate(), failing);
  test::ScriptedImapServer second(test::localhost_certificate(), healthy);
  const auto id = account("batches", first.port());
  // The cursor stands below every message, as a pass before they came left it.
  store.exec("UPDATE imap_accounts SET notification_mailbox = 'INBOX', notification_uid_validity = 7, "
             "notification_last_uid = 0 WHERE smtp_account_id = " + std::to_string(id));

  imap_client::SyncSeams seams;
  seams.connect = short_waits();
  seams.connect.io_timeout = 30s;
  seams.connect.process.address_space = 128ull << 20;
  seams.body_batch = 2;
  auto failed = imap_client::sync_imap_accounts_for_database(store.database(), id, seams);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->failed_accounts, 1u);
  EXPECT_EQ(last_error_of(id), "Unable to download incoming messages: the connection was closed");
  const std::string rows = "SELECT group_concat(uid || '=' || id, ',') FROM (SELECT uid, id FROM incoming_emails "
                           "WHERE smtp_account_id = " + std::to_string(id) + " ORDER BY uid)";
  const std::string kept = store.scalar(rows);
  EXPECT_EQ(stored_of(id), "4") << kept;
  EXPECT_TRUE(failed->notification_counts.empty());
  store.exec("UPDATE incoming_emails SET is_read = 1, read_override = 1 WHERE uid = 1");  // read meanwhile

  store.exec("UPDATE imap_accounts SET port = " + std::to_string(second.port()));
  auto resumed = imap_client::sync_imap_accounts_for_database(store.database(), id, seams);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->accounts_synced, 1u) << last_error_of(id);
  EXPECT_EQ(resumed->messages_received, 2u);
  EXPECT_EQ(stored_of(id), "6");
  EXPECT_TRUE(store.scalar(rows).starts_with(kept + ",")) << "the stored rows were written again";
  EXPECT_EQ(resumed->notification_counts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{id, 5}}));
  auto again = imap_client::sync_imap_accounts_for_database(store.database(), id, seams);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->notification_counts.empty());
}

// A message skipped as too large stays on the server on every routine pass. A pass the user asks for
// tries each once more, alone: one whose size the server overstated is stored, and after one the
// process cannot take, the rest stay named.
TEST_F(HostileSync, SkippedMessagesAreTriedAgainOnlyInAPassTheUserAsksFor) {
  ImapScript script;
  script.mailbox[1] = test::plain_message("small@example.com", "Overstated", "small after all");
  script.mailbox[2] = test::plain_message("big@example.com", "Really big", std::string(2u << 20, 'x'));
  script.mailbox[3] = test::plain_message("late@example.com", "After it", "never tried");
  for (std::uint32_t uid : {1u, 2u, 3u}) script.claimed_sizes[uid] = 100ull << 20;
  script.mailbox[4] = test::plain_message("fine@example.com", "Fine", "fits");
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  const auto id = account("retry", server.port());

  imap_client::SyncSeams seams;
  seams.connect = short_waits();
  seams.connect.limits.largest_literal = 1u << 20;  // the second message's 2 MiB do not fit
  const auto uids = [&] {
    return store.scalar("SELECT group_concat(uid, ',') FROM (SELECT uid FROM incoming_emails WHERE smtp_account_id = " +
                        std::to_string(id) + " ORDER BY uid)");
  };
  const auto named = [](const std::string& what) {
    return "UID " + what + " (100 MiB) was not downloaded: it is larger than the 1 MiB one message may take.";
  };
  const std::string second = named("2 from big@example.com \"Really big\""),
                    third = named("3 from late@example.com \"After it\"");
  for (int routine = 0; routine < 2; ++routine) {
    auto outcome = imap_client::sync_imap_accounts_for_database(store.database(), id, seams);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->accounts_synced, 1u);
    EXPECT_EQ(uids(), "4");
    EXPECT_EQ(last_error_of(id), named("1 from small@example.com \"Overstated\"") + " " + second + " " + third);
  }
  auto asked = imap_client::sync_imap_accounts_for_database(store.database(), id, seams, true);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->accounts_synced, 1u) << last_error_of(id);
  EXPECT_EQ(uids(), "1,4");
  EXPECT_EQ(store.scalar("SELECT text_body FROM incoming_emails WHERE uid = 1"), "small after all\r\n");
  EXPECT_EQ(last_error_of(id), second + " " + third);
}

TEST_F(HostileSync, AMissingProgramIsTheAccountsError) {
  test::ScriptedImapServer healthy(test::localhost_certificate());
  const auto id = account("fine", healthy.port());
  imap_client::SyncSeams seams;
  seams.connect.session_program = QUILLMARSH_BINARY_DIR "/no-such-program";
  auto outcome = imap_client::sync_imap_accounts_for_database(store.database(), std::nullopt, seams);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->failed_accounts, 1u);
  EXPECT_EQ(last_error_of(id), "Unable to connect to the IMAP server: the IMAP session could not be started (" +
                                std::string(QUILLMARSH_BINARY_DIR) + "/no-such-program: No such file or directory)");
}

TEST(HostileServer, TheSessionsDeadlineEndsWhateverIsRunning) {
  // Every byte in time and the answer within its own budget, but the whole session may take no longer.
  test::ScriptedImapServer slow(test::localhost_certificate(), at("SELECT", {"* 1 EXISTS\r\n", Then::drip, " ", 100ms}));
  auto seams = short_waits();
  // The answer's own budget (four times this) is far off, and the session's deadline leaves room for
  // a slow TLS connect on a loaded machine.
  seams.io_timeout = 5s;
  seams.deadline = Clock::now() + 8s;
  auto session = imap_client::connect(test::settings_for(slow.port(), "tls"), "pw", seams);
  ASSERT_TRUE(session) << session.error();
  auto validity = session->select("INBOX");
  ASSERT_FALSE(validity);
  EXPECT_EQ(validity.error(), "the account's synchronization did not finish within its time limit");
  EXPECT_LT(Clock::now() - seams.deadline, 1s);
}

// A receive account of the command host's data, its password in the keyring the host reads; false
// when the keyring refused it.
bool add_host_account(const Database& database, std::int64_t account_id, std::uint16_t port,
                      const std::string& user = "u", const std::string& password = "pw") {
  const std::string id = std::to_string(account_id);
  test::exec_sql(database,
                 "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                 "verification_recipient) VALUES (" + id + ", 'account " + id + "', '127.0.0.1', 25, 'none', 'u', "
                 "'u@localhost', 'me@example.com')");
  test::exec_sql(database, "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (" + id +
                               ", 'localhost', " + std::to_string(port) + ", 'tls', '" + user + "')");
  return secrets::set_smtp_password(account_id, password).has_value();
}

// `sync_imap_accounts` of the host for one account; again while the monitor is reading it just now.
nlohmann::json sync_through(test::Host& host, std::int64_t id, nlohmann::json args = nlohmann::json::object()) {
  args["accountId"] = id;
  nlohmann::json answer;
  for (int tries = 0; tries < 50; ++tries) {
    answer = host.call("sync_imap_accounts", args, 20s);
    if (answer.value("error", "") != "This IMAP account is already being synchronized.") break;
    std::this_thread::sleep_for(100ms);
  }
  return answer;
}

// The replies that crashed or spun the whole program, served to receive accounts of the real command
// host: each costs its account a clear error, in time and without spinning; the monitor meets them
// too, and the host stays up, its memory bounded.
TEST(HostileServerThroughTheHost, EachReplyThatOnceCrashedTheProgramCostsOneAccountAnError) {
  struct Case {
    const char* name;
    ImapScript script;
    std::string error;
  };
  const std::string fetch = "* 1 FETCH (UID 1 FLAGS () BODY[] ";
  const std::string closed = "the connection was closed";
  std::vector<Case> cases = {
      {"greeting with a cut PERMANENTFLAGS list, then the end", at("GREETING", {"* OK [PERMANENTFLAGS (", Then::close}),
       "Unable to read the IMAP server greeting: " + closed},
      {"greeting with a cut BADCHARSET list, then the end", at("GREETING", {"* OK [BADCHARSET (", Then::close}),
       "Unable to read the IMAP server greeting: " + closed},
      {"SELECT answer with a cut PERMANENTFLAGS list, then a TLS close",
       at("SELECT", {"* OK [PERMANENTFLAGS (", Then::close}), "Unable to open mailbox INBOX: " + closed},
      {"SELECT answer with a cut BADCHARSET list, then a TLS close", at("SELECT", {"* OK [BADCHARSET (", Then::close}),
       "Unable to open mailbox INBOX: " + closed},
      {"greeting with a whole PERMANENTFLAGS list", at("GREETING", {"* OK [PERMANENTFLAGS (\\Seen)] ready\r\n"}),
       "Unable to read the IMAP server greeting: the server's greeting carries a PERMANENTFLAGS or BADCHARSET list, "
       "which is not accepted in a greeting"},
      {"end of stream inside a BODY[] literal", at("FETCH", {fetch + "{500}\r\nFrom: a@example.com\r\n", Then::close}),
       "Unable to download incoming messages: " + closed},
      // Its message is no failure of the account: named and left on the server.
      {"a literal of 4 GiB", at("FETCH", {fetch + "{4294967295}\r\n", Then::flood, "x"}),
       "UID 1 (1 MiB) was not downloaded: the server announced 4294967295 bytes in one piece, more than the 64 MiB "
       "accepted."},
  };
  const auto fails = [](const Case& c) { return !c.error.starts_with("UID "); };
  const auto failing = static_cast<std::size_t>(std::ranges::count_if(cases, fails));
  (void)test::localhost_certificate();  // the host trusts its CA through the environment it inherits
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  // Under the address sanitizer, freed memory is held back for a while; the host's own memory is
  // what is measured here.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  test::ScopedEnv own_memory("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0");
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  // Idle: started, and nothing to synchronise yet.
  ASSERT_EQ(host.call("sync_imap_accounts")["ok"]["failedAccounts"], 0);
  const long idle = test::status_mib("VmRSS", host.pid());
  test::reset_peak_memory(host.pid());
  const auto idle_cpu = test::cpu_time(host.pid());

  std::vector<std::unique_ptr<test::ScriptedImapServer>> servers;
  // Keyring entries are per account id: ids of this process only, so parallel tests never meet.
  const std::int64_t first_id = 5'000'000 + (getpid() % 100'000) * 10;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    servers.push_back(std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(), cases[i].script));
    ASSERT_TRUE(add_host_account(database, first_id + static_cast<std::int64_t>(i), servers.back()->port()));
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::int64_t id = first_id + static_cast<std::int64_t>(i);
    const auto cpu_before = test::cpu_time(host.pid());
    const auto started = Clock::now();
    nlohmann::json answer;
    // The monitor may be reading the account just now.
    for (int tries = 0; tries < 50; ++tries) {
      answer = host.call("sync_imap_accounts", {{"accountId", id}}, 20s);
      if (answer.value("error", "") != "This IMAP account is already being synchronized.") break;
      std::this_thread::sleep_for(100ms);
    }
    const auto took = Clock::now() - started;
    EXPECT_EQ(answer["ok"], fails(c) ? nlohmann::json::parse(R"({"accountsSynced":0,"messagesReceived":0,"failedAccounts":1})")
                                     : nlohmann::json::parse(R"({"accountsSynced":1,"messagesReceived":0,"failedAccounts":0})"))
        << c.name << ": " << answer.dump();
    EXPECT_EQ(test::scalar_text(database, "SELECT last_error FROM imap_accounts WHERE smtp_account_id = " +
                                              std::to_string(id)),
              c.error)
        << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_LT(test::cpu_time(host.pid()) - cpu_before, 2s) << c.name;
  }

  // The monitor's next cycle reads every account too (it starts 10 seconds after the first).
  const auto monitor_deadline = Clock::now() + 20s;
  auto all_read_twice = [&] {
    return std::ranges::all_of(servers, [](const auto& server) { return server->connections() >= 2; });
  };
  while (!all_read_twice() && Clock::now() < monitor_deadline) (void)host.next(200ms);
  EXPECT_TRUE(all_read_twice());
  // And the host still answers, every account failing on its own.
  nlohmann::json all;
  for (int tries = 0; tries < 50; ++tries) {
    all = host.call("sync_imap_accounts");
    if (all.contains("ok") && all["ok"]["failedAccounts"] == failing) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(all["ok"]["failedAccounts"], failing) << all.dump();
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended";
  EXPECT_LT(test::status_mib("VmHWM", host.pid()) - idle, 100);
  EXPECT_LT(test::cpu_time(host.pid()) - idle_cpu, 10s);
  for (std::size_t i = 0; i < cases.size(); ++i) (void)secrets::delete_smtp_password(first_id + static_cast<std::int64_t>(i));
}

// Hostile accounts and one healthy account on one command host's data.
struct HostAccounts {
  struct Hostile {
    const char* name;
    ImapScript script;
    std::string error;
  };
  static std::vector<Hostile> cases() {
    const std::string unreadable = "the server sent a response code that could not be read";
    const std::string mailbox = "Unable to open mailbox INBOX: ";
    const std::string healthy_select = "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK done\r\n";
    std::string nested = "* 1 FETCH (UID 1 BODYSTRUCTURE ";
    for (int i = 0; i < 30000; ++i) nested += '(';
    nested += "\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1";
    for (int i = 0; i < 30000; ++i) nested += ')';
    nested += ")\r\n{tag} OK done\r\n";
    return {
        {"a tagged ALERT without text after LOGIN", at("LOGIN", {.reply = "{tag} OK [ALERT]\r\n"}),
         "IMAP authentication failed: " + unreadable},
        {"an untagged ALERT without text in SELECT", at("SELECT", {.reply = "* OK [ALERT]\r\n" + healthy_select}),
         mailbox + unreadable},
        {"a tagged PARSE without text in SELECT", at("SELECT", {.reply = "* 1 EXISTS\r\n{tag} OK [PARSE]\r\n"}),
         mailbox + unreadable},
        {"a TAB after PERMANENTFLAGS", at("SELECT", {.reply = "* OK [PERMANENTFLAGS\t(\\Seen)] x\r\n" + healthy_select}),
         mailbox + unreadable},
        {"a TAB after BADCHARSET", at("SELECT", {.reply = "* OK [BADCHARSET\t(a)] x\r\n" + healthy_select}),
         mailbox + unreadable},
        {"a CR inside a PERMANENTFLAGS list", at("SELECT", {.reply = "* OK [PERMANENTFLAGS (\r)] x\r\n" + healthy_select}),
         mailbox + unreadable},
        {"a BODYSTRUCTURE nested 30000 deep", at("FETCH", {.reply = nested}),
         "Unable to download incoming messages: the server sent lists nested more than 100 deep"},
        {"a UID beyond 32 bits",
         at("FETCH", {.reply = "* 1 FETCH (UID 99999999999999999999 FLAGS () BODY[] {24}\r\nFrom: a@example.com\r\n\r\n)\r\n"
                      "{tag} OK done\r\n"}),
         "Unable to download incoming messages: the server sent UID 99999999999999999999, which is not a number "
         "from 1 to 4294967295"},
    };
  }

  HostAccounts(const Database& database, std::int64_t first_id) : first_id(first_id) {
    const auto all = cases();
    for (std::size_t i = 0; i <= all.size(); ++i) {
      servers.push_back(std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(),
                                                                   i < all.size() ? all[i].script : ImapScript{}));
      EXPECT_TRUE(add_host_account(database, first_id + static_cast<std::int64_t>(i), servers.back()->port()));
    }
  }
  ~HostAccounts() {
    for (std::size_t i = 0; i < servers.size(); ++i) (void)secrets::delete_smtp_password(first_id + static_cast<std::int64_t>(i));
  }
  std::int64_t healthy_id() const { return first_id + static_cast<std::int64_t>(servers.size()) - 1; }

  // Each hostile account has its error and nothing stored; the healthy one its message and no error.
  void expect_outcome(const Database& database) const {
    const auto all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string id = std::to_string(first_id + static_cast<std::int64_t>(i));
      EXPECT_EQ(test::scalar_text(database, "SELECT last_error FROM imap_accounts WHERE smtp_account_id = " + id),
                all[i].error)
          << all[i].name;
      EXPECT_EQ(test::scalar_text(database, "SELECT count(*) FROM incoming_emails WHERE smtp_account_id = " + id), "0")
          << all[i].name;
    }
    const std::string healthy = std::to_string(healthy_id());
    EXPECT_EQ(test::scalar_text(database, "SELECT count(*) FROM incoming_emails WHERE smtp_account_id = " + healthy +
                                              " AND uid = 1"),
              "1");
    EXPECT_EQ(test::scalar_text(database, "SELECT last_error IS NULL FROM imap_accounts WHERE smtp_account_id = " +
                                              healthy),
              "1");
  }

  std::int64_t first_id;
  std::vector<std::unique_ptr<test::ScriptedImapServer>> servers;
};

// Keyring entries are per account id: ids of this process only, so parallel tests never meet.
std::int64_t own_ids(std::int64_t offset) { return 6'000'000 + (getpid() % 100'000) * 100 + offset; }

// The IMAP session processes alive now (zombies are not) whose parent is `parent`, or of any parent
// among `pids`.
std::vector<pid_t> session_processes(pid_t parent, const std::vector<pid_t>& pids = {}) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_proc_file(entry.path() / "stat").value_or("");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    if (stat.substr(open + 1, close - open - 1) != "quillmarsh-imap" || state == "Z") continue;
    if (ppid == parent || std::ranges::find(pids, pid) != pids.end()) found.push_back(pid);
  }
  return found;
}

// Waits until `count` session processes of `parent` are alive; what was found last.
std::vector<pid_t> wait_for_sessions(pid_t parent, std::size_t count, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  auto found = session_processes(parent);
  while (found.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    found = session_processes(parent);
  }
  return found;
}

// The names of a process's environment variables, and their values; nothing once it has gone.
std::optional<std::map<std::string, std::string>> environment_of(pid_t pid) {
  const auto text = test::read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::map<std::string, std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto equals = entry.find('=');
    out[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  return out;
}

// Servers that hold every FETCH without a word, so the passes stay in their session processes.
struct SlowAccounts {
  SlowAccounts(const Database& database, std::int64_t first_id, std::size_t count) : first_id(first_id) {
    for (std::size_t i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(),
                                                                   at("FETCH", {"", Then::stall})));
      EXPECT_TRUE(add_host_account(database, first_id + static_cast<std::int64_t>(i), servers.back()->port()));
    }
  }
  ~SlowAccounts() {
    for (std::size_t i = 0; i < servers.size(); ++i) (void)secrets::delete_smtp_password(first_id + static_cast<std::int64_t>(i));
  }
  std::int64_t first_id;
  std::vector<std::unique_ptr<test::ScriptedImapServer>> servers;
};

// A FETCH answer in the server's words, one message per item.
std::string fetch_items(const std::vector<std::pair<std::uint32_t, std::string>>& items) {
  std::string out;
  for (const auto& [uid, message] : items) {
    out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[] {" +
           std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
  }
  return out + "{tag} OK done\r\n";
}

TEST(HostileServerThroughTheHost, AFetchAnswerStoresOnlyTheFirstItemOfEachUidAskedFor) {
  (void)test::localhost_certificate();
  const auto one = test::plain_message("a@example.com", "One", "the first");
  // Asked for UID 1 only: an item for UID 2, and a second for UID 1.
  ImapScript unasked = at("FETCH", {fetch_items({{1, one},
                                                 {2, test::plain_message("x@example.com", "Not asked", "planted")},
                                                 {1, test::plain_message("x@example.com", "Twice", "replaced")}})});
  test::ScriptedImapServer first(test::localhost_certificate(), unasked);
  // Later the server really has UID 2.
  ImapScript later = at("FETCH", {fetch_items({{2, test::plain_message("b@example.com", "Two", "the second")}})});
  later.steps["SEARCH"] = {"* SEARCH 1 2\r\n{tag} OK done\r\n"};
  later.steps["FLAGS"] = {"* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS ())\r\n{tag} OK done\r\n"};
  test::ScriptedImapServer second(test::localhost_certificate(), later);

  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  const std::int64_t id = own_ids(80);
  ASSERT_TRUE(add_host_account(database, id, first.port()));
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  const auto sync = [&] { return sync_through(host, id); };
  const auto stored = [&] {
    return test::scalar_text(database, "SELECT group_concat(uid || ':' || subject || ':' || sender_email, '|') FROM "
                                       "(SELECT * FROM incoming_emails ORDER BY uid)");
  };
  EXPECT_EQ(sync()["ok"]["accountsSynced"], 1);
  EXPECT_EQ(stored(), "1:One:a@example.com");
  test::exec_sql(database, "UPDATE imap_accounts SET port = " + std::to_string(second.port()));
  EXPECT_EQ(sync()["ok"]["accountsSynced"], 1);
  EXPECT_EQ(stored(), "1:One:a@example.com|2:Two:b@example.com");
  (void)secrets::delete_smtp_password(id);
}

// The inbox's button asks for its pass, which tries a skipped message once more; the command's
// routine pass (the inbox's quiet check) leaves it on the server.
TEST(HostileServerThroughTheHost, OnlyAPassTheUserAsksForTriesASkippedMessageAgain) {
  (void)test::localhost_certificate();
  ImapScript script;
  script.mailbox[1] = test::plain_message("small@example.com", "Overstated", "small after all");
  script.claimed_sizes[1] = 100ull << 20;
  script.mailbox[2] = test::plain_message("fine@example.com", "Fine", "fits");
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  const std::int64_t id = own_ids(95);
  ASSERT_TRUE(add_host_account(database, id, server.port()));
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  const auto sync = [&](const nlohmann::json& args) { return sync_through(host, id, args); };
  const auto stored = [&] {
    return test::scalar_text(database, "SELECT group_concat(uid, ',') FROM (SELECT uid FROM incoming_emails ORDER BY uid)");
  };
  const auto last_error = [&] { return test::scalar_text(database, "SELECT coalesce(last_error, 'none') FROM imap_accounts"); };
  for (const auto& routine : {nlohmann::json::object(), nlohmann::json{{"retrySkipped", false}}}) {
    EXPECT_EQ(sync(routine)["ok"]["accountsSynced"], 1);
    EXPECT_EQ(stored(), "2");
    EXPECT_EQ(last_error(), "UID 1 from small@example.com \"Overstated\" (100 MiB) was not downloaded: it is larger than "
                            "the 64 MiB one message may take.");
  }
  EXPECT_EQ(sync({{"retrySkipped", true}})["ok"]["accountsSynced"], 1);
  EXPECT_EQ(stored(), "1,2");
  EXPECT_EQ(last_error(), "none");
  (void)secrets::delete_smtp_password(id);
}

// A pass killed after its first batch was stored announced nothing: the next program's passes
// announce that message with the rest, in one notice, once.
TEST(HostileServerThroughTheHost, MailStoredByAKilledPassIsAnnouncedOnceByTheNextProgram) {
  (void)test::localhost_certificate();
  const auto first = test::plain_message("a@example.com", "First", "one");
  const auto second = test::plain_message("b@example.com", "Second", "two");
  ImapScript killed;
  killed.mailbox = {{1, first}, {2, second}};
  // Said to be large, so that each comes in a batch of its own; the second batch is never answered.
  killed.claimed_sizes = {{1, 40ull << 20}, {2, 40ull << 20}};
  killed.steps["FETCH"] = {fetch_items({{1, first}}), Then::stall};
  test::ScriptedImapServer stalling(test::localhost_certificate(), killed);
  ImapScript healthy;
  healthy.mailbox = {{1, first}, {2, second}};
  test::ScriptedImapServer later(test::localhost_certificate(), healthy);

  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  const std::int64_t id = own_ids(90);
  ASSERT_TRUE(add_host_account(database, id, stalling.port()));
  // The cursor stands below both messages, as a pass before they came left it.
  test::exec_sql(database, "UPDATE imap_accounts SET notification_mailbox = 'INBOX', notification_uid_validity = 7, "
                           "notification_last_uid = 0");
  const auto stored = [&] { return test::scalar_text(database, "SELECT count(*) FROM incoming_emails"); };
  {
    test::Host host(home.path());
    ASSERT_GT(host.pid(), 0);
    host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}, {"args", {{"accountId", id}}}});
    const auto deadline = Clock::now() + 30s;
    while (stored() != "1" && Clock::now() < deadline) (void)host.next(100ms);
    ASSERT_EQ(stored(), "1");
    host.kill_now();
  }
  test::exec_sql(database, "UPDATE imap_accounts SET port = " + std::to_string(later.port()));
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  std::vector<std::string> notices;
  const auto take = [&](const nlohmann::json& line) {
    if (line.contains("notification")) notices.push_back(line["notification"].value("body", ""));
  };
  // Two passes of the command that succeed; the monitor's, which may hold the account meanwhile, count too.
  for (int call = 1, done = 0; done < 2 && call < 100; ++call) {
    host.send({{"id", call}, {"cmd", "sync_imap_accounts"}, {"args", {{"accountId", id}}}});
    const auto lines = host.until_answer(call, 30s);
    for (const auto& line : lines) take(line);
    if (!lines.empty() && lines.back().contains("ok")) ++done;
    else std::this_thread::sleep_for(100ms);
  }
  for (auto line = host.next(1s); !line.is_null(); line = host.next(1s)) take(line);
  EXPECT_EQ(stored(), "2");
  EXPECT_EQ(notices, std::vector<std::string>{"2 new emails received for account " + std::to_string(id) +
                                              ". Open Inbox to read them."});
  (void)secrets::delete_smtp_password(id);
}

// What a message of 100,000 MIME parts and one with a 50 MiB header cost the program itself, now
// that the session process parses them: printed, for the figures (a sanitizer build inflates both).
TEST(HostileServerThroughTheHost, MessagesOfManyPartsOrAHugeHeaderAreParsedOutsideTheProgram) {
  (void)test::localhost_certificate();
  std::string parts = "From: parts@example.com\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  for (int i = 0; i < 100'000; ++i) parts += "--b\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
  parts += "--b--\r\n";
  std::string header = "From: header@example.com\r\nSubject: Header\r\n";
  const std::string filler = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  while (header.size() < (50u << 20)) header += filler;
  header += "\r\nThe body.\r\n";
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  test::ScopedEnv own_memory("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0");

  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {{"100,000 parts", std::move(parts)}, {"a 50 MiB header", std::move(header)}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ImapScript script;
    script.mailbox[1] = cases[i].message;
    test::ScriptedImapServer server(test::localhost_certificate(), script);
    test::TempDir home;
    Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
    const std::int64_t id = own_ids(40 + static_cast<std::int64_t>(i));
    test::Host host(home.path());
    ASSERT_GT(host.pid(), 0);
    // Idle first, then the account: whichever pass reads it (the monitor's or the command's) is measured.
    ASSERT_EQ(host.call("sync_imap_accounts")["ok"]["failedAccounts"], 0);
    const long idle = test::status_mib("VmRSS", host.pid());
    test::reset_peak_memory(host.pid());
    const auto cpu_before = test::cpu_time(host.pid());
    ASSERT_TRUE(add_host_account(database, id, server.port()));
    const auto stored = [&] { return test::scalar_text(database, "SELECT count(*) FROM incoming_emails") == "1"; };
    nlohmann::json answer = host.call("sync_imap_accounts", {{"accountId", id}}, 120s);
    const auto deadline = Clock::now() + 120s;
    while (!stored() && Clock::now() < deadline) (void)host.next(200ms);
    const auto cpu = test::cpu_time(host.pid()) - cpu_before;
    const long peak = test::status_mib("VmHWM", host.pid()) - idle;
    EXPECT_TRUE(stored()) << cases[i].name << answer.dump();
    std::cout << "[ figures  ] " << cases[i].name << ": the program used " << cpu.count() << " ms of CPU and " << peak
              << " MiB above its idle memory for the pass\n";
    RecordProperty(i == 0 ? "parts_program_cpu_ms" : "header_program_cpu_ms", std::to_string(cpu.count()));
    RecordProperty(i == 0 ? "parts_program_peak_mib" : "header_program_peak_mib", std::to_string(peak));
    (void)secrets::delete_smtp_password(id);
  }
}

TEST(HostileServerThroughTheHost, TheSessionProcessesEndWithTheHostKilledMidPass) {
  (void)test::localhost_certificate();
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  SlowAccounts slow(database, own_ids(60), 4);
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}, {"args", nlohmann::json::object()}});
  const auto sessions = wait_for_sessions(host.pid(), 4, 20s);
  ASSERT_EQ(sessions.size(), 4u);
  host.kill_now();
  // Each session notices its host's end on its own time: waited for, on a busy machine too.
  const auto deadline = Clock::now() + 30s;
  while (!session_processes(-1, sessions).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(session_processes(-1, sessions), std::vector<pid_t>{}) << "session processes outlived the host";
}

TEST(HostileServerThroughTheHost, TheSessionProcessKeepsOnlyTheTrustPlacesTheLocaleAndTheTimeZoneOfTheEnvironment) {
  (void)test::localhost_certificate();  // QUILLMARSH_IMAP_CA_FILE, which the host passes on
  test::ScopedEnv locale("LC_ALL", "C.UTF-8");
  test::ScopedEnv zone("TZ", "Asia/Kuala_Lumpur");
  test::ScopedEnv bundle("SSL_CERT_DIR", "/etc/ssl/certs");
  test::ScopedEnv unrelated("QUILLMARSH_UNRELATED", "kept from the session");
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  SlowAccounts slow(database, own_ids(70), 1);
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  host.send({{"id", 1}, {"cmd", "sync_imap_accounts"}, {"args", nlohmann::json::object()}});
  // A session may end before its environment is read (the monitor's own pass, say): any live one tells.
  std::optional<std::map<std::string, std::string>> read;
  const auto deadline = Clock::now() + 60s;
  while (!read && Clock::now() < deadline) {
    for (pid_t session : wait_for_sessions(host.pid(), 1, 20s)) {
      read = environment_of(session);
      if (read && read->empty()) read.reset();  // an ending process shows no environment
      if (read) break;
    }
  }
  ASSERT_TRUE(read) << "no session process of the host lived long enough to be read";
  const auto& environment = *read;
  EXPECT_EQ(environment.at("LC_ALL"), "C.UTF-8");
  EXPECT_EQ(environment.at("TZ"), "Asia/Kuala_Lumpur");  // dates are read in the program's zone
  EXPECT_EQ(environment.at("SSL_CERT_DIR"), "/etc/ssl/certs");
  EXPECT_EQ(environment.at("QUILLMARSH_IMAP_CA_FILE"), std::getenv("QUILLMARSH_IMAP_CA_FILE"));
  // Nothing else: not the session bus, the home or the display of the program.
  for (const auto& [name, value] : environment) {
    EXPECT_TRUE(name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name == "QUILLMARSH_IMAP_CA_FILE" ||
                name == "LANG" || name.starts_with("LC_") || name == "TZ")
        << name << "=" << value;
  }
}

TEST(HostileServerThroughTheHost, EachUnreadableReplyCostsOnlyItsAccountInOneSynchronizationOfAll) {
  (void)test::localhost_certificate();
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  HostAccounts accounts(database, own_ids(0));
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  const auto count = accounts.servers.size();
  nlohmann::json answer;
  // The monitor may hold some accounts just now; those a pass over all skips and does not count.
  for (int tries = 0; tries < 30; ++tries) {
    answer = host.call("sync_imap_accounts", nlohmann::json::object(), 60s);
    if (answer.contains("ok") && answer["ok"]["accountsSynced"].get<std::size_t>() +
                                         answer["ok"]["failedAccounts"].get<std::size_t>() ==
                                     count) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["accountsSynced"], 1) << answer.dump();
  EXPECT_EQ(answer["ok"]["failedAccounts"], count - 1) << answer.dump();
  accounts.expect_outcome(database);
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended";
  EXPECT_TRUE(host.call("list_imap_accounts").contains("ok"));
}

TEST(HostileServerThroughTheHost, AnAccountThatDripsEveryAnswerHoldsUpNoOtherAccountsNewMail) {
  (void)test::localhost_certificate();
  auto dovecot = test::start_dovecot();
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "First", "one")));
  // Every answer, the greeting first, a byte a second: each within the time-outs, the pass for minutes.
  ImapScript dripping;
  dripping.drip_every = 1s;
  test::ScriptedImapServer slow(test::localhost_certificate(), dripping);
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  const std::int64_t slow_id = own_ids(90), healthy_id = own_ids(91);
  ASSERT_TRUE(add_host_account(database, slow_id, slow.port()));
  ASSERT_TRUE(add_host_account(database, healthy_id, dovecot->tls_port(), "alice", "alice-secret"));
  const auto stored = [&](const std::string& subject) {
    return test::scalar_text(database, "SELECT count(*) FROM incoming_emails WHERE subject = '" + subject + "'") == "1";
  };
  const auto wait_for = [&](test::Host& host, const std::string& subject, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    while (!stored(subject) && Clock::now() < deadline) (void)host.next(200ms);
    return stored(subject);
  };

  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  ASSERT_TRUE(wait_for(host, "First", 30s));
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("b@example.com", "Second", "two")));
  // One monitor interval (10 seconds) and room for a loaded machine; the dripping pass lasts minutes.
  EXPECT_TRUE(wait_for(host, "Second", 25s));
  EXPECT_EQ(slow.connections(), 1u) << "the dripping account's first pass should still run";
  EXPECT_EQ(test::scalar_text(database, "SELECT last_synced_at IS NULL AND last_error IS NULL FROM imap_accounts "
                                        "WHERE smtp_account_id = " + std::to_string(slow_id)),
            "1");
  (void)secrets::delete_smtp_password(slow_id);
  (void)secrets::delete_smtp_password(healthy_id);
}

TEST(HostileServerThroughTheHost, TheMonitorAloneMeetsEachUnreadableReplyAndStoresTheHealthyAccount) {
  (void)test::localhost_certificate();
  test::TempDir home;
  Database database = *Database::initialize(home.path() / "com.quillmarsh.desktop");
  HostAccounts accounts(database, own_ids(50));
  test::Host host(home.path());
  ASSERT_GT(host.pid(), 0);
  // No command: the monitor reads every account on its own.
  const auto deadline = Clock::now() + 60s;
  auto all_read = [&] {
    const bool errors = test::scalar_text(database, "SELECT count(*) FROM imap_accounts WHERE last_error IS NOT NULL") ==
                        std::to_string(accounts.servers.size() - 1);
    const bool stored = test::scalar_text(database, "SELECT count(*) FROM incoming_emails") == "1";
    return errors && stored;
  };
  while (!all_read() && Clock::now() < deadline) (void)host.next(200ms);
  accounts.expect_outcome(database);
  EXPECT_EQ(waitpid(host.pid(), nullptr, WNOHANG), 0) << "the host ended";
}

}  // namespace
