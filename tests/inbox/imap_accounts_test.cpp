// IMAP account settings and their CSV files against Dovecot on loopback, with an in-memory keyring:
// nothing is stored after a failed check or live test, the row and the right keyring entry after a
// good one; list, order and removal; the import's counts and row messages; an export imports again.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "campaign_sending/campaign_fixture.hpp"
#include "fixtures/memory_secret_backend.hpp"
#include "fixtures/scripted_imap_server.hpp"
#include "inbox/imap_accounts.hpp"
#include "inbox/inbox_commands.hpp"
#include "inbox/sync.hpp"
#include "common/base64.hpp"
#include "inbox_support.hpp"
#include "storage/secrets.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using namespace imap_client;

namespace {

// Dovecot's users: one whose password begins and ends with a blank.
const std::string kCarolPassword = " carol pass ";

// Fixture for the tests below: a store, a keyring and a Dovecot server per test, with helpers that
// fill in forms, run the real save or import and read back the row and the keyring entry. The
// members are built before SetUp runs, so the keyring exists when it is installed for the process.
class ImapAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::trusted_ca();
    // The process-wide secret store is swapped for the same object the fixture holds, so a test
    // can plant entries with put and read them with peek while the code under test goes through
    // its usual route. This has to come before the first save or import.
    secrets::replace_process_store_for_tests(keyring);
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start
    // shows its own log instead of a string of connection errors.
    ASSERT_TRUE(dovecot->ok()) << dovecot->log();
  }

  std::shared_ptr<test::MemorySecretBackend> keyring = std::make_shared<test::MemorySecretBackend>();
  test::CampaignStore store;
  std::unique_ptr<test::DovecotServer> dovecot = std::make_unique<test::DovecotServer>(
      test::localhost_certificate(),
      std::vector<test::DovecotUser>{{"alice", "alice-secret"}, {"carol", kCarolPassword}});
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  // Built by a lambda so that the two timeouts change and the other fields keep their defaults.
  // They bound how long a stalled connection can hold up a test.
  ConnectSeams seams = [] {
    ConnectSeams s;
    s.connect_timeout = 3s;
    s.io_timeout = 5s;
    return s;
  }();

  // Adds a sending account and returns its row id, which the IMAP row and both keyring entries are
  // keyed by. Without smtp_password no SMTP entry is written, and a save that asks for the SMTP
  // password is then refused.
  std::int64_t sending_account(const std::string& name, const std::string& from,
                               std::optional<std::string> smtp_password = std::nullopt) {
    const auto id = store.exec(
        "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
        "VALUES (?1, '127.0.0.1', 25, 'none', 'u', ?2, 'me@example.com')",
        {name, from});
    // Comes after the insert because the entry name contains the new id: account 1 is stored as
    // "smtp-account-1".
    if (smtp_password) keyring->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(id), *smtp_password);
    return id;
  }
  // Reads the keyring directly, not through the account code, and gives an empty optional when the
  // account has no IMAP password of its own.
  std::optional<std::string> imap_entry(std::int64_t id) const {
    return keyring->peek(std::string(secrets::kImapService), "imap-account-" + std::to_string(id));
  }
  // A form that would pass for a Dovecot user with the right password. Host, username and mailbox
  // carry a blank on each side so that every successful save also proves they are trimmed; the
  // password is passed exactly as given, since its blanks count.
  models::SaveImapAccountInput form(std::int64_t id, const std::string& user, const std::string& password,
                                    const std::string& security = "tls") const {
    models::SaveImapAccountInput in;
    in.smtp_account_id = id;
    in.host = " 127.0.0.1 ";
    // Dovecot listens on separate ports for the two modes, so the port has to follow the security
    // value. A test that alters in.security afterwards keeps the port chosen here.
    in.port = security == "starttls" ? dovecot->starttls_port() : dovecot->tls_port();
    in.security = security;
    in.username = " " + user + " ";
    in.password = password;
    in.mailbox = " INBOX ";
    in.use_smtp_password = false;
    in.enabled = true;
    return in;
  }
  // Waits for the asynchronous save on the fixture's runtime, so when it returns the live test is
  // over and the row and keyring can be checked at once.
  Result<models::ImapAccount> save(models::SaveImapAccountInput in) {
    return runtime.block_on(save_imap_account_for_database(runtime, store.database(), std::move(in), seams));
  }
  std::string row_of(std::int64_t id) const {
    return store.scalar("SELECT host || '|' || port || '|' || security || '|' || username || '|' || mailbox || '|' || "
                        "use_smtp_password || enabled || '|' || sort_order FROM imap_accounts WHERE smtp_account_id = " +
                        std::to_string(id));
  }
  // For imports that should succeed as a whole; rejected rows still count as success and show up
  // in the counts and messages. A failure is recorded with EXPECT, because ASSERT cannot be used
  // in a function that returns a value, and the caller goes on with an empty result.
  models::ImportResult import(const std::string& filename, const std::string& content) {
    auto result = import_imap_accounts_for_database(store.database(), {filename, content}, seams);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : models::ImportResult{};
  }
};

