// IMAP as servers speak it: folder names in modified UTF-7 on the wire, one session at a time per
// login, and no message that holds an account (one the session cannot take is named, remembered
// and skipped; every other is stored), against Dovecot and scripted servers.
#include <gtest/gtest.h>

#include "campaign_sending/campaign_fixture.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_imap_server.hpp"
#include "inbox/imap_accounts.hpp"
#include "inbox/sync.hpp"
#include "inbox_support.hpp"
#include "storage/secrets.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using imap_client::sync_imap_accounts_for_database;

namespace {

class ServerWays : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::trusted_ca();
    secrets::replace_process_store_for_tests(keyring);
    seams.connect.connect_timeout = 3s;
    seams.connect.io_timeout = 5s;
  }

  std::int64_t account(const std::string& name, const std::string& user, std::uint16_t port,
                       const std::string& mailbox = "INBOX") {
    const std::int64_t id = store.exec(
        "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, '127.0.0.1', 25, 'none', ?1, ?1 || '@localhost', 'me@example.com')",
        {name});
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, mailbox, enabled) VALUES (" +
                   std::to_string(id) + ", 'localhost', " + std::to_string(port) + ", 'tls', ?1, ?2, 1)",
               {user, mailbox});
    return id;
  }
  std::string of(std::int64_t id, const std::string& what) {
    return store.scalar("SELECT coalesce(" + what + ", 'none') FROM imap_accounts WHERE smtp_account_id = " +
                        std::to_string(id));
  }
  std::string stored(std::int64_t id) {
    return store.scalar("SELECT coalesce(group_concat(uid || ':' || subject, ','), '') FROM (SELECT uid, subject FROM "
                        "incoming_emails WHERE smtp_account_id = " + std::to_string(id) + " ORDER BY uid)");
  }
  imap_client::ImapSyncOutcome pass(std::optional<std::int64_t> id = std::nullopt) {
    auto outcome = sync_imap_accounts_for_database(store.database(), id, seams);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    return outcome ? *outcome : imap_client::ImapSyncOutcome{};
  }

  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::CampaignStore store;
  imap_client::SyncSeams seams;
};

// A folder named outside ASCII is read under its Unicode name, also when it was typed encoded (in
// the account file here), and its messages are stored under that name.
TEST_F(ServerWays, AFolderNamedOutsideAsciiIsReadAndStoredUnderItsUnicodeName) {
  test::DovecotServer dovecot(test::localhost_certificate(), {{"alice", "alice-secret"}});
  ASSERT_TRUE(dovecot.ok()) << dovecot.log();
  ASSERT_TRUE(dovecot.deliver_to_folder("alice", "Entwürfe", test::plain_message("a@example.com", "Draft one", "x")));
  const auto id = account("drafts", "alice", dovecot.tls_port(), "Entwürfe");
  ASSERT_TRUE(secrets::set_smtp_password(id, "alice-secret"));
  const auto outcome = pass();
  EXPECT_EQ(outcome.accounts_synced, 1u) << of(id, "last_error");
  EXPECT_EQ(stored(id), "1:Draft one");
  EXPECT_EQ(store.scalar("SELECT mailbox FROM incoming_emails"), "Entwürfe");
  EXPECT_EQ(of(id, "notification_mailbox"), "Entwürfe");

  // Typed in its encoded form, the name is tested and stored as the Unicode one.
  models::ImportSmtpInput file;
  file.filename = "imap.csv";
  file.content = "account_name,account_email,host,port,security,username,password,mailbox,use_smtp_password,enabled\n"
                 "drafts,drafts@localhost,localhost," + std::to_string(dovecot.tls_port()) +
                 ",tls,alice,,Entw&APw-rfe,1,1\n";
  auto imported = imap_client::import_imap_accounts_for_database(store.database(), file, seams.connect);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->updated, 1) << testing::PrintToString(imported->messages);
  EXPECT_EQ(of(id, "mailbox"), "Entwürfe");
  EXPECT_EQ(pass().accounts_synced, 1u);
  EXPECT_EQ(store.scalar("SELECT count(*) FROM incoming_emails"), "1");
}

// Two accounts that read one login (two folders of one user) under a limit of one session per user
// are read one after the other in one pass; a session of the login held elsewhere makes the server
// refuse, which the accounts name as such.
TEST_F(ServerWays, AccountsThatShareALoginAreReadOneAfterTheOtherAndARefusalIsNamed) {
  test::DovecotServer dovecot(test::localhost_certificate(), {{"alice", "alice-secret"}}, {.max_userip_connections = 1});
  ASSERT_TRUE(dovecot.ok()) << dovecot.log();
  ASSERT_TRUE(dovecot.deliver("alice", test::plain_message("a@example.com", "In the inbox", "x")));
  ASSERT_TRUE(dovecot.deliver_to_folder("alice", "Entwürfe", test::plain_message("b@example.com", "In drafts", "y")));
  const auto inbox = account("inbox", "alice", dovecot.tls_port());
  const auto drafts = account("drafts", "alice", dovecot.tls_port(), "Entwürfe");
  for (auto id : {inbox, drafts}) ASSERT_TRUE(secrets::set_smtp_password(id, "alice-secret"));
  for (int round = 0; round < 3; ++round) {
    const auto outcome = pass();
    EXPECT_EQ(outcome.accounts_synced, 2u) << of(inbox, "last_error") << " / " << of(drafts, "last_error");
    EXPECT_EQ(outcome.failed_accounts, 0u);
  }
  EXPECT_EQ(stored(inbox), "1:In the inbox");
  EXPECT_EQ(stored(drafts), "1:In drafts");

  auto held = imap_client::connect(test::settings_for(dovecot.tls_port(), "tls"), "alice-secret", seams.connect);
  ASSERT_TRUE(held) << held.error();
  const auto refused = pass();
  EXPECT_EQ(refused.failed_accounts, 2u);
  for (auto id : {inbox, drafts}) EXPECT_EQ(of(id, "last_error"), std::string(imap_client::kNoMoreConnections));
  (void)held->logout();
}

