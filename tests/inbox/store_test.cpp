// The storing step on its own: attachment caching limits, rollback of a failed account, migration.
#include <gtest/gtest.h>

#include "campaign_sending/campaign_fixture.hpp"
#include "common/body_digest.hpp"
#include "inbox/store.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;

namespace {

// Runs store_messages against a fresh database with one account, feeding it hand-built messages
// instead of a server's. The account's initializer writes through the store, so the store has to
// be declared first.
class StoreStep : public ::testing::Test {
 protected:
  test::CampaignStore store;
  std::int64_t account = store.exec(
      "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
      "VALUES ('A', 'h', 25, 'none', 'u', 'a@example.com', 'me@example.com')");

  // The sync cursor lives in the imap_accounts row, which starts without a mailbox, UID or sync
  // time; the tests read those columns to see whether a pass was recorded.
  void SetUp() override {
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, username) VALUES (" + std::to_string(account) +
               ", 'localhost', 'u')");
  }

  static imap_client::ParsedIncomingMessage message(std::uint32_t uid, const std::string& subject) {
    imap_client::ParsedIncomingMessage m;
    m.uid = uid;
    m.subject = subject;
    m.sender_email = "s@example.com";
    m.received_at = "2026-12-14T09:00:00+00:00";
    return m;
  }

  // Wraps messages as one pass over INBOX. The UIDVALIDITY of 11 has to match the one given to
  // known_messages, and the cursor value of 9 lies above the UIDs used here.
  imap_client::StoreInput input(std::vector<imap_client::ParsedIncomingMessage> messages) {
    imap_client::StoreInput in;
    in.account_id = account;
    in.mailbox = "INBOX";
    in.messages = std::move(messages);
    in.uid_validity = 11;
    in.uid_to_save = 9;
    // Reads the moved-to vector; the parameter was emptied by the move above.
    in.any_uid_chosen = !in.messages.empty();
    return in;
  }
};

TEST_F(StoreStep, AttachmentsUpToTwentyFiveMebibytesAreStoredAndTheRestOnlyDescribed) {
  auto m = message(1, "Big");
  // Exactly the limit, one byte over it, and a small one after that, to show that an oversized
  // attachment does not stop the ones behind it. The suffix on 3 gives the braced list a single
  // element type, which the loop needs.
  for (std::size_t size : {imap_client::kMaxCachedAttachmentBytes, imap_client::kMaxCachedAttachmentBytes + 1, 3ul}) {
    imap_client::ParsedIncomingAttachment a;
    a.filename = "f" + std::to_string(size);
    a.content_type = "application/octet-stream";
    a.data.assign(size, 'x');
    m.attachments.push_back(std::move(a));
  }
  auto stored = imap_client::store_messages(store.database(), input({m}));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->new_messages, 1);
  // The part index is the position in the message, not a running count of stored rows, so the
  // skipped attachment leaves a gap: 0,2.
  EXPECT_EQ(store.scalar("SELECT group_concat(part_index) FROM incoming_attachments"), "0,2");
  auto described = models::read_incoming_attachments(store.scalar("SELECT attachments_json FROM incoming_emails"));
  ASSERT_EQ(described.size(), 3u);
  EXPECT_TRUE(described[0].is_available);
  EXPECT_FALSE(described[1].is_available);
  // No row was written for it, so there is no id to fetch it by, yet its true size is still
  // described.
  EXPECT_FALSE(described[1].id.has_value());
  EXPECT_EQ(described[1].size_bytes, static_cast<std::int64_t>(imap_client::kMaxCachedAttachmentBytes + 1));
  EXPECT_TRUE(described[2].is_available);
}

TEST_F(StoreStep, AStoredListWithoutAvailabilityIsCachedAgain) {
  auto m = message(1, "Old");
  imap_client::ParsedIncomingAttachment a{"a.txt", "text/plain", "", "abc", false};
  m.attachments.push_back(a);
  ASSERT_TRUE(imap_client::store_messages(store.database(), input({m})));
  // Together with the next statement this imitates an older row: the bytes are gone and the JSON
  // list has no isAvailable entry.
  store.exec("DELETE FROM incoming_attachments");
  store.exec("UPDATE incoming_emails SET attachments_json = '[{\"filename\":\"a.txt\",\"contentType\":\"text/plain\",\"sizeBytes\":3}]'");
  auto known = imap_client::known_messages(store.database(), account, "INBOX", 11);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  // The missing availability entry is what marks the list as out of date and makes the next pass
  // cache the attachments again.
  EXPECT_FALSE(known->begin()->second.attachments_current);
  auto again = input({m});
  // Handing over the known messages lets the step update the existing row; the message then does
  // not count as new.
  again.known = *known;
  auto stored = imap_client::store_messages(store.database(), again);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->new_messages, 0);
  EXPECT_EQ(store.scalar("SELECT count(*) FROM incoming_attachments"), "1");
  EXPECT_NE(store.scalar("SELECT attachments_json FROM incoming_emails").find("\"isAvailable\":true"), std::string::npos);
}

