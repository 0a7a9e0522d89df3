// Synchronisation passes against Dovecot, with the store of a fresh database and an in-memory keyring.
#include <gtest/gtest.h>

#include "auto_reply/auto_reply_support.hpp"
#include "campaign_sending/campaign_fixture.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_imap_server.hpp"
#include "inbox/imap_accounts.hpp"
#include "inbox/store.hpp"
#include "inbox/sync.hpp"
#include "inbox_support.hpp"
#include "storage/secrets.hpp"
#include "test_support/small_disk.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using imap_client::sync_imap_accounts_for_database;

namespace {

// This message has no plain-text part, so the text body has to be derived from the markup: the
// first test expects the tags gone and "Hello reader" left in both text_body and snippet. The
// address is written with capitals, while the stored sender_email is expected in lower case.
const std::string kHtmlOnly =
    "From: \"Html Sender\" <Html@Example.com>\r\nTo: alice@localhost\r\nSubject: Only html\r\n"
    "Date: Mon, 14 Dec 2026 09:00:00 +0000\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p>Hello&nbsp;<b>reader</b></p>\r\n";
// The image has a Content-ID and an inline disposition, and the PDF has only a name on its
// Content-Type and no disposition. Both are expected as rows in incoming_attachments while the
// text part is not, which makes the count 2.
const std::string kWithParts =
    "From: parts@example.com\r\nSubject: With parts\r\nDate: Mon, 14 Dec 2026 09:01:00 +0000\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n"
    "--m\r\nContent-Type: image/gif\r\nContent-ID: <pic@x>\r\nContent-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nR0lGODdh\r\n"
    "--m\r\nContent-Type: application/pdf; name=\"offer.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
    "--m--\r\n";
// The byte E9 is é in ISO-8859-1 but is not valid UTF-8 on its own. It appears both in the encoded
// subject and in the quoted-printable body, so each has to be converted by its own charset label
// to match the UTF-8 literals in the test.
const std::string kLatin1 =
    "From: latin@example.com\r\nSubject: =?iso-8859-1?q?Caf=E9?=\r\nDate: Mon, 14 Dec 2026 09:02:00 +0000\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Un caf=E9 cr=E8me\r\n";
// Display name and subject are encoded words in base64 over UTF-8. The body has no Content-Type
// header, which MIME treats as plain text.
const std::string kEncodedSubject =
    "From: =?utf-8?b?5byg5LiJ?= <zhang@example.com>\r\nSubject: =?utf-8?b?5L2g5aW9?=\r\n"
    "Date: Mon, 14 Dec 2026 09:03:00 +0000\r\n\r\nplain\r\n";

// A test delivers mail to Dovecot, registers a login with account(), runs pass() and reads the
// result back as text with scalar(). gtest builds a new object for each test and constructs the
// members before SetUp() runs, so the server has been started by then. The queries by uid rely on
// a mailbox that starts empty, where delivery order gives uid 1, 2, 3 and so on.
class SyncPass : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::trusted_ca();
    // The store being replaced belongs to the whole process, so this has to happen before
    // account() saves a password, or the password would not go to the in-memory keyring.
    secrets::replace_process_store_for_tests(keyring);
  }

  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::CampaignStore store;
  std::unique_ptr<test::DovecotServer> dovecot = test::start_dovecot();
  // The short timeouts turn a server that does not answer into a failed account within seconds, so
  // that the test does not hang. A test may still change the seams before its first pass, as the
  // one with body_batch does.
  imap_client::SyncSeams seams = [] {
    imap_client::SyncSeams s;
    s.connect.connect_timeout = 3s;
    s.connect.io_timeout = 5s;
    return s;
  }();

  // An account is two rows and a secret: the SMTP row comes first because its id is the key for
  // both the IMAP row and the stored password. The user name serves as account name, login and
  // local part of the address. Calling it twice for one user gives two separate accounts, which
  // one test uses for bob.
  std::int64_t account(const std::string& user, const std::string& password, const std::string& security = "tls",
                       bool enabled = true) {
    const std::int64_t id = store.exec(
        "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, '127.0.0.1', 25, 'none', ?1, ?1 || '@localhost', 'me@example.com')",
        {user});
    // Dovecot listens on different ports for the two modes, so the port has to follow the security
    // value, or the client would start the wrong handshake.
    const auto port = security == "starttls" ? dovecot->starttls_port() : dovecot->tls_port();
    // The numbers are joined into the text while the two strings are bound, in the order security,
    // then user.
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, enabled) VALUES (" +
                   std::to_string(id) + ", 'localhost', " + std::to_string(port) + ", ?1, ?2, " +
                   (enabled ? "1" : "0") + ")",
               {security, user});
    EXPECT_TRUE(secrets::set_smtp_password(id, password));
    return id;
  }

  // Without an id the pass covers the accounts in the database, with an id just that one. An error
  // of the call as a whole is recorded as a test failure and replaced by an empty outcome, so the
  // caller goes on with zero counts. The failure of one account is no such error: it arrives in
  // failed_accounts.
  imap_client::ImapSyncOutcome pass(std::optional<std::int64_t> id = std::nullopt) {
    auto outcome = sync_imap_accounts_for_database(store.database(), id, seams);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    return outcome ? *outcome : imap_client::ImapSyncOutcome{};
  }
  std::string scalar(const std::string& sql) const { return store.scalar(sql); }
};

