// The inbox commands on a seeded store: views, search, order (the same as a sort of whole rows), the
// list limit beside whole counts, the user's flags, blocking in one transaction, and attachments
// handed out or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "campaign_sending/campaign_fixture.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "inbox/inbox_commands.hpp"
#include "test_support/expected.hpp"

using namespace quillmarsh;
using namespace imap_client;

namespace {

// Checks the inbox commands by seeding rows with plain SQL, calling a command on the store's
// database, and comparing its answer or the rows left behind with known values. GoogleTest builds
// a new fixture for each test, so the two accounts and the uid counter start over every time.
// Small cases go in through message() and are often read back through subjects(). The larger ones
// are seeded by one recursive INSERT whose modulo rules fix each row's folder and flags, and two
// of those tests compare the command with a simpler query written here.
class InboxCommands : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in order of declaration, and both account
  // ids below come from inserts into this store.
  test::CampaignStore store;
  std::int64_t account = store.exec(
      "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
      "VALUES ('Main', 'h', 25, 'none', 'u', 'main@example.com', 'me@example.com')");
  std::int64_t other = store.exec(
      "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
      "VALUES ('Other', 'h', 25, 'none', 'u', 'other@example.com', 'me@example.com')");
  // Raised before each insert in message(), so no two of its messages share a uid. Tests that mix
  // message() with a bulk insert start the bulk uids at 1000 to stay clear of these.
  int uid = 0;

  // One message; its id.
  std::int64_t message(const std::string& subject, const std::string& folder = "inbox", const std::string& extra = "",
                       std::int64_t on = 0, const std::string& received = "2026-12-01T10:00:00+00:00",
                       const std::string& sender = "writer@example.com") {
    // A default argument cannot name a non-static member, so 0 stands for the main account here.
    // The values are bound, so a subject may hold quotes or "%".
    const auto id =
        store.exec("INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, snippet, "
                   "received_at, local_folder) VALUES (?1, ?2, 'Writer', ?3, ?4, 'snippet text', ?5, ?6)",
                   {std::to_string(on ? on : account), std::to_string(++uid), sender, subject, received, folder});
    // The extra text is pasted into SET as SQL, so it must be a list of column assignments such as
    // "is_pinned = 1, is_read = 1".
    if (!extra.empty()) store.exec("UPDATE incoming_emails SET " + extra + " WHERE id = " + std::to_string(id));
    return id;
  }

  // Only the subjects, in the order listed. A refused list is recorded as a failure and answered
  // as an empty vector, because the ASSERT macros cannot be used in a function that returns a
  // value.
  std::vector<std::string> subjects(std::optional<std::int64_t> on, const std::string& search, bool unread,
                                    const std::string& folder) {
    auto list = list_incoming_emails(store.database(), on, search, unread, folder);
    EXPECT_TRUE(list) << (list ? "" : list.error());
    std::vector<std::string> out;
    if (list) {
      for (const auto& e : *list) out.push_back(e.subject);
    }
    return out;
  }
  using Subjects = std::vector<std::string>;
};