// Each case spoils one field of a form that would otherwise log in as carol, so the error can be
// traced to that field. The early cases fail on the form or the stored accounts; the last two get
// as far as the server.
TEST_F(ImapAccounts, AFailedCheckOrLiveTestStoresNothing) {
  const auto id = sending_account("Main", "main@example.com");
  struct Case {
    std::function<void(models::SaveImapAccountInput&)> change;
    std::string error;
  };
  const std::string incomplete = "Enter a complete and valid IMAP configuration.";
  // Security has to match exactly here, so "TLS" and " tls" are refused although the CSV import
  // accepts such spellings. Ports 0 and 65536 lie just outside the range 1 to 65535. A blank host
  // or mailbox is empty once trimmed, and 999 is an id no account has.
  const std::vector<Case> cases{
      {[](auto& in) { in.security = "TLS"; }, incomplete},
      {[](auto& in) { in.security = " tls"; }, incomplete},
      {[](auto& in) { in.security = "none"; }, incomplete},
      {[](auto& in) { in.port = 0; }, incomplete},
      {[](auto& in) { in.port = 65536; }, incomplete},
      {[](auto& in) { in.host = "  "; }, incomplete},
      {[](auto& in) { in.username = ""; }, incomplete},
      {[](auto& in) { in.mailbox = " "; }, incomplete},
      {[](auto& in) { in.smtp_account_id = 999; }, "The selected sending account no longer exists."},
      {[](auto& in) { in.use_smtp_password = true; }, "The SMTP password has not been configured."},
      {[](auto& in) { in.password = ""; }, "Enter the IMAP password before saving this account."},
      {[](auto& in) { in.mailbox = "Nowhere"; }, "Unable to open mailbox Nowhere: "},
      {[](auto& in) { in.password = "carol pass"; }, "IMAP"},  // trimmed is wrong: the login error
  };
  for (const auto& [change, error] : cases) {
    // A fresh form each time, so that one case's change does not carry over into the next.
    auto in = form(id, "carol", kCarolPassword);
    change(in);
    auto saved = save(in);
    ASSERT_FALSE(saved) << error;
    // The two cases that reach the server have text in their errors that the server may word
    // differently, so a fragment is searched for. The others are fixed messages and are compared
    // whole.
    if (error.ends_with(": ") || error == "IMAP") {
      EXPECT_NE(saved.error().find(error), std::string::npos) << saved.error();
    } else {
      EXPECT_EQ(saved.error(), error);
    }
  }
  // Checked once after the loop: a row or password stored by any of the cases would still be
  // there.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM imap_accounts"), "0");
  EXPECT_FALSE(imap_entry(id));
}