// The four deliveries become uid 1 to 4. The flag letters F and S reach the server as \Flagged and
// \Seen, as the checks at the end show, and they must reappear as is_starred and is_read in the
// store.
TEST_F(SyncPass, StoresSeededMessagesAndLeavesTheServersFlagsAlone) {
  ASSERT_TRUE(dovecot->deliver("alice", kHtmlOnly));
  ASSERT_TRUE(dovecot->deliver("alice", kWithParts, "F"));
  ASSERT_TRUE(dovecot->deliver("alice", kLatin1, "S"));
  ASSERT_TRUE(dovecot->deliver("alice", kEncodedSubject));
  const auto id = account("alice", "alice-secret", "starttls");

  auto outcome = pass();
  EXPECT_EQ(outcome.accounts_synced, 1u);
  EXPECT_EQ(outcome.messages_received, 4u);
  EXPECT_EQ(outcome.failed_accounts, 0u);
  EXPECT_TRUE(outcome.notification_counts.empty());  // the first pass only places the cursor

  EXPECT_EQ(scalar("SELECT sender_name || '|' || sender_email || '|' || text_body || '|' || snippet || '|' || is_read "
                   "FROM incoming_emails WHERE uid = 1"),
            "Html Sender|html@example.com|Hello reader|Hello reader|0");
  EXPECT_EQ(scalar("SELECT received_at FROM incoming_emails WHERE uid = 1"), "2026-12-14T09:00:00+00:00");
  // The two columns are joined to text, so "10" means starred and unread.
  EXPECT_EQ(scalar("SELECT is_starred || is_read FROM incoming_emails WHERE uid = 2"), "10");
  EXPECT_EQ(scalar("SELECT count(*) FROM incoming_attachments a JOIN incoming_emails e ON e.id = a.incoming_email_id "
                   "WHERE e.uid = 2"),
            "2");
  EXPECT_NE(scalar("SELECT attachments_json FROM incoming_emails WHERE uid = 2").find("\"isAvailable\":true"),
            std::string::npos);
  EXPECT_EQ(scalar("SELECT subject || '|' || text_body || '|' || is_read FROM incoming_emails WHERE uid = 3"),
            "Café|Un café crème\r\n|1");
  EXPECT_EQ(scalar("SELECT subject || '|' || sender_name FROM incoming_emails WHERE uid = 4"), "你好|张三");
  // SQLite yields 1 for a true condition, so one comparison covers both columns.
  EXPECT_EQ(scalar("SELECT last_error IS NULL AND last_synced_at IS NOT NULL FROM imap_accounts"), "1");
  // The cursor is placed on the highest uid of the mailbox, here 4, so that mail already there is
  // not announced later.
  EXPECT_EQ(scalar("SELECT notification_mailbox || '|' || notification_last_uid FROM imap_accounts"), "INBOX|4");
  // Rows with a UIDVALIDITY of 0 are filtered out first. A result of 1 therefore means that a real
  // value was stored and that the rows which have one agree on it.
  EXPECT_EQ(scalar("SELECT count(DISTINCT uid_validity) FROM incoming_emails WHERE uid_validity <> 0"), "1");
  (void)id;

  // Uid 1 and 4 were unread and their bodies have just been downloaded. An IMAP fetch of a body
  // sets \Seen unless it is done by peeking, so the empty flags show that the pass left the
  // mailbox as it was.
  EXPECT_EQ(dovecot->flags_of("alice", 1), "");
  EXPECT_EQ(dovecot->flags_of("alice", 2), "\\Flagged");
  EXPECT_EQ(dovecot->flags_of("alice", 3), "\\Seen");
  EXPECT_EQ(dovecot->flags_of("alice", 4), "");
}