// A message that comes without a size, or with a false one, and then in a piece larger than the
// session takes is found by splitting its batch: every other message is stored in the same pass,
// the account's error names it, and later passes skip it whatever the server says of its size,
// until the limits change.
TEST_F(ServerWays, AMessageTheSessionCannotTakeIsNamedRememberedAndSkippedUntilTheLimitsChange) {
  test::ImapScript script;
  for (std::uint32_t uid = 1; uid <= 5; ++uid) {
    script.mailbox[uid] = test::plain_message("s" + std::to_string(uid) + "@example.com", "Mail " + std::to_string(uid), "x");
  }
  script.mailbox[3] = test::plain_message("Big <big@example.com>", "Huge", std::string(2u << 20, 'x'));
  script.without_size = {3};
  auto server = std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(), script);
  const auto id = account("sizes", "sizes", server->port());
  ASSERT_TRUE(secrets::set_smtp_password(id, "pw"));
  seams.connect.limits.largest_literal = 1u << 20;
  const std::string named = "UID 3 from Big <big@example.com> \"Huge\" was not downloaded: the server announced " +
                            std::to_string(script.mailbox[3].size()) + " bytes in one piece, more than the 1 MiB accepted.";
  auto first = pass();
  EXPECT_EQ(first.accounts_synced, 1u);
  EXPECT_EQ(stored(id), "1:Mail 1,2:Mail 2,4:Mail 4,5:Mail 5");
  EXPECT_EQ(of(id, "last_error"), named);

  // Now said to be small: still skipped, in one session, and still named.
  script.without_size.clear();
  script.claimed_sizes[3] = 1000;
  server = std::make_unique<test::ScriptedImapServer>(test::localhost_certificate(), script);
  store.exec("UPDATE imap_accounts SET port = " + std::to_string(server->port()));
  EXPECT_EQ(pass().accounts_synced, 1u);
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_EQ(of(id, "last_error"), named);

  // Under larger limits it is tried again, and taken.
  seams.connect.limits.largest_literal = 4u << 20;
  EXPECT_EQ(pass().accounts_synced, 1u);
  EXPECT_EQ(stored(id), "1:Mail 1,2:Mail 2,3:Huge,4:Mail 4,5:Mail 5");
  EXPECT_EQ(of(id, "last_error"), "none");
  EXPECT_EQ(store.scalar("SELECT count(*) FROM imap_skipped_messages"), "0");
}

// A FETCH answer is kept only for a UID asked for and not answered already: a repeated answer, and
// one that names two UIDs, are dropped, so no message is stored under another's UID.
TEST_F(ServerWays, ARepeatedOrAmbiguousFetchAnswerStoresNoMessageUnderAnotherUid) {
  test::ImapScript script;
  for (std::uint32_t uid = 1; uid <= 3; ++uid) {
    script.mailbox[uid] = test::plain_message("s" + std::to_string(uid) + "@example.com", "Mail " + std::to_string(uid), "x");
  }
  const auto item = [&](std::uint32_t number, const std::string& uids, std::uint32_t of_message) {
    const std::string& body = script.mailbox[of_message];
    return "* " + std::to_string(number) + " FETCH (UID " + uids + " FLAGS () BODY[] {" + std::to_string(body.size()) +
           "}\r\n" + body + ")\r\n";
  };
  script.steps["FETCH"].reply = item(1, "1", 1) + item(2, "2", 2) + item(2, "2", 2) +
                                // UID 3 named after UID 2's message: says nothing sure of either.
                                "* 3 FETCH (UID 2 FLAGS () BODY[] {" + std::to_string(script.mailbox[2].size()) + "}\r\n" +
                                script.mailbox[2] + " UID 3)\r\n" + item(3, "3", 3) + item(4, "2", 2) + "{tag} OK done\r\n";
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  const auto id = account("twice", "twice", server.port());
  ASSERT_TRUE(secrets::set_smtp_password(id, "pw"));
  EXPECT_EQ(pass().accounts_synced, 1u) << of(id, "last_error");
  EXPECT_EQ(stored(id), "1:Mail 1,2:Mail 2,3:Mail 3");
}

}  // namespace