// One long sequence in which each step relies on the state left by the one before: main starts
// with its own IMAP password, news uses its SMTP password, and both are then resaved, listed,
// reordered and deleted.
TEST_F(ImapAccounts, SaveListReorderAndDelete) {
  const auto main = sending_account("Main", "main@example.com");
  // The SMTP password equals the one Dovecot has for alice, which is what lets news pass the live
  // test later without an IMAP password. Main has no SMTP password yet.
  const auto news = sending_account("News", "news@example.com", "alice-secret");
  auto saved = save(form(main, "carol", kCarolPassword));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(row_of(main), "127.0.0.1|" + std::to_string(dovecot->tls_port()) + "|tls|carol|INBOX|01|1");
  EXPECT_EQ(imap_entry(main), kCarolPassword);  // exactly as typed
  // The whole text is compared, so a renamed, added or reordered field fails here. The password
  // does not appear; passwordMissing is all that is said about it.
  EXPECT_EQ(models::to_json_text(*saved),
            "{\"smtpAccountId\":" + std::to_string(main) +
                ",\"accountName\":\"Main\",\"email\":\"main@example.com\",\"host\":\"127.0.0.1\",\"port\":" +
                std::to_string(dovecot->tls_port()) +
                ",\"security\":\"tls\",\"username\":\"carol\",\"mailbox\":\"INBOX\",\"useSmtpPassword\":false,"
                "\"enabled\":true,\"lastSyncedAt\":null,\"lastError\":null,\"unreadCount\":0,\"totalCount\":0,"
                "\"passwordMissing\":false}");

  auto second = form(news, "alice", "", "starttls");
  second.use_smtp_password = true;
  second.enabled = false;
  ASSERT_TRUE(save(second));
  // The ending "10|2" reads: SMTP password used, disabled, second place. A new account is put
  // after the existing ones.
  EXPECT_EQ(row_of(news), "127.0.0.1|" + std::to_string(dovecot->starttls_port()) + "|starttls|alice|INBOX|10|2");
  EXPECT_FALSE(imap_entry(news));

  // Resaving with no password tests with and keeps the stored one, its place, history and cursor.
  store.exec("UPDATE imap_accounts SET last_error = 'old', last_synced_at = 'then', created_at = '2000-01-01', "
             "notification_mailbox = 'INBOX', notification_last_uid = 7 WHERE smtp_account_id = " + std::to_string(main));
  auto again = form(main, "carol", "");
  again.enabled = false;
  ASSERT_TRUE(save(again));
  EXPECT_EQ(row_of(main), "127.0.0.1|" + std::to_string(dovecot->tls_port()) + "|tls|carol|INBOX|00|1");
  // A good save clears last_error and leaves the other values alone. The coalesce is needed
  // because in SQLite joining NULL to text gives NULL, which would hide the rest. The parts are
  // "null", "then", "2000-01-01", "INBOX" and "7".
  EXPECT_EQ(store.scalar("SELECT coalesce(last_error, 'null') || last_synced_at || created_at || notification_mailbox "
                         "|| notification_last_uid FROM imap_accounts WHERE smtp_account_id = " + std::to_string(main)),
            "nullthen2000-01-01INBOX7");
  EXPECT_EQ(imap_entry(main), kCarolPassword);

  // Counts of the local inbox folder.
  for (const auto& [uid, read, folder] : std::vector<std::tuple<int, int, std::string>>{
           {1, 0, "inbox"}, {2, 1, "inbox"}, {3, 0, "spam"}}) {
    store.exec("INSERT INTO incoming_emails (smtp_account_id, uid, received_at, is_read, local_folder) VALUES (" +
               std::to_string(main) + ", " + std::to_string(uid) + ", '2026-01-01T00:00:00Z', " + std::to_string(read) +
               ", '" + folder + "')");
  }
  auto listed = list_imap_accounts(store.database());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].smtp_account_id, main);
  // Of the three messages, uids 1 and 2 are in the inbox and uid 1 is unread, giving 1 unread of
  // 2. The unread one in spam counts towards neither number.
  EXPECT_EQ((*listed)[0].unread_count, 1);
  EXPECT_EQ((*listed)[0].total_count, 2);

  // The ids are given in the wanted order; sort_order is renumbered from 1 and the list comes back
  // in that order.
  auto reordered = reorder_imap_accounts(store.database(), {news, main});
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ((*reordered)[0].smtp_account_id, news);
  EXPECT_EQ(store.column("SELECT smtp_account_id, sort_order FROM imap_accounts ORDER BY sort_order"),
            (std::vector<std::string>{std::to_string(news) + "|1", std::to_string(main) + "|2"}));
  // The list has to name every account exactly once. With two accounts present, these fail in turn
  // for one left out, one repeated, an unknown id in place of main, and none at all.
  for (const auto& ids : std::vector<std::vector<std::int64_t>>{{news}, {news, main, main}, {news, main, 999}, {}}) {
    EXPECT_EQ(test::error_of(reorder_imap_accounts(store.database(), ids)),
              "The account order is outdated. Refresh Accounts and try again.");
  }

  // Switching to the SMTP password removes the IMAP entry after the test passes.
  keyring->put(std::string(secrets::kSmtpService), "smtp-account-" + std::to_string(main), kCarolPassword);
  // The SMTP entry put in the keyring just before holds carol's password, so this save can log in
  // without the IMAP entry it is about to drop.
  auto smtp = form(main, "carol", "");
  smtp.use_smtp_password = true;
  ASSERT_TRUE(save(smtp));
  EXPECT_FALSE(imap_entry(main));
  // With the IMAP entry gone, an empty password has nothing to fall back on. The SMTP password is
  // still in the keyring but is not borrowed unless the form asks for it.
  EXPECT_EQ(test::error_of(save(form(main, "carol", ""))), "Enter the IMAP password before saving this account.");

  // News uses the SMTP password and has no IMAP entry, so one is planted to show that deleting
  // clears the keyring whatever the row says.
  keyring->put(std::string(secrets::kImapService), "imap-account-" + std::to_string(news), "left over");
  ASSERT_TRUE(delete_imap_account(store.database(), news));
  ASSERT_TRUE(delete_imap_account(store.database(), news));  // already gone
  EXPECT_FALSE(imap_entry(news));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM imap_accounts"), "1");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM smtp_accounts"), "2");
  ASSERT_TRUE(delete_imap_account(store.database(), main));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM incoming_emails"), "3");  // messages stay
  // The same empty list that was refused above is now right, since it matches an empty set of
  // accounts.
  auto empty = reorder_imap_accounts(store.database(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Runs one file with good and bad rows, then exports the result and imports that text again. Bad
// rows are reported and skipped while the rows after them still go in.
TEST_F(ImapAccounts, CsvImportTestsEveryRowAndAnExportImportsUnchanged) {
  const auto main = sending_account("Main", "main@example.com", "alice-secret");
  const auto named = sending_account("Named Only", "named@example.com");
  const auto third = sending_account("Third", "third@example.com");
  const std::string tls = std::to_string(dovecot->tls_port());
  const std::string starttls = std::to_string(dovecot->starttls_port());
  // The header is row 1, so data starts at row 2. Row 2 also covers a padded upper-case header, an
  // email matched regardless of case, a port with a plus sign, and blank cells that mean INBOX and
  // the SMTP password. Row 5 lacks host and username too, yet gets the port message, which fixes
  // the order of the checks.
  const std::string file =
      " ACCOUNT_EMAIL ,Host,port,security,username,password,mailbox,use_smtp_password,enabled,account_name\n"
      "MAIN@example.com,127.0.0.1,+" + starttls + ", StartTLS ,alice,,,,no,\n"                    // row 2: SMTP password
      "nobody@example.com,127.0.0.1," + tls + ",TLS,carol," + kCarolPassword + ",,No,,Named Only\n"  // row 3: by name
      "third@example.com,127.0.0.1,0,tls,carol,x,,false,,\n"                                  // row 4: bad port
      "third@example.com,,99999,tls,,x,,false,,\n"                                            // row 5: port first
      "third@example.com,127.0.0.1," + tls + ",none,carol,x,,false,,\n"                       // row 6: security
      "third@example.com,,993,ssl,carol,x,,false,,\n"                                         // row 7: host
      "stranger@example.com,127.0.0.1," + tls + ",tls,carol,x,,false,,\n"                     // row 8: no account
      "third@example.com,127.0.0.1," + tls + ",tls,carol,,,0,,\n"                             // row 9: no password
      "third@example.com,127.0.0.1," + tls + ",ssl,carol,wrong,,0,,\n"                        // row 10: login
      "named@example.com,127.0.0.1," + tls + ",SSL,carol,\"" + kCarolPassword + "\",INBOX,disabled,2,\n";  // 11: update
  auto result = import("accounts.csv", file);
  // Ten data rows: 2 and 3 create accounts, 11 updates the one row 3 created, and 4 to 10 are
  // invalid. Messages number eight, the general notice and then one for each invalid row.
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.updated, 1u);
  EXPECT_EQ(result.invalid, 7u);
  EXPECT_EQ(result.duplicates + result.skipped + result.risky, 0u);
  ASSERT_EQ(result.messages.size(), 8u);
  EXPECT_EQ(result.messages[0],
            "IMAP passwords are never included in exported files. Imported accounts are connection-tested before they "
            "are saved.");
  EXPECT_EQ(result.messages[1], "Row 4: Enter a valid IMAP port.");
  EXPECT_EQ(result.messages[2], "Row 5: Enter a valid IMAP port.");
  EXPECT_EQ(result.messages[3], "Row 6: Choose TLS, SSL, or STARTTLS for IMAP security.");
  EXPECT_EQ(result.messages[4], "Row 7: Account email, host, and username are required.");
  EXPECT_EQ(result.messages[5],
            "Row 8: No sending account matches stranger@example.com. Import or create that SMTP account first.");
  EXPECT_EQ(result.messages[6], "Row 9: Enter the IMAP password in the import file, or enable use_smtp_password.");
  EXPECT_TRUE(result.messages[7].starts_with("Row 10: ")) << result.messages[7];
  EXPECT_EQ(row_of(main), "127.0.0.1|" + starttls + "|starttls|alice|INBOX|10|1");
  // Row 11 changed the security from tls to ssl and kept second place. Its "disabled" turns the
  // SMTP password off, while its "2" is not one of the words for false and so leaves the account
  // enabled.
  EXPECT_EQ(row_of(named), "127.0.0.1|" + tls + "|ssl|carol|INBOX|01|2");  // the later row's values
  EXPECT_EQ(row_of(third), "<none>");
  EXPECT_FALSE(imap_entry(main));
  EXPECT_EQ(imap_entry(named), kCarolPassword);  // the blanks kept

  // An empty-password export imports back unchanged, tested with the stored passwords.
  auto exported = export_imap_accounts(store.database(), (store.folder() / "out").string());
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, (store.folder() / "out.csv").string());
  std::ifstream in(*exported);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "account_name,account_email,host,port,security,username,password,mailbox,use_smtp_password,enabled\n"
                  "Main,main@example.com,127.0.0.1," + starttls + ",starttls,alice,,INBOX,true,false\n"
                  "Named Only,named@example.com,127.0.0.1," + tls + ",ssl,carol,,INBOX,false,true\n");
  // created_at and sort_order are part of the snapshot because an update through import must not
  // renew or move them.
  const std::string stable =
      "SELECT smtp_account_id, host, port, security, username, mailbox, use_smtp_password, enabled, sort_order, "
      "created_at FROM imap_accounts ORDER BY smtp_account_id";
  const auto before = store.column(stable);
  // The exported password cells are empty. Main is tested with its SMTP password and Named Only
  // with its stored IMAP entry, unlike row 9 above, whose account had nothing stored.
  auto again = import("again.csv", text);
  EXPECT_EQ(again.updated, 2u);
  EXPECT_EQ(again.invalid, 0u) << (again.messages.size() > 1 ? again.messages[1] : "");
  EXPECT_EQ(store.column(stable), before);
  EXPECT_EQ(imap_entry(named), kCarolPassword);
}