TEST_F(SyncPass, ANoChangePassWritesNothingAndNewMailIsAnnouncedOnce) {
  ASSERT_TRUE(dovecot->deliver("alice", kHtmlOnly));
  ASSERT_TRUE(dovecot->deliver("alice", kWithParts));
  const auto id = account("alice", "alice-secret");
  pass();
  // The old date is a marker: an update that refreshes updated_at would move the row away from it,
  // and the count below would no longer be 0.
  store.exec("UPDATE incoming_emails SET updated_at = '2000-01-01 00:00:00'");
  store.exec("CREATE TABLE attachment_writes (n INTEGER)");
  // The trigger counts inserts and not rows, because deleting the attachments and inserting them
  // again would leave the row count unchanged.
  store.exec("CREATE TRIGGER count_attachment_writes AFTER INSERT ON incoming_attachments "
             "BEGIN INSERT INTO attachment_writes VALUES (1); END");

  auto quiet = pass();
  EXPECT_EQ(quiet.messages_received, 0u);
  EXPECT_TRUE(quiet.notification_counts.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM incoming_emails WHERE updated_at <> '2000-01-01 00:00:00'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM attachment_writes"), "0");

  // A flag changed on the server is taken; the user's own choice wins over it.
  dovecot->doveadm("flags add -u alice '\\Seen' mailbox INBOX uid 1");
  // The server now says that uid 2 is read, while the next statement sets read_override to 0. The
  // override has to win, so the row is expected as unread and still in the trash ("0trash").
  dovecot->doveadm("flags add -u alice '\\Seen' mailbox INBOX uid 2");
  store.exec("UPDATE incoming_emails SET read_override = 0, local_folder = 'trash' WHERE uid = 2");
  // The blocked address is stored with capitals and the mail comes from the lower-case form, so
  // the match has to ignore case.
  store.exec("INSERT INTO blocked_inbox_senders (email) VALUES ('Blocked@Example.com')");
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("blocked@example.com", "Blocked", "x")));
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("new@example.com", "Fresh", "x")));
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("seen@example.com", "Seen", "x"), "S"));
  auto fresh = pass();
  // Three messages are stored but only one is announced: the blocked one goes to spam and the one
  // delivered with S is already read, which leaves "Fresh". The entry pairs the SMTP account id
  // with that count.
  EXPECT_EQ(fresh.messages_received, 3u);
  ASSERT_EQ(fresh.notification_counts.size(), 1u);
  EXPECT_EQ(fresh.notification_counts[0], std::make_pair(id, std::int64_t{1}));
  EXPECT_EQ(scalar("SELECT is_read FROM incoming_emails WHERE uid = 1"), "1");
  EXPECT_EQ(scalar("SELECT is_read || local_folder FROM incoming_emails WHERE uid = 2"), "0trash");
  EXPECT_EQ(scalar("SELECT local_folder FROM incoming_emails WHERE subject = 'Blocked'"), "spam");

  // The previous pass moved the cursor past the new mail, so a further pass has nothing to
  // announce even though "Fresh" is still unread.
  EXPECT_TRUE(pass().notification_counts.empty());
}