TEST_F(StoreStep, AFailureInTheMiddleStoresNothingAndKeepsTheCursor) {
  // RAISE(ABORT) undoes just the failing INSERT and leaves an open transaction standing, so the
  // rows before it disappear only if the storing step itself rolls back.
  store.exec("CREATE TRIGGER refuse_third BEFORE INSERT ON incoming_emails WHEN NEW.subject = 'three' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  std::vector<imap_client::ParsedIncomingMessage> five;
  // UIDs 1 and 2 go in before the third is refused, which gives the rollback something to undo.
  for (std::uint32_t uid = 1; uid <= 5; ++uid) five.push_back(message(uid, uid == 3 ? "three" : "other"));
  auto stored = imap_client::store_messages(store.database(), input(five));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Unable to cache an incoming message: refused by the test");
  EXPECT_EQ(store.scalar("SELECT count(*) FROM incoming_emails"), "0");
  // Both columns are still NULL, so the account does not claim a sync that failed and the next
  // pass starts from the same place.
  EXPECT_EQ(store.scalar("SELECT coalesce(notification_last_uid, 'none') || coalesce(last_synced_at, 'none') "
                         "FROM imap_accounts"),
            "nonenone");
}

TEST_F(StoreStep, AnEmptyMailboxStillMarksTheAccountAndSavesTheCursor) {
  auto empty = input({});
  empty.uid_to_save = 0;
  // A server may report no UIDVALIDITY; it is then saved as NULL and not as a number.
  empty.uid_validity = std::nullopt;
  ASSERT_TRUE(imap_client::store_messages(store.database(), empty));
  // In SQL, joining NULL to text gives NULL, so the one column expected to be empty is wrapped in
  // coalesce to keep the whole line readable.
  EXPECT_EQ(store.scalar("SELECT notification_mailbox || '|' || coalesce(notification_uid_validity, 'null') || '|' || "
                         "notification_last_uid || '|' || (last_synced_at IS NOT NULL) FROM imap_accounts"),
            "INBOX|null|0|1");
}

}  // namespace