// Logging out is part of the live test: login and mailbox succeed here, yet a refused LOGOUT alone
// is enough to keep the account from being stored, by form or by file.
TEST_F(ImapAccounts, AServerThatRefusesLogoutFailsTheTestOfASaveAndOfAnImportedRow) {
  test::ImapScript script;
  script.steps["LOGOUT"] = {"{tag} NO logout refused\r\n"};
  test::ScriptedImapServer server(test::localhost_certificate(), script);
  const auto id = sending_account("Main", "main@example.com");
  auto in = form(id, "carol", "anything");
  // The form points at Dovecot by default, so the port is redirected to the scripted server.
  in.port = server.port();
  auto saved = save(in);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Unable to close the IMAP test: ")) << saved.error();
  EXPECT_NE(saved.error().find("refused"), std::string::npos) << saved.error();

  // This header has no mailbox, enabled or account_name column; those are optional, and the row
  // still gets as far as the connection test.
  auto result = import("accounts.csv", "account_email,host,port,security,username,password,use_smtp_password\n"
                                       "main@example.com,127.0.0.1," + std::to_string(server.port()) + ",tls,carol,x,false\n");
  EXPECT_EQ(result.imported + result.updated, 0u);
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_TRUE(result.messages[1].starts_with("Row 2: Unable to close the IMAP test: ")) << result.messages[1];
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM imap_accounts"), "0");
  EXPECT_FALSE(imap_entry(id));
}