// A rejected login must not stop the pass for the other account: it is counted in failed_accounts
// and its text goes to its own row, while the good account keeps a null last_error, which scalar()
// returns as "NULL".
TEST_F(SyncPass, AccountsFailOnTheirOwnWithTheirTextInLastError) {
  const auto good = account("alice", "alice-secret");
  const auto wrong = account("bob", "not-bobs");
  auto outcome = pass();
  EXPECT_EQ(outcome.accounts_synced, 1u);
  EXPECT_EQ(outcome.failed_accounts, 1u);
  EXPECT_EQ(scalar("SELECT last_error FROM imap_accounts WHERE smtp_account_id = " + std::to_string(good)), "NULL");
  // The compared prefix is exactly 28 characters long, including the space after the colon. What
  // follows it depends on the server's answer, so it is cut off.
  EXPECT_EQ(scalar("SELECT substr(last_error, 1, 28) FROM imap_accounts WHERE smtp_account_id = " +
                   std::to_string(wrong)),
            "IMAP authentication failed: ");

  // This second account for bob has the right password, so the disabled flag is the one thing that
  // can make it fail. Naming a disabled account by id counts as a failure and stores a text.
  const auto disabled = account("bob", "bob-secret", "tls", false);
  auto one = pass(disabled);
  EXPECT_EQ(one.failed_accounts, 1u);
  EXPECT_EQ(scalar("SELECT last_error FROM imap_accounts WHERE smtp_account_id = " + std::to_string(disabled)),
            "IMAP is not configured for this sending account.");
}

// A claim marks an account as being synchronised. While the test holds it, a request for that very
// account fails as a whole with a message, but a pass over all accounts passes it by: it is
// neither synced nor failed, and last_synced_at stays null.
TEST_F(SyncPass, AClaimedAccountIsSkippedOrRefused) {
  const auto id = account("alice", "alice-secret");
  auto [claimed, claim] = imap_client::ImapSyncClaim::claim(id);
  ASSERT_EQ(claimed, imap_client::ImapSyncClaim::Outcome::claimed);
  auto refused = sync_imap_accounts_for_database(store.database(), id, seams);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This IMAP account is already being synchronized.");
  auto skipped = pass();
  EXPECT_EQ(skipped.accounts_synced + skipped.failed_accounts, 0u);
  EXPECT_EQ(scalar("SELECT last_synced_at FROM imap_accounts"), "NULL");
  // Dropping the claim frees the account, so the next pass by id goes through.
  claim.reset();
  EXPECT_EQ(pass(id).accounts_synced, 1u);
}