namespace {

// A database from before stored messages kept their UIDVALIDITY: its rows survive the migration, the
// rows of the cursor's mailbox take the cursor's UIDVALIDITY, and a renumbered mailbox no longer
// collides with them.
TEST(IncomingUidValidityMigration, KeepsEveryRowAndStopsMergingAcrossUidValidity) {
  test::TempDir home;
  // Creates the current schema, which the block below turns back into the older form before a
  // second initialize migrates it.
  auto database = Database::initialize(home.path() / "data");
  ASSERT_TRUE(database) << database.error();
  {
    auto c = database->connect();
    std::string old;
    {
      // The inner block ends the SELECT before the table is dropped; SQLite refuses to drop a
      // table while a statement on the connection is still reading.
      auto definition = c->prepare("SELECT sql FROM sqlite_master WHERE name = 'incoming_emails'");
      ASSERT_TRUE(definition && *definition->step());
      old = definition->get_text_at(0);
    }
    // Columns added later by the migrations may follow on the same line.
    const std::string column = "uid_validity INTEGER NOT NULL DEFAULT 0,";
    // The old definition is made by cutting text out of the current one, so the column's wording
    // here must match the schema exactly; the assertion catches a schema that was reworded.
    const auto at = old.find(column);
    ASSERT_NE(at, std::string::npos) << old;
    auto end = at + column.size();
    while (end < old.size() && (old[end] == ' ' || old[end] == '\n')) ++end;
    old.erase(at, end - at);
    // The uniqueness rule loses the column too. The old table therefore allows a UID once per
    // mailbox, whatever the UIDVALIDITY.
    const auto unique = old.find("uid_validity, uid)");
    old.replace(unique, std::string_view("uid_validity, uid)").size(), "uid)");
    // Foreign keys are off while the table is swapped, since incoming_attachments refers to it.
    // The cursor stands at INBOX with 77, and UID 1 exists in both INBOX and Archive, so the
    // migration has one row it can date and one it cannot. The attachment hangs on message 1.
    auto made = c->execute("PRAGMA foreign_keys = OFF; DROP TABLE incoming_emails; " + old + "; PRAGMA foreign_keys = ON;"
                           "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                           "verification_recipient) VALUES (1, 'A', 'h', 25, 'none', 'u', 'a@x.com', 'me@x.com');"
                           "INSERT INTO imap_accounts (smtp_account_id, host, username, notification_mailbox, "
                           "notification_uid_validity, notification_last_uid) VALUES (1, 'h', 'u', 'INBOX', 77, 2);"
                           "INSERT INTO incoming_emails (smtp_account_id, mailbox, uid, subject, received_at) VALUES "
                           "(1, 'INBOX', 1, 'kept', 'now'), (1, 'Archive', 1, 'other mailbox', 'now');"
                           "INSERT INTO incoming_attachments (incoming_email_id, part_index, filename, content_type, "
                           "size_bytes, data) VALUES (1, 0, 'a', 'b', 1, x'00');");
    ASSERT_TRUE(made) << made.error().message;
  }
  auto migrated = Database::initialize(home.path() / "data");
  ASSERT_TRUE(migrated) << migrated.error();
  auto c = database->connect();
  auto rows = c->prepare("SELECT group_concat(mailbox || ':' || uid_validity || ':' || subject, ',') FROM incoming_emails");
  ASSERT_TRUE(rows && *rows->step());
  // The INBOX row takes 77 from the cursor. The cursor says nothing about Archive, so that row
  // gets 0.
  EXPECT_EQ(rows->get_text_at(0), "INBOX:77:kept,Archive:0:other mailbox");
  // Rows stored before the digest of their bodies was kept get it, for the match after a renumbering.
  auto digests = c->prepare("SELECT count(*) FROM incoming_emails WHERE body_digest = ?1");
  ASSERT_TRUE(digests);
  // Both old rows were inserted without bodies, so each must carry the digest of two empty texts.
  digests->bind(1, body_digest("", ""));
  ASSERT_TRUE(*digests->step());
  EXPECT_EQ(digests->get_int_at(0), 2);
  // Rebuilding a parent table can delete its children by cascade or leave them with a wrong id;
  // the attachment must still belong to message 1.
  auto attachments = c->prepare("SELECT count(*) FROM incoming_attachments WHERE incoming_email_id = 1");
  ASSERT_TRUE(attachments && *attachments->step());
  EXPECT_EQ(attachments->get_int_at(0), 1);
  // The same mailbox and UID as the kept row under UIDVALIDITY 78, which the old uniqueness rule
  // would have refused.
  EXPECT_TRUE(c->execute("INSERT INTO incoming_emails (smtp_account_id, mailbox, uid_validity, uid, received_at) "
                         "VALUES (1, 'INBOX', 78, 1, 'now')"));
}

}  // namespace

namespace {

// Stored mail and the STOP decisions made over it: at arrival, and by the catch-up of later passes
// after the switch or the campaign's option was off, or after a delivery to the sender appeared.
// Every route must decide each message alike.
class StopDecisions : public ::testing::Test {
 protected:
  // One incoming message as its headers and bodies, with the decision it should lead to.
  struct Mail {
    std::string sender, in_reply_to, text_body, html_body, auto_submitted, precedence;
    std::string expected;  // the event's attribution, or "" for none
  };

  test::CampaignStore store;
  // The members from here on build on each other, the campaign on the list and the account on the
  // campaign, and are initialized in the order they are declared; moving one changes what the next
  // can use.
  std::int64_t list = store.list();
  std::int64_t campaign = store.campaign(list);
  std::int64_t account = store.account(campaign, 500, 500, 25, "desk@example.com");
  std::int64_t ann = store.contact("Ann@example.com", list);
  std::int64_t bob = store.contact("bob@example.com", list);
  std::int64_t cat = store.contact("cat@example.com", list);
  std::string now = store.scalar("SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now')");