// Rules for the file itself and for single cells, checked without a server: which columns are
// required, which separator is used, and how booleans, ports and whole rows are read.
TEST_F(ImapAccounts, CsvFileRules) {
  EXPECT_EQ(test::error_of(import_imap_accounts_for_database(
                store.database(), {"a.csv", "account_email,host,port,security,username\n"}, seams)),
            "The IMAP import is missing the password column.");
  EXPECT_EQ(test::error_of(import_imap_accounts_for_database(store.database(), {"a.csv", ""}, seams)),
            "The IMAP import is missing the account_email column.");
  // The extension is matched regardless of case, so "a.TXT" is split on "|". A header without rows
  // is a valid import with zero counts, and its one message is the general notice.
  auto header_only = import("a.TXT", "account_email|host|port|security|username|password\n");
  EXPECT_EQ(header_only.imported + header_only.invalid, 0u);
  EXPECT_EQ(header_only.messages.size(), 1u);
  // "|" only for a .txt name: read with "," this header lacks every column.
  EXPECT_EQ(test::error_of(import_imap_accounts_for_database(
                store.database(), {"a.csv", "account_email|host|port|security|username|password\n"}, seams)),
            "The IMAP import is missing the account_email column.");
  // Just four words mean false, after trimming and lower-casing. Everything else is true, the
  // empty cell and even "off" among them, so a misspelt value turns a setting on.
  for (const auto& [text, value] : std::vector<std::pair<std::string, bool>>{
           {"No", false}, {"FALSE", false}, {"0", false}, {" disabled ", false}, {"", true}, {"yes", true},
           {"off", true}, {"2", true}}) {
    EXPECT_EQ(parse_import_bool(text), value) << text;
  }
  const csv::Columns columns = csv::columns_of({"account_email", "host", "port", "security", "username", "password"});
  // The whole cell has to be a number from 1 to 65535. One leading plus is allowed, as in "+993"
  // below, but "+-5" shows that it cannot hide a second sign.
  for (const std::string port : {"0", "65536", "-1", "99a", "", "+-5"}) {
    EXPECT_EQ(test::error_of(parse_imap_import_row({"a@b.example", "h", port, "tls", "u", ""}, columns)),
              "Enter a valid IMAP port.")
        << port;
  }
  // All cells are trimmed except the password, and the email and security are also lower-cased.
  // The columns for mailbox and use_smtp_password are absent here and give the same defaults as
  // blank cells: INBOX and true.
  auto row = parse_imap_import_row({" A@B.example ", " h ", "+993", " SSL ", " u ", " pw "}, columns);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->account_email, "a@b.example");
  EXPECT_EQ(row->security, "ssl");
  EXPECT_EQ(row->port, 993);
  EXPECT_EQ(row->password, " pw ");
  EXPECT_EQ(row->mailbox, "INBOX");
  EXPECT_TRUE(row->use_smtp_password);
}