TEST_F(SyncPass, ANewUidValidityReKeysTheMessagesThatComeBackAndStoresTheNewOnesApart) {
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "Old one", "x")));
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("c@example.com", "Going away", "x")));
  // This message names no Message-ID, so after a renumbering it has to be recognised by something
  // else in it.
  ASSERT_TRUE(dovecot->deliver("alice", "From: n@example.com\r\nSubject: No id\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\n\r\nx\r\n"));
  account("alice", "alice-secret");
  pass();
  // The state is set on the three rows by hand, so that a row deleted and stored anew would show
  // by falling back to its defaults.
  store.exec("UPDATE incoming_emails SET local_folder = 'trash', is_pinned = 1, read_override = 1, starred_override = 1");
  // These are the ids of the two messages that stay in the mailbox. They are compared again after
  // the last renumbering, to show that the rows were re-keyed and not replaced.
  const std::string old_ids = scalar("SELECT group_concat(id) FROM incoming_emails WHERE subject <> 'Going away'");
  (void)dovecot->doveadm("expunge -u alice mailbox INBOX subject \"Going away\"");

  // The mailbox recreated five times over the same messages: each keeps its one row and its state.
  for (std::uint32_t validity = 4242; validity < 4247; ++validity) {
    // A new UIDVALIDITY makes the stored uids meaningless, so the pass must find the old rows by
    // content. Zero received messages means that it did so each time.
    ASSERT_TRUE(dovecot->renumber_mailbox("alice", validity));
    auto outcome = pass();
    EXPECT_EQ(outcome.messages_received, 0u) << validity;
    EXPECT_EQ(outcome.failed_accounts, 0u) << validity;
  }
  // Two rows have moved along and the one for the expunged message has stayed behind, which makes
  // three. A row stored twice would raise the count.
  EXPECT_EQ(scalar("SELECT count(*) FROM incoming_emails"), "3");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM incoming_emails WHERE uid_validity = 4246"), old_ids);
  // The value reads as folder trash, then pinned, read and starred, each 1. The server has neither
  // flag set, so the last two come from the overrides. DISTINCT folds the two rows into one value
  // if they agree.
  EXPECT_EQ(scalar("SELECT group_concat(DISTINCT local_folder || is_pinned || is_read || is_starred) FROM incoming_emails "
                   "WHERE subject <> 'Going away'"),
            "trash111");
  // The message that did not come back keeps its row and state under its old UIDVALIDITY.
  EXPECT_EQ(scalar("SELECT (uid_validity <> 4246) || local_folder || is_pinned || read_override || starred_override "
                   "FROM incoming_emails WHERE subject = 'Going away'"),
            "1trash111");

  // Mail that arrives after the renumbering must not inherit state from an old row that had the
  // same uid: it starts in the inbox and unpinned.
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("b@example.com", "New one", "x")));
  auto outcome = pass();
  EXPECT_EQ(outcome.messages_received, 1u);
  EXPECT_EQ(scalar("SELECT local_folder || is_pinned FROM incoming_emails WHERE subject = 'New one'"), "inbox0");
  // The cursor has to follow the new UIDVALIDITY, since a cursor under another value does not
  // match and would announce nothing.
  EXPECT_EQ(scalar("SELECT notification_uid_validity FROM imap_accounts"), "4246");
}

TEST_F(SyncPass, MailWithoutMessageIdOrDateKeepsOneRowAndOneReplyAcrossRenumberings) {
  // Two senders' mail that names neither a Message-ID nor a readable date, and one sender's two
  // messages that differ only in their words.
  for (const char* raw : {"From: ann@example.com\r\nSubject: Prices\r\n\r\nHow much is it?\r\n",
                          "From: bob@example.com\r\nSubject: Prices\r\nDate: sometime soon\r\n\r\nHow much for two?\r\n",
                          "From: bob@example.com\r\nSubject: Prices\r\nDate: sometime soon\r\n\r\nHow much for three?\r\n"}) {
    // The last two messages share sender, subject and unreadable date. Their bodies alone tell
    // them apart, so an identity built from the headers would merge them into one row.
    ASSERT_TRUE(dovecot->deliver("alice", raw));
  }
  const auto id = account("alice", "alice-secret");
  const std::string account_id = std::to_string(id);
  // The account is made active and verified, and auto-reply is switched on in rule mode with an
  // activation time far in the past, so that the mail delivered here does not predate it.
  store.exec("UPDATE smtp_accounts SET is_active = 1, is_verified = 1 WHERE id = " + account_id);
  store.exec("INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) VALUES (" +
             account_id + ", 'rule', 1, '2000-01-01 00:00:00')");
  // The rule matches any message, so how many replies go out depends on how many messages are seen
  // as new. It takes effect for the account through the link row inserted below.
  const std::int64_t rule = store.exec(
      "INSERT INTO auto_reply_rules (name, priority, conditions_json, translations_json, note_template, "
      "attachment_resource_ids_json) VALUES ('Rule', 100, ?1, ?2, '', '[]')",
      {std::string(test::kMatchAll), std::string(test::kEnglish)});
  store.exec("INSERT INTO auto_reply_account_rules (smtp_account_id, rule_id) VALUES (" + account_id + ", " +
             std::to_string(rule) + ")");
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  test::RecordingSender sender;
  // Runs one auto-reply pass with the recording sender in place of real sending. It is called
  // after each synchronisation, six times in all, so a message taken for a new one would be
  // answered again.
  auto reply = [&] {
    auto_reply::PassSeams reply_seams;
    reply_seams.send = sender.sender();
    auto done = runtime.block_on(auto_reply::process_pending(store.database(), "2000-01-01T00:00:00Z", reply_seams));
    EXPECT_TRUE(done) << (done ? "" : done.error());
  };
  EXPECT_EQ(pass().messages_received, 3u);
  reply();
  for (std::uint32_t validity = 5151; validity < 5156; ++validity) {
    ASSERT_TRUE(dovecot->renumber_mailbox("alice", validity));
    auto outcome = pass();
    EXPECT_EQ(outcome.messages_received, 0u) << validity;
    EXPECT_EQ(outcome.failed_accounts, 0u) << validity;
    reply();
  }
  EXPECT_EQ(scalar("SELECT count(*) || ' ' || count(DISTINCT text_body) FROM incoming_emails"), "3 3");
  // A single value means that no row was left behind under an earlier UIDVALIDITY. The loop ends
  // with 5155.
  EXPECT_EQ(scalar("SELECT group_concat(DISTINCT uid_validity) FROM incoming_emails"), "5155");
  // Six reply passes over three messages have to give three sent replies, and the history must
  // hold one entry for each message.
  EXPECT_EQ(sender.calls.size(), 3u);
  EXPECT_EQ(scalar("SELECT count(*) || ' ' || count(DISTINCT incoming_email_id) FROM auto_reply_history"), "3 3");
}