  // UIDs follow this order, and the last entry has to stay the sender who is no contact. Ann's
  // second message matches its delivery although the In-Reply-To has angle brackets and other
  // capitals. "Stop!" counts, while a STOP inside a sentence, in a quote or in automatic or bulk
  // mail does not. Bob's reply by message id counts after 200 days, when the match by sender no
  // longer does. Ann gets an event for each valid STOP, even once she is unsubscribed.
  const std::vector<Mail> mail = {
      {"ann@example.com", "", "STOP", "", "", "", "sender_fallback"},
      {"ANN@example.com ", "<Quillmarsh.C1.D1.Ann@example.com>", "Stop!", "", "", "", "message_id"},
      {"ann@example.com", "", "Thanks, but stop?", "", "", "", ""},
      {"ann@example.com", "", "Hello\n\nOn Monday, Desk wrote:\n> Reply STOP to stop", "", "", "", ""},
      {"ann@example.com", "", "STOP", "", "auto-replied", "", ""},
      {"ann@example.com", "", "STOP", "", "", "bulk", ""},
      {"ann@example.com", "", "", "<div>stop</div><div class=\"gmail_quote\">old</div>", "", "", "sender_fallback"},
      {"bob@example.com", "<bob-old@example.com>", "STOP", "", "", "", "message_id"},
      {"bob@example.com", "", "STOP", "", "", "", ""},  // its only delivery is too old for the sender match
      {"cat@example.com", "", "STOP", "", "", "", ""},  // queued, never sent
      {"dan@example.com", "", "STOP", "", "", "", ""},  // never a contact (until the last step)
  };

  void SetUp() override {
    store.exec("INSERT INTO imap_accounts (smtp_account_id, host, username) VALUES (" + std::to_string(account) +
               ", 'localhost', 'u')");
    // The three contacts cover a recent delivery, one too old for the sender match, and one that
    // is queued but not sent.
    sent(ann, "quillmarsh.c1.d1.ann@example.com", "datetime('now', '-2 days')");
    sent(bob, "bob-old@example.com", "datetime('now', '-200 days')");
    store.delivery(campaign, cat, "pending");
  }

  // The time is an SQL expression such as datetime('now', '-2 days') and has to be part of the
  // statement; bound as a parameter it would be stored as plain text.
  void sent(std::int64_t contact, const std::string& message_id, const std::string& when) {
    store.exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at, outbound_message_id) "
               "VALUES (?1, ?2, ?3, 'successful', " + when + ", ?4)",
               {std::to_string(campaign), std::to_string(contact), std::to_string(account), message_id});
  }

  // Builds one pass. Without mail it returns early with no messages, which is how the tests start
  // a catch-up over what is already stored; the UIDVALIDITY stays 5 so that all passes speak of
  // the same numbering.
  imap_client::StoreInput pass(bool monitoring, bool with_mail) {
    imap_client::StoreInput in;
    in.account_id = account;
    in.mailbox = "INBOX";
    in.uid_validity = 5;
    in.monitoring = monitoring;
    in.any_uid_chosen = true;
    if (!with_mail) return in;
    std::uint32_t uid = 0;
    for (const auto& m : mail) {
      imap_client::ParsedIncomingMessage p;
      // Counting from 1 in list order makes the rows that decisions() reads by UID line up with
      // expected().
      p.uid = ++uid;
      p.message_id = "<reply" + std::to_string(uid) + "@example.net>";
      p.sender_email = m.sender;
      p.in_reply_to = m.in_reply_to;
      p.text_body = m.text_body;
      p.html_body = m.html_body;
      p.auto_submitted = m.auto_submitted;
      p.precedence = m.precedence;
      p.received_at = now;
      in.messages.push_back(std::move(p));
    }
    // The counter now holds the last UID given out, 11 for the full list.
    in.uid_to_save = uid;
    return in;
  }

  // A failed assertion in here leaves this helper and not the test that called it, so the test
  // goes on to its own checks.
  void store_pass(bool monitoring, bool with_mail) {
    auto stored = imap_client::store_messages(store.database(), pass(monitoring, with_mail));
    ASSERT_TRUE(stored) << stored.error();
  }

  // Per stored message in UID order, the attribution of its event or "".
  std::vector<std::string> decisions() {
    // Starts from the messages, not the events, so a message without an event still yields an
    // entry and the positions stay aligned.
    return store.column("SELECT coalesce((SELECT attribution FROM unsubscribe_events u WHERE u.incoming_email_id = e.id), '') "
                        "FROM incoming_emails e ORDER BY e.uid");
  }

  std::vector<std::string> expected() {
    std::vector<std::string> out;
    for (const auto& m : mail) out.push_back(m.expected);
    return out;
  }
};