// Follows one message from delivery through sync, listing and a change by the user to a second
// sync, then reads its attachment back in two ways.
TEST_F(ImapAccounts, ASynchronisedMessageIsFiledFlaggedAndItsAttachmentSavedByteForByte) {
  const std::string pdf_base64 = "JVBERi0xLjQK/wABAg==";
  ASSERT_TRUE(dovecot->deliver(
      "alice",
      "From: Parts <parts@example.com>\r\nTo: alice@localhost\r\nSubject: With parts\r\n"
      "Date: Mon, 14 Dec 2026 09:01:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
      "--m\r\nContent-Type: application/pdf; name=\"offer.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          pdf_base64 + "\r\n--m--\r\n"));
  const auto id = sending_account("Main", "main@example.com", "alice-secret");
  auto in = form(id, "alice", "");
  in.use_smtp_password = true;
  ASSERT_TRUE(save(in));
  SyncSeams sync;
  sync.connect = seams;
  auto outcome = sync_imap_accounts_for_database(store.database(), id, sync);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->messages_received, 1u);

  // The search text is lower case and the subject is "With parts", so the match ignores case.
  auto listed = list_incoming_emails(store.database(), id, "with parts", false, "inbox");
  ASSERT_TRUE(listed && listed->size() == 1);
  // Refers into listed, which therefore has to outlive it. It is a snapshot: the changes below do
  // not alter it, and the ids it holds stay usable.
  const auto& email = listed->front();
  ASSERT_EQ(email.attachments.size(), 1u);
  ASSERT_TRUE(email.attachments[0].id);
  models::UpdateIncomingEmailInput update;
  update.email_id = email.id;
  update.is_starred = true;
  update.local_folder = "trash";
  ASSERT_TRUE(update_incoming_email(store.database(), update));
  EXPECT_EQ(list_incoming_emails(store.database(), id, "", false, "trash")->size(), 1u);
  // The message is starred but lies in the trash, and the starred view leaves it out.
  EXPECT_TRUE(list_incoming_emails(store.database(), id, "", false, "starred")->empty());

  // A second pass keeps the user's folder and starred choice.
  ASSERT_TRUE(sync_imap_accounts_for_database(store.database(), id, sync));
  EXPECT_EQ(store.scalar("SELECT local_folder || is_starred FROM incoming_emails"), "trash1");

  const auto target = store.folder() / "offer copy.pdf";
  // The file goes to exactly the path asked for, under a name other than the attachment's own.
  ASSERT_TRUE(save_incoming_attachment(store.database(), *email.attachments[0].id, target.string()));
  // Binary mode matters where text mode translates line ends, since the comparison is byte for
  // byte.
  std::ifstream file(target, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(file), {});
  EXPECT_EQ(base64::encode(bytes), pdf_base64);
  // The second way to the same bytes: straight from the store as base64, with the filename from
  // the message and not that of the saved copy.
  auto content = get_incoming_attachment_content(store.database(), *email.attachments[0].id);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->base64_data, pdf_base64);
  EXPECT_EQ(content->filename, "offer.pdf");
}

}  // namespace