// When the disk is full, the text of the failure may itself not fit into the database. It must
// then be kept in memory and still be listed, until a later pass manages to store its outcome.
TEST(SyncOnAFullDisk, TheAccountsErrorStaysVisibleUntilAnOutcomeCanBeStored) {
  (void)test::trusted_ca();
  auto keyring = std::make_shared<test::MemorySecretBackend>();
  secrets::replace_process_store_for_tests(keyring);
  test::TempDir home;
  test::SmallDisk disk(home.path() / "small", "16m");
  // Mounting a tmpfs needs rights that not every machine gives, so the test is skipped there and
  // does not fail.
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  Database database = *Database::initialize(disk.path() / "data");
  test::ImapScript script;
  // Bigger than any room the database's files kept from earlier writes.
  std::string body;
  while (body.size() < (3u << 20)) body += std::string(78, 'b') + "\r\n";
  // The loop adds lines of 80 bytes until the body reaches 3 MiB, which takes 39,322 lines or
  // 3,145,760 bytes.
  script.message = "From: big@example.com\r\nSubject: Big\r\nMessage-ID: <big@example.com>\r\n\r\n" + body;
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  test::exec_sql(database,
                 "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient) "
                 "VALUES (1, 'Desk', '127.0.0.1', 25, 'none', 'u', 'u@localhost', 'me@example.com')");
  test::exec_sql(database, "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username) VALUES (1, "
                           "'localhost', " + std::to_string(server.port()) + ", 'tls', 'u')");
  ASSERT_TRUE(secrets::set_smtp_password(1, "pw"));
  imap_client::SyncSeams seams;
  seams.connect.connect_timeout = 3s;
  seams.connect.io_timeout = 5s;
  // Returns the error as a user would see it in the account list, or nothing if there is none. A
  // listing that fails gives "<no list>" instead, so that it cannot pass for an account without an
  // error.
  const auto listed_error = [&]() -> std::optional<std::string> {
    auto listed = imap_client::list_imap_accounts(database);
    EXPECT_TRUE(listed && listed->size() == 1);
    return listed && listed->size() == 1 ? listed->front().last_error : std::optional<std::string>("<no list>");
  };

  ASSERT_TRUE(test::fill_up(disk.path() / "filler"));
  auto full = sync_imap_accounts_for_database(database, std::nullopt, seams);
  // The call as a whole succeeds even now. The full disk counts as the failure of the one account.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->failed_accounts, 1u);
  const auto shown = listed_error();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("database or disk is full"), std::string::npos) << *shown;
  // The error is in exactly one of two places: if the column is still null it must be held in
  // memory, and if the column could be written it must not be.
  EXPECT_EQ(imap_client::unsaved_imap_error(1).has_value(),
            test::scalar_text(database, "SELECT last_error IS NULL FROM imap_accounts") == "1");

  std::filesystem::remove(disk.path() / "filler");
  auto room = sync_imap_accounts_for_database(database, std::nullopt, seams);
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(room->accounts_synced, 1u);
  // With room again the pass stores the message and clears the error in both places. A text left
  // in memory would keep showing in the list after the success.
  EXPECT_EQ(listed_error(), std::nullopt);
  EXPECT_FALSE(imap_client::unsaved_imap_error(1));
  EXPECT_EQ(test::scalar_text(database, "SELECT count(*) FROM incoming_emails"), "1");
}