// Pinned messages come first, then the latest instant, then the highest id. The times carry
// different offsets, so sorting them as text would go wrong: "same time b" at 12:00+02:00 is 10:00
// UTC, equal to "same time a", and wins only by its later id.
TEST_F(InboxCommands, ViewsSearchAndOrder) {
  message("old pinned", "inbox", "is_pinned = 1", 0, "2026-01-01T00:00:00+00:00");
  message("newest", "inbox", "", 0, "2026-12-02T09:00:00+02:00");
  message("same time a", "inbox", "is_read = 1", 0, "2026-12-01T10:00:00+00:00");
  message("same time b", "inbox", "", 0, "2026-12-01T12:00:00+02:00");  // the same instant, a later id
  message("sent copy", "sent", "is_starred = 1, is_read = 1", 0, "2026-11-01T00:00:00Z");
  message("starred spam", "spam", "is_starred = 1, is_important = 1");
  message("starred trash", "trash", "is_starred = 1");
  message("a draft", "drafts", "is_important = 1");
  message("other 100% sure", "inbox", "is_important = 1", other, "2026-11-02T00:00:00Z");

  // Sent mail belongs to "all", while drafts, spam and trash do not, which leaves six of the nine
  // messages.
  EXPECT_EQ(subjects(std::nullopt, "", false, "all"),
            (Subjects{"old pinned", "newest", "same time b", "same time a", "other 100% sure", "sent copy"}));
  // A search of spaces alone counts as no search, and the folder name is trimmed and matched in
  // any case.
  EXPECT_EQ(subjects(account, "  ", false, " Inbox "), (Subjects{"old pinned", "newest", "same time b", "same time a"}));
  EXPECT_EQ(subjects(account, "", true, "inbox"), (Subjects{"old pinned", "newest", "same time b"}));
  // Three messages are starred besides the rest, but the ones in spam and trash stay hidden from
  // this view, so only the sent copy is left.
  EXPECT_EQ(subjects(std::nullopt, "", false, "starred"), (Subjects{"sent copy"}));
  EXPECT_EQ(subjects(std::nullopt, "", false, "important"), (Subjects{"a draft", "other 100% sure"}));  // drafts too
  for (const char* folder : {"spam", "trash", "drafts", "sent"}) {
    EXPECT_EQ(subjects(std::nullopt, "", false, folder).size(), 1u) << folder;
  }
  // The user's "%" and "_" are wildcards; the search spans name, address, subject and snippet in any case.
  EXPECT_EQ(subjects(std::nullopt, "SAME TIME", false, "all"), (Subjects{"same time b", "same time a"}));
  // The text becomes a pattern with "%" on both sides, so "same%b" needs a "b" somewhere after
  // "same". The "same time a" row has none in its subject or snippet.
  EXPECT_EQ(subjects(std::nullopt, "same%b", false, "all"), (Subjects{"same time b"}));
  EXPECT_EQ(subjects(std::nullopt, "ne_est", false, "all"), (Subjects{"newest"}));
  EXPECT_EQ(subjects(std::nullopt, "100%", false, "all"), (Subjects{"other 100% sure"}));
  // The six messages of the "all" view share this sender, so a match on the address finds each of
  // them.
  EXPECT_EQ(subjects(std::nullopt, "WRITER@EXAMPLE", false, "all").size(), 6u);
  // The quote is looked for as ordinary text and no message holds it, so the answer is an empty
  // list and not an SQL error.
  EXPECT_EQ(subjects(std::nullopt, "' OR 1=1 --", false, "all"), Subjects{});
  // An unknown folder is an error, so a caller can tell it from a folder with no messages.
  EXPECT_EQ(test::error_of(list_incoming_emails(store.database(), std::nullopt, "", false, "archive")),
            "Choose a valid inbox folder.");

  // The account's name and address are not columns of the message row; they come from the account
  // it belongs to.
  auto list = list_incoming_emails(store.database(), account, "newest", false, "all");
  ASSERT_TRUE(list && list->size() == 1);
  const auto& e = list->front();
  EXPECT_EQ(e.account_name, "Main");
  EXPECT_EQ(e.account_email, "main@example.com");
  EXPECT_EQ(e.sender_email, "writer@example.com");
  EXPECT_TRUE(e.attachments.empty());
}