TEST_F(StopDecisions, EveryRouteDecidesEachMessageAlike) {
  // One way for a STOP to be noticed: the state when the mail comes in, and the change after which
  // a later pass has to find it.
  struct Route {
    std::string name;
    std::string before;  // SQL run before the mail arrives
    bool monitoring_at_arrival;
    std::string after;   // SQL run before the catch-up pass
  };
  // The switch exists twice, as the settings row and as the pass's monitoring flag, and the second
  // route turns both off. The third leaves monitoring on and closes the campaign's option alone.
  const std::vector<Route> routes = {
      {"at arrival", "", true, ""},
      {"switch turned on later", "UPDATE settings SET unsubscribe_monitoring_enabled = 0", false,
       "UPDATE settings SET unsubscribe_monitoring_enabled = 1"},
      {"campaign option turned on later", "UPDATE campaigns SET unsubscribe_enabled = 0", true,
       "UPDATE campaigns SET unsubscribe_enabled = 1"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // The routes share one database, so the events, mail, contact states and switch left by the
    // previous one are put back first. The deliveries from SetUp stay, since every route needs
    // them.
    store.exec("DELETE FROM unsubscribe_events");
    store.exec("DELETE FROM incoming_emails");
    store.exec("UPDATE contacts SET status = 'subscribed'");
    store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
    if (!route.before.empty()) store.exec(route.before);
    store_pass(route.monitoring_at_arrival, true);
    if (!route.after.empty()) {
      // Nothing may be decided while the switch or option is off; otherwise the catch-up would
      // have nothing to prove.
      EXPECT_EQ(store.scalar("SELECT count(*) FROM unsubscribe_events"), "0");
      store.exec(route.after);
    }
    // A pass that brings nothing new catches up; the passes after it change nothing.
    for (int i = 0; i < 3; ++i) store_pass(true, false);
    // Three catch-up passes ran by now, so this also shows that repeating them adds no events and
    // takes none away.
    EXPECT_EQ(decisions(), expected());
  }
}

TEST_F(StopDecisions, ASenderSentToLaterIsStillCaughtUp) {
  store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  store_pass(true, true);
  // A quiet pass lets the stored mail be worked through with no delivery to the last sender, so
  // the later result cannot come from mail that was still waiting to be read.
  store_pass(true, false);
  ASSERT_EQ(decisions(), expected());
  // The last message's sender becomes a contact and receives a campaign message: its stored STOP
  // now answers that delivery, as every earlier pass would have found had it been there.
  const std::int64_t dan = store.contact("dan@example.com", list);
  // Sent an hour ago, before the time at which the stored STOP was received, so the STOP can be an
  // answer to it.
  sent(dan, "quillmarsh.c1.d9.dan@example.com", "datetime('now', '-1 hour')");
  store_pass(true, false);
  auto now_expected = expected();
  now_expected.back() = "sender_fallback";
  EXPECT_EQ(decisions(), now_expected);
  // Catching up does more than record the event: the contact itself is unsubscribed, as at
  // arrival.
  EXPECT_EQ(store.scalar("SELECT status FROM contacts WHERE id = " + std::to_string(dan)), "unsubscribed");
}

}  // namespace

namespace {

// A reading depends on who the receiving account sends as: when that changes, stored mail is read
// again, so a quote that now names the account ends the reply as it would for new mail.
TEST_F(StopDecisions, StoredMailIsReadAgainWhenTheAccountSendsAsSomeoneElse) {
  store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
  // Takes an empty pass and adds a single message of its own, so the decisions at the end have one
  // entry.
  auto in = pass(true, false);
  imap_client::ParsedIncomingMessage m;
  m.uid = 1;
  m.sender_email = "ann@example.com";
  m.text_body = "STOP\n\n\xD0\xB2\xD1\x82, 15 \xD0\xB4\xD0\xB5\xD0\xBA. 2026, Desk <news@example.org>:\n> Reply STOP to stop";
  m.received_at = now;
  in.messages.push_back(m);
  in.uid_to_save = 1;
  ASSERT_TRUE(imap_client::store_messages(store.database(), in));
  // A second pass under the same address must not change the reading.
  store_pass(true, false);
  EXPECT_EQ(store.scalar("SELECT count(*) FROM unsubscribe_events"), "0");

  // Just the account's address changes; the stored message is untouched. The line above the quote
  // now names the account, so the reply ends before it and "STOP" is all that remains.
  store.exec("UPDATE smtp_accounts SET from_email = 'news@example.org' WHERE id = " + std::to_string(account));
  store_pass(true, false);
  // The message has no In-Reply-To, so it is matched by its sender to the delivery Ann got two
  // days ago.
  EXPECT_EQ(decisions(), (std::vector<std::string>{"sender_fallback"}));
}

}  // namespace