TEST_F(SyncPass, AMessageTheParserRefusesIsSkippedAndNamedInLastError) {
  // The empty message takes uid 1 and is the one the parser refuses. The account still counts as
  // synced and the second message is stored.
  ASSERT_TRUE(dovecot->deliver("alice", ""));
  ASSERT_TRUE(dovecot->deliver("alice", test::plain_message("a@example.com", "Readable", "x")));
  account("alice", "alice-secret");
  seams.body_batch = 1;  // also: one UID FETCH per message
  auto outcome = pass();
  EXPECT_EQ(outcome.accounts_synced, 1u);
  EXPECT_EQ(outcome.messages_received, 1u);
  EXPECT_EQ(scalar("SELECT subject FROM incoming_emails"), "Readable");
  // rfind() with position 0 can match only at the start, so this is a test for a prefix. The
  // parser's own words follow it.
  EXPECT_EQ(scalar("SELECT last_error FROM imap_accounts").rfind("UID 1: Unable to parse an incoming message: ", 0), 0u)
      << scalar("SELECT last_error FROM imap_accounts");
}

TEST_F(SyncPass, AStopReplyToACampaignUnsubscribesItsSender) {
  const auto sender = account("alice", "alice-secret");
  const auto list = store.list();
  const auto contact = store.contact("reader@example.com", list);
  const auto campaign = store.campaign(list);
  const auto delivery = store.delivery(campaign, contact, "successful");
  // The stored outbound id has no angle brackets, while the In-Reply-To header of the reply has
  // them, so they must be removed before the two are compared.
  store.exec("UPDATE deliveries SET smtp_account_id = " + std::to_string(sender) +
             ", outbound_message_id = 'quillmarsh.c1.d1.x@localhost', sent_at = CURRENT_TIMESTAMP WHERE id = " +
             std::to_string(delivery));
  // The stop word is acted on when this setting is on, so it has to be set before the pass.
  store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  ASSERT_TRUE(dovecot->deliver(
      "alice", test::plain_message("Reader@Example.com", "Re: news", "STOP",
                                   "In-Reply-To: <quillmarsh.c1.d1.x@localhost>\r\n")));
  auto outcome = pass();
  EXPECT_EQ(outcome.accounts_synced, 1u);
  EXPECT_EQ(scalar("SELECT status FROM contacts WHERE id = " + std::to_string(contact)), "unsubscribed");
  // The contact was found through the quoted Message-ID of the delivery, and the event has to
  // record that way of matching.
  EXPECT_EQ(scalar("SELECT attribution FROM unsubscribe_events"), "message_id");
}

TEST(ChooseUids, NewestHundredPlusAboveTheCursorPlusUnseen) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t uid = 1; uid <= 250; ++uid) all.push_back(uid);
  imap_client::ImapNotificationCursor at240{"INBOX", 9, 240};
  // The newest hundred are 151 to 250. What lies above the cursor, 241 to 250, is already among
  // them, so nothing is added.
  EXPECT_EQ(imap_client::choose_uids(all, {}, at240, "INBOX", 9).size(), 100u);
  imap_client::ImapNotificationCursor at100{"INBOX", 9, 100};
  // Everything above 100 is taken, 101 to 250, which is more than the newest hundred and gives
  // 150.
  EXPECT_EQ(imap_client::choose_uids(all, {}, at100, "INBOX", 9).size(), 150u);
  // Uid 200 is in the newest hundred already and must not appear twice, so only uid 3 is added,
  // which makes 101. It comes first because the result is in ascending order.
  auto with_unseen = imap_client::choose_uids(all, {3, 200}, at240, "INBOX", 9);
  EXPECT_EQ(with_unseen.size(), 101u);
  EXPECT_EQ(with_unseen.front(), 3u);
  EXPECT_EQ(imap_client::choose_uids(all, {}, at100, "INBOX", 8).size(), 100u);  // another UIDVALIDITY
}