// With 300 seeded rows, each tenth goes to trash: 30 there and 270 in the inbox. Odd rows are
// starred, which makes 150, and none of them is in trash because multiples of ten are even. All
// mail is the 270 plus the one sent message, 271.
TEST_F(InboxCommands, TheListStopsAt250WhileTheCountsAreWhole) {
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO incoming_emails (smtp_account_id, uid, subject, received_at, local_folder, is_starred) "
             "SELECT " + std::to_string(account) + ", 1000 + i, 'm' || i, '2026-12-01T10:00:00Z', "
             "CASE WHEN i % 10 = 0 THEN 'trash' ELSE 'inbox' END, i % 2 FROM n");
  message("sent", "sent");
  message("other", "spam", "", other);
  auto list = list_incoming_emails(store.database(), std::nullopt, "", false, "inbox");
  ASSERT_TRUE(list) << list.error();
  // 270 messages match, so the list is cut at its limit, while the counts below still say 270.
  EXPECT_EQ(list->size(), 250u);
  auto counts = list_inbox_folder_counts(store.database(), std::nullopt);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(models::to_json_text(*counts),
            R"({"inbox":270,"starred":150,"allMail":271,"drafts":0,"important":0,"sent":1,"spam":1,"trash":30})");
  auto mine = list_inbox_folder_counts(store.database(), other);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->spam, 1);
  EXPECT_EQ(mine->inbox, 0);
  // An account id that does not exist gives zero for every folder and no error.
  auto none = list_inbox_folder_counts(store.database(), 999);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, models::InboxFolderCounts{});
}

// Every folder with every mix of read, starred and important, over two accounts: the counts, taken per
// group of flags, equal those of each message looked at one by one.
TEST_F(InboxCommands, FolderCountsEqualACountOfEveryMessage) {
  // Folder and flags repeat every 12 rows and the account every 5, so the pattern repeats every 60
  // rows and 420 rows hold it seven times. Row 10, for example, goes to the other account (10 % 5
  // = 0), into trash (10 % 6 = 4), unread, starred (10 / 2 = 5, odd) and not important (10 / 4 =
  // 2).
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 420) "
             "INSERT INTO incoming_emails (smtp_account_id, uid, subject, received_at, local_folder, is_read, "
             "is_starred, is_important) SELECT CASE WHEN i % 5 = 0 THEN " + std::to_string(other) + " ELSE " +
             std::to_string(account) + " END, 2000 + i, 'm' || i, '2026-12-01T10:00:00Z', "
             "CASE i % 6 WHEN 0 THEN 'inbox' WHEN 1 THEN 'sent' WHEN 2 THEN 'drafts' WHEN 3 THEN 'spam' "
             "WHEN 4 THEN 'trash' ELSE 'inbox' END, i % 2, (i / 2) % 2, (i / 4) % 3 = 0 FROM n");
  // The reference answer: a separate COUNT for each field, with no grouping, so it shares no logic
  // with the command's query.
  const auto one_by_one = [&](std::optional<std::int64_t> on) {
    const std::string where = on ? " WHERE smtp_account_id = " + std::to_string(*on) : "";
    const auto count = [&](const std::string& condition) {
      // The condition needs WHERE when no account is given and AND when the account filter has
      // already opened the clause.
      return std::stoll(store.scalar("SELECT COUNT(*) FROM incoming_emails" +
                                     (where.empty() ? " WHERE " : where + " AND ") + condition));
    };
    models::InboxFolderCounts expected;
    expected.inbox = count("local_folder = 'inbox'");
    expected.starred = count("is_starred = 1 AND local_folder NOT IN ('spam', 'trash')");
    // All mail leaves out drafts, but the starred and important counts keep them; only spam and
    // trash are left out of those two.
    expected.all_mail = count("local_folder NOT IN ('drafts', 'spam', 'trash')");
    expected.drafts = count("local_folder = 'drafts'");
    expected.important = count("is_important = 1 AND local_folder NOT IN ('spam', 'trash')");
    expected.sent = count("local_folder = 'sent'");
    expected.spam = count("local_folder = 'spam'");
    expected.trash = count("local_folder = 'trash'");
    return expected;
  };
  for (std::optional<std::int64_t> on : {std::optional<std::int64_t>(), std::optional(account), std::optional(other)}) {
    auto counts = list_inbox_folder_counts(store.database(), on);
    ASSERT_TRUE(counts) << counts.error();
    const auto expected = one_by_one(on);
    EXPECT_EQ(models::to_json_text(*counts), models::to_json_text(expected)) << (on ? *on : 0);
    // The product is zero as soon as one factor is, so this proves the seed put something in each
    // of these four and the equality above did not merely compare zeros.
    EXPECT_GT(expected.starred * expected.important * expected.drafts * expected.trash, 0);
  }
  // The counts and the accounts' unread counts read the flags index alone, in its order.
  for (const std::string& sql :
       {std::string(kInboxFolderCountsSql),
        std::string("SELECT count(*) FROM incoming_emails WHERE smtp_account_id = ?1 AND local_folder = 'inbox' "
                    "AND is_read = 0")}) {
    std::string plan;
    for (const auto& row : store.column("EXPLAIN QUERY PLAN " + sql)) plan += row + "\n";
    // "COVERING INDEX" in SQLite's plan means that the query is answered from the index without
    // reading the table's rows. A "TEMP B-TREE" would mean a separate sort for the grouping, which
    // is what the next check rules out.
    EXPECT_NE(plan.find("COVERING INDEX idx_incoming_email_flags"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// The list reads its page through the listing index; every view, search and filter answers the same
// messages in the same order as one SELECT that sorts whole rows (the list's earlier form).
TEST_F(InboxCommands, TheListAnswersAsASortOfWholeRowsWould) {
  // Folders, flags, pins, senders in mixed case, accented text in both cases, instants written in several
  // zones (ties included) and a date SQLite cannot read, over both accounts.
  store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
             "INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, snippet, "
             "received_at, local_folder, is_read, is_starred, is_important, is_pinned) SELECT "
             "CASE WHEN i % 3 = 0 THEN " + std::to_string(other) + " ELSE " + std::to_string(account) + " END, i, "
             "CASE WHEN i % 4 = 0 THEN 'Ana Ruiz' ELSE 'Bo ' || (i % 13) END, "
             "CASE WHEN i % 5 = 0 THEN 'Billing@Example.com' ELSE 'p' || (i % 17) || '@example.org' END, "
             "CASE WHEN i % 9 = 0 THEN 'Your INVOICE ' || i WHEN i % 11 = 0 THEN '50% off_now' ELSE 'Note ' || i END, "
             "CASE WHEN i % 7 = 0 THEN 'Café crème ' || i WHEN i % 13 = 0 THEN 'CAFÉ CRÈME ' || i ELSE 'plain text' END, "
             "CASE WHEN i % 50 = 0 THEN 'not a date' WHEN i % 2 = 0 "
             "THEN strftime('%Y-%m-%dT%H:%M:%SZ', 1765000000 - (i / 4) * 3600, 'unixepoch') "
             "ELSE strftime('%Y-%m-%dT%H:%M:%S+02:00', 1765007200 - (i / 4) * 3600, 'unixepoch') END, "
             "CASE i % 10 WHEN 0 THEN 'trash' WHEN 1 THEN 'spam' WHEN 2 THEN 'sent' WHEN 3 THEN 'drafts' ELSE 'inbox' END, "
             "i % 2, i % 7 = 1, i % 8 = 4, i % 23 = 0 FROM n");
  // The reference query; {view} is filled in for each view. datetime() turns every zone into UTC,
  // so seeded rows 4 to 7 share one instant and fall back to the id. For 'not a date' it gives
  // NULL, which SQLite sorts last in descending order, within the pinned and the unpinned rows
  // alike.
  const std::string earlier =
      "SELECT e.id FROM incoming_emails e JOIN smtp_accounts s ON s.id = e.smtp_account_id WHERE {view} "
      "AND (?1 IS NULL OR e.smtp_account_id = ?1) AND (?2 = '%%' OR lower(e.sender_name || ' ' || e.sender_email "
      "|| ' ' || e.subject || ' ' || e.snippet) LIKE ?2) AND (?3 = 0 OR e.is_read = 0) "
      "ORDER BY e.is_pinned DESC, datetime(e.received_at) DESC, e.id DESC LIMIT 250";
  // Each view's rule as an SQL condition on the message row, keyed by the folder name the command
  // takes.
  const std::map<std::string, std::string> views{
      {"all", "e.local_folder NOT IN ('drafts', 'spam', 'trash')"},
      {"inbox", "e.local_folder = 'inbox'"},
      {"sent", "e.local_folder = 'sent'"},
      {"drafts", "e.local_folder = 'drafts'"},
      {"trash", "e.local_folder = 'trash'"},
      {"starred", "e.is_starred = 1 AND e.local_folder NOT IN ('spam', 'trash')"},
      {"important", "e.is_important = 1 AND e.local_folder NOT IN ('spam', 'trash')"}};
  struct Case {
    std::optional<std::int64_t> on;
    std::string search;
    bool unread;
  };
  // The seed puts 420 of its 700 rows in the inbox, so the plain cases run into the limit of 250.
  // So does "e" for both accounts, since each address holds one. "zzz" matches nothing, and "50%"
  // and "o_f" use the wildcards.
  const std::vector<Case> cases{{std::nullopt, "", false},   {account, "", false},          {other, "", true},
                                {std::nullopt, "", true},    {std::nullopt, "invoice", false}, {account, "BILLING", true},
                                {std::nullopt, "50%", false}, {std::nullopt, "o_f", false},     {std::nullopt, "café", false},
                                {other, "ana r", false},      {std::nullopt, "zzz", false},     {std::nullopt, "e", false},
                                {std::nullopt, "CRÈME", false}, {std::nullopt, "café c", false}};
  for (const auto& [view, condition] : views) {
    for (const Case& c : cases) {
      const std::string label = view + " / " + (c.on ? std::to_string(*c.on) : "any") + " / \"" + c.search + "\" / " +
                                (c.unread ? "unread" : "every");
      std::vector<std::int64_t> expected;
      {
        // The inner braces end the statement and its connection before the command runs on the
        // same database.
        auto connection = store.connection();
        std::string sql = earlier;
        // The condition is SQL text and cannot be bound as a value, so it replaces the
        // placeholder, which is 6 characters long.
        sql.replace(sql.find("{view}"), 6, condition);
        auto statement = connection.prepare(sql);
        ASSERT_TRUE(statement) << statement.error().message;
        // The search is trimmed, lowered and wrapped: "BILLING" becomes "%billing%". An empty
        // search becomes "%%", the value the query takes as no filter, and a missing account lets
        // ?1 IS NULL pass both accounts.
        statement->bind(1, c.on).bind(2, "%" + text::to_lower(text::trim(c.search)) + "%").bind(3, c.unread ? 1 : 0);
        for (;;) {
          // A failed step ends the test; a false one means that the rows have run out.
          auto row = statement->step();
          ASSERT_TRUE(row) << row.error().message;
          if (!*row) break;
          expected.push_back(statement->get_int_at(0));
        }
      }
      auto list = list_incoming_emails(store.database(), c.on, c.search, c.unread, view);
      ASSERT_TRUE(list) << label << ": " << list.error();
      std::vector<std::int64_t> listed;
      // Ids are compared because subjects repeat: '50% off_now' is given to many rows.
      for (const auto& e : *list) listed.push_back(e.id);
      EXPECT_EQ(listed, expected) << label;
      // Two empty lists would be equal, so a case with neither search nor unread filter must find
      // something in each view. Filtered cases may rightly be empty.
      EXPECT_FALSE(expected.empty() && c.search.empty() && !c.unread) << label;
    }
  }
}

// A choice made by the user is written twice, to the flag itself and to its override column.
// Fields left unset in the input keep their stored value.
TEST_F(InboxCommands, UpdatesKeepTheUsersReadAndStarredChoice) {
  const auto id = message("m", "inbox", "is_read = 1");
  models::UpdateIncomingEmailInput input;
  input.email_id = id;
  input.is_read = false;
  input.local_folder = " TRASH ";
  ASSERT_TRUE(update_incoming_email(store.database(), input));
  // In SQLite, joining text with NULL gives NULL, so without coalesce the unset starred_override
  // would blank the whole string. It is still null because only the read flag was sent.
  EXPECT_EQ(store.scalar("SELECT is_read || '|' || read_override || '|' || local_folder || '|' || "
                         "coalesce(starred_override, 'null') FROM incoming_emails WHERE id = " + std::to_string(id)),
            "0|0|trash|null");
  // Cleared first, or the read flag and the folder of the previous update would be sent again.
  input = {};
  input.email_id = id;
  input.is_starred = true;
  input.is_pinned = true;
  input.is_important = true;
  ASSERT_TRUE(update_incoming_email(store.database(), input));
  // Reading the digits in order: still unread, starred, starred override, pinned, important, and
  // the read override kept at 0 from the first update.
  EXPECT_EQ(store.scalar("SELECT is_read || is_starred || starred_override || is_pinned || is_important || "
                         "read_override FROM incoming_emails WHERE id = " + std::to_string(id)),
            "011110");
  // A date long past makes the change visible even when the test runs within a single second, the
  // precision of this column.
  store.exec("UPDATE incoming_emails SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(update_incoming_email(store.database(), {id}));  // only the time changes
  EXPECT_NE(store.scalar("SELECT updated_at FROM incoming_emails"), "2000-01-01 00:00:00");

  input = {};
  input.email_id = id;
  input.local_folder = "archive";
  EXPECT_EQ(test::error_of(update_incoming_email(store.database(), input)), "Choose a valid destination folder.");
  // Only one message was seeded, so the next id belongs to none, and the update reports that
  // instead of changing nothing in silence.
  EXPECT_EQ(test::error_of(update_incoming_email(store.database(), {id + 1})), "The incoming message no longer exists.");
}

// The sender is matched in any letter case and over both accounts. Inbox messages go to spam and
// lose their pin, while those in sent, trash and drafts stay where they are.
TEST_F(InboxCommands, BlockingMovesTheSendersMessagesInOneTransaction) {
  message("inbox", "inbox", "is_pinned = 1", 0, "2026-12-01T10:00:00Z", "Spammer@Example.com");
  message("other account", "inbox", "", other, "2026-12-01T10:00:00Z", "spammer@example.com");
  message("kept sent", "sent", "", 0, "2026-12-01T10:00:00Z", "spammer@example.com");
  message("kept trash", "trash", "", 0, "2026-12-01T10:00:00Z", "spammer@example.com");
  message("kept draft", "drafts", "", 0, "2026-12-01T10:00:00Z", "spammer@example.com");
  message("someone else", "inbox");
  auto moved = block_inbox_sender(store.database(), "  SPAMMER@example.COM ");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(store.column("SELECT subject, local_folder, is_pinned FROM incoming_emails ORDER BY id"),
            (std::vector<std::string>{"inbox|spam|0", "other account|spam|0", "kept sent|sent|0", "kept trash|trash|0",
                                      "kept draft|drafts|0", "someone else|inbox|0"}));
  // group_concat joins the addresses of all rows, so equality with one address shows both that it
  // was stored trimmed and in lower case and that there is just one entry.
  EXPECT_EQ(store.scalar("SELECT group_concat(email) FROM blocked_inbox_senders"), "spammer@example.com");
  auto again = block_inbox_sender(store.database(), "spammer@example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);  // already in Spam, counted again
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM blocked_inbox_senders"), "1");
  // Only a bare address is accepted; one wrapped in a display name is refused and not unpacked.
  EXPECT_EQ(test::error_of(block_inbox_sender(store.database(), "Name <a@b.example>")),
            "The sender does not have a valid email address.");
  // A sender with no messages is not an error: the answer is that 0 were moved.
  EXPECT_EQ(*block_inbox_sender(store.database(), "nobody@example.com"), 0);

  // A move the database refuses leaves no blocked entry either.
  store.exec("CREATE TRIGGER refuse BEFORE UPDATE ON incoming_emails BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger fires per updated row, so this sender must have a message that would move:
  // "someone else" is in the inbox under this address. SQLite's own reason follows the command's
  // text.
  EXPECT_EQ(test::error_of(block_inbox_sender(store.database(), "writer@example.com")),
            "Unable to move blocked messages to Spam: refused");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM blocked_inbox_senders WHERE email = 'writer@example.com'"), "0");
}

TEST_F(InboxCommands, AttachmentsAreHandedOutAndWrittenOnlyWhereTheUserChose) {
  const auto id = message("with files");
  // Text that is not JSON in this column must not fail the whole list; the message is still
  // listed, with no attachments.
  store.exec("UPDATE incoming_emails SET attachments_json = 'not json' WHERE id = " + std::to_string(id));
  auto listed = list_incoming_emails(store.database(), std::nullopt, "", false, "all");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->front().attachments.empty());
  // The length is given because the data starts with a zero byte, and a plain C string would end
  // there and be empty. It is 4 bytes and the 7 of " binary", 11 in all.
  const std::string bytes("\x00\x01\xfe\xff binary", 11);
  std::string hex;
  // Two hex digits for each byte, high half first, so 0xfe gives "fe". Taking the byte as unsigned
  // char keeps values above 0x7f from becoming negative indexes.
  for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  auto add = [&](const std::string& name, int index) {
    return store.exec("INSERT INTO incoming_attachments (incoming_email_id, part_index, filename, content_type, "
                      "size_bytes, data) VALUES (" + std::to_string(id) + ", " + std::to_string(index) +
                      ", ?1, 'application/pdf', 11, X'" + hex + "')",
                      {name});
  };
  // Both kinds of slash separate folders, and only the last part, trimmed, is kept as the name:
  // "offer.pdf".
  const auto with_path = add(" C:\\Users\\me/docs\\offer.pdf ", 0);
  // Here nothing but spaces follows the last slash, so the name falls back to "attachment".
  const auto blank = add("folder/  ", 1);

  auto content = get_incoming_attachment_content(store.database(), with_path);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(models::to_json_text(*content), "{\"id\":" + std::to_string(with_path) +
                                                ",\"filename\":\"offer.pdf\",\"contentType\":\"application/pdf\","
                                                "\"sizeBytes\":11,\"base64Data\":\"" + base64::encode(bytes) + "\"}");
  EXPECT_EQ(get_incoming_attachment_content(store.database(), blank)->filename, "attachment");
  EXPECT_EQ(test::error_of(get_incoming_attachment_content(store.database(), 999)),
            "This attachment is not stored locally. Refresh the account and try again.");

  // The space inside the name must survive, while the spaces put around the whole path below are
  // trimmed.
  const auto target = store.folder() / "chosen name";
  auto saved = save_incoming_attachment(store.database(), with_path, "  " + target.string() + "  ");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, target.string());  // no extension added
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  {
    // The braces close the stream, so all 100 bytes are in the file before the save. A save that
    // did not truncate would leave the file longer than 11 bytes.
    std::ofstream longer(target, std::ios::binary);
    longer << std::string(100, 'z');
  }
  ASSERT_TRUE(save_incoming_attachment(store.database(), with_path, target.string()));
  EXPECT_EQ(std::filesystem::file_size(target), bytes.size());  // replaced, not appended

  EXPECT_EQ(test::error_of(save_incoming_attachment(store.database(), with_path, "   ")),
            "Choose where to save the attachment.");
  EXPECT_EQ(test::error_of(save_incoming_attachment(store.database(), 999, "/tmp/x")),
            "This attachment is not stored locally. Refresh the account and try again.");
  // None of these ends in a usable filename: the root has none, ".." names a folder, and joining
  // an empty part leaves a path that ends in a slash.
  for (const std::string& path : std::vector<std::string>{"/", (store.folder() / "..").string(), (store.folder() / "").string()}) {
    EXPECT_EQ(test::error_of(save_incoming_attachment(store.database(), with_path, path)),
              "Choose a valid attachment filename.")
        << path;
  }
  // A missing parent folder is not created. The system's error text is passed on, and the check
  // below confirms that nothing was left behind.
  EXPECT_EQ(test::error_of(save_incoming_attachment(store.database(), with_path,
                                                    (store.folder() / "missing" / "file.pdf").string())),
            "Unable to save the attachment: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(store.folder() / "missing"));
}

}  // namespace