TEST(BodyBatches, BoundedByCountAndBytesWithWhatCannotFitLeftOut) {
  const imap_client::BodyLimits limits{.batch_count = 3, .batch_bytes = 100, .largest_message = 80};
  struct Case {
    const char* name;
    std::vector<std::uint32_t> uids;
    std::unordered_map<std::uint32_t, std::uint64_t> sizes;
    std::vector<std::vector<std::uint32_t>> batches;
    std::vector<std::uint32_t> skipped;
  };
  // In "by bytes", 60 + 40 fills the limit of 100 exactly, and the next byte opens a new batch. A
  // message of 81 bytes exceeds the largest size of 80 and is left out, while its neighbours 1 and
  // 3 still share a batch. In the row with missing sizes, 79 bytes would leave room, so the count
  // of 3 is what closes the batch.
  const std::vector<Case> cases = {
      {"small ones by count", {1, 2, 3, 4, 5}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, {{1, 2, 3}, {4, 5}}, {}},
      {"by bytes", {1, 2, 3}, {{1, 60}, {2, 40}, {3, 1}}, {{1, 2}, {3}}, {}},
      {"one too large among others", {1, 2, 3}, {{1, 10}, {2, 81}, {3, 10}}, {{1, 3}}, {2}},
      {"sizes not given count as nothing", {1, 2, 3, 4}, {{2, 79}}, {{1, 2, 3}, {4}}, {}},
      {"only too large ones", {7}, {{7, 1000}}, {}, {7}},
  };
  for (const auto& c : cases) {
    const auto plan = imap_client::plan_body_batches(c.uids, c.sizes, limits);
    EXPECT_EQ(plan.batches, c.batches) << c.name;
    EXPECT_EQ(plan.skipped, c.skipped) << c.name;
  }
}

TEST(NotificationCursor, MatchesOnlyItsMailboxAndUidValidity) {
  using C = imap_client::ImapNotificationCursor;
  struct Case {
    C cursor;
    std::string mailbox;
    std::optional<std::uint32_t> validity;
    // The two expectations use fixed uids: whether uid 7 is announced, and where the cursor stands
    // after a mailbox whose highest uid is 5.
    bool notify_7;
    std::int64_t next_for_5;
  };
  // A matching cursor at 6 announces 7 and stays at 6, because it never moves back to 5. At 7 it
  // no longer announces 7. If the mailbox differs, even in case, or the UIDVALIDITY differs,
  // nothing is announced and the cursor starts again at 5. Two absent UIDVALIDITY values match
  // each other, but an absent mailbox or last uid does not count as a match.
  const std::vector<Case> cases = {
      {C{"INBOX", 3, 6}, "INBOX", 3, true, 6},
      {C{"INBOX", 3, 7}, "INBOX", 3, false, 7},
      {C{"INBOX", 3, 6}, "inbox", 3, false, 5},
      {C{"INBOX", 3, 6}, "INBOX", 4, false, 5},
      {C{"INBOX", std::nullopt, 6}, "INBOX", std::nullopt, true, 6},
      {C{"INBOX", std::nullopt, 6}, "INBOX", 3, false, 5},
      {C{std::nullopt, std::nullopt, 6}, "INBOX", std::nullopt, false, 5},
      {C{"INBOX", 3, std::nullopt}, "INBOX", 3, false, 5},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.cursor.should_notify(c.mailbox, c.validity, 7), c.notify_7) << i;
    EXPECT_EQ(c.cursor.next_uid(c.mailbox, c.validity, 5), c.next_for_5) << i;
  }
}

}  // namespace
