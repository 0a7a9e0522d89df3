/*
 * Checks how a STOP reply is read, matched to the delivery it answers and turned into an
 * unsubscribe. The first tests work on text alone: cutting a reply down to the sender's own words
 * and collecting the message ids it refers to. The StopReplyStore tests go through the database,
 * where sent() lays down past deliveries and process() offers a reply inside a transaction.
 * Attribution tries the referenced message id first and then falls back to the sender's latest
 * delivery from the receiving account or one with the same From address.
 */
#include <gtest/gtest.h>

#include "campaign_sending/campaign_fixture.hpp"
#include "sending/stop_replies.hpp"
#include "storage/reply_senders.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignStore;

namespace {

// Builds a reply with a plain text part only. The sender matches the fixture's reader apart from
// letter case.
unsubscribe::StopReplyMessage plain(std::string_view body) {
  unsubscribe::StopReplyMessage m;
  m.sender_email = "reader@example.com";
  m.text_body = body;
  m.has_plain_text = true;
  return m;
}

// Starts from plain("") to keep the same sender, then clears the plain text flag so the words have
// to come from the HTML body.
unsubscribe::StopReplyMessage html(std::string_view body) {
  unsubscribe::StopReplyMessage m = plain("");
  m.html_body = body;
  m.has_plain_text = false;
  return m;
}

// A reply to the desk's message, with what the program knows about it.
const reply::Senders kDesk{{"desk@example.com"}, {"Sender Desk"}, {}};
// Adds what is known about the answered side. The message keeps only a pointer to the senders,
// which is why kDesk is a constant that outlives each message.
unsubscribe::StopReplyMessage answering(unsubscribe::StopReplyMessage m, std::string_view subject) {
  m.senders = &kDesk;
  m.subject = subject;
  return m;
}

}  // namespace

// The own words are what is left after quoted lines, attributions, signatures and copied headers
// are cut, with the remaining lines joined by a space: "STOP", an empty line and "Thanks" give
// "STOP Thanks". Text below a quote counts too, as the bottom-posted case shows. The last three
// cases are recognised through the known sender or the subject.
TEST(StopReplies, OnlyTheReplysOwnWordsCount) {
  struct Case {
    std::string name;
    unsubscribe::StopReplyMessage message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"period, quote header, quoted lines", plain("Stop.\r\n\r\nOn Monday, Ann wrote:\r\n> Hello\r\n> there"), "Stop."},
      {"a second line", plain("STOP\n\nThanks"), "STOP Thanks"},
      {"signature marker", plain("STOP!!!\n--\nAnn Lee\n"), "STOP!!!"},
      {"only a quoted line", plain("> STOP"), ""},
      {"outlook original", plain("stop\r-----Original Message-----\rFrom: x"), "stop"},
      {"from line", plain("  stop  \nFrom: news@example.com"), "stop"},
      {"mobile signature", plain("Stop\nSent from my phone"), "Stop"},
      {"gmail quote", html("<div>STOP</div><div class=\"gmail_quote\"><blockquote>old</blockquote></div>"), "STOP"},
      {"style sheet left out", html("<style>p { color: red }</style><p>STOP</p>"), "STOP"},
      {"Malay attribution", plain("STOP\n\nPada Sel, 15 Dis 2026 pada 9:34 PG, Desk <d@example.com> menulis:\n> Hai"), "STOP"},
      {"bottom-posted", plain("On Tue, 15 Dec 2026, Desk wrote:\n> Reply STOP to stop\n\nSTOP"), "STOP"},
      {"entities", html("<p>&nbsp;stop&#160;&amp;&lt;go&gt;</p>"), "stop &<go>"},
      {"outlook divider", html("Stop<div id='divRplyFwdMsg'>From: us</div>"), "Stop"},
      {"a header block naming the sender", answering(plain("STOP\n\nОт: Sender Desk <desk@example.com>\nТема: Prices\n\nHi"),
                                                    "Re: Prices"), "STOP"},
      {"an attribution naming the sender", answering(html("<div>STOP</div><div>2026年12月15日(火) 9:34 Sender Desk "
                                                          "&lt;desk@example.com&gt;:</div><blockquote>old</blockquote>"), ""),
       "STOP"},
      {"a header block anchored by the subject", answering(plain("STOP\n\nAfzender: Shop\nOnderwerp: Prices\n"), "RE: Prices"),
       "STOP"},
  };
  // No text hashes are passed here, so these results rest on the message and its known senders
  // alone.
  for (const auto& c : cases) EXPECT_EQ(unsubscribe::reply_text(c.message), c.text) << c.name;
}

TEST(StopReplies, ReferencedIdsAreCleanedInFirstAppearanceOrder) {
  EXPECT_EQ(unsubscribe::referenced_message_ids("<A@x.org>", "  <b@Y.org> (a@x.org) noat <c@z>,<d@z> [] "),
            (std::vector<std::string>{"a@x.org", "b@y.org", "c@z>,<d@z"}));
  EXPECT_TRUE(unsubscribe::referenced_message_ids("", "").empty());
}

// Holds a campaign with two accounts and one reader. The members are initialised in declaration
// order, and each uses ids from those above it. Tests add the deliveries they need, so a sender
// has no history until sent() is called.
class StopReplyStore : public ::testing::Test {
 protected:
  CampaignStore store;
  std::int64_t list = store.list();
  std::int64_t campaign = store.campaign(list);
  std::int64_t account = store.account(campaign);
  // Both accounts use the fixture's default From address, which is what lets a delivery through
  // one answer for the other.
  std::int64_t other_account = store.account(campaign);
  std::int64_t reader = store.contact("Reader@Example.com", list);
  std::int64_t incoming = 0;

  // Switches monitoring on and stores one incoming email for the receiving account. The id of that
  // row is attached to each reply that process() offers.
  void SetUp() override {
    store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
    incoming = store.exec("INSERT INTO incoming_emails (smtp_account_id, uid, received_at, sender_email) VALUES (?1, 1, CURRENT_TIMESTAMP, 'x')",
                          {std::to_string(account)});
  }

  // Inserts a delivery that has already gone out and returns its id. The time is spliced into the
  // statement as an SQL expression instead of being bound, so that datetime('now', '-200 days') is
  // evaluated; a bound value would be stored as that text.
  std::int64_t sent(std::int64_t campaign_id, std::int64_t contact, std::int64_t through, const std::string& message_id,
                    const std::string& when = "CURRENT_TIMESTAMP") {
    return store.exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at, outbound_message_id) "
                      "VALUES (?1, ?2, ?3, 'successful', " + when + ", ?4)",
                      {std::to_string(campaign_id), std::to_string(contact), std::to_string(through), message_id});
  }

  // Offers a reply as received by the first account. The incoming row and the message id are the
  // same on each call, so a second call in one test stands for the same mail being offered again.
  // The transaction is committed only when processing succeeds; after an error it ends without a
  // commit, and the error goes to the caller.
  Result<bool> process(unsubscribe::StopReplyMessage message) {
    message.incoming_email_id = incoming;
    message.smtp_account_id = account;
    message.message_id = "reply-1@example.com";
    auto connection = store.connection();
    auto transaction = db::Transaction::begin(connection);
    EXPECT_TRUE(transaction);
    auto result = unsubscribe::process_stop_reply(connection, message);
    if (result) {
      EXPECT_TRUE(transaction->commit());
    }
    return result;
  }
};

// Follows one STOP through its effects: the event row, the contact status, the queued mail of
// other campaigns, and the campaign's event log. The answered message went out through the other
// account, so a match by message id doesn't depend on which account received the reply.
TEST_F(StopReplyStore, AReplyToACampaignMessageUnsubscribesAndStopsQueuedMail) {
  auto answered = sent(campaign, reader, other_account, "quillmarsh.c1.d1.abc@example.com");
  auto later_campaign = store.campaign(list);
  auto queued = store.delivery(later_campaign, reader, "retrying");
  // A second contact whose address differs only by case and a trailing space. It counts as the
  // same person, so its status and its queued delivery must change as well.
  auto twin = store.contact("reader@example.com ", 0);
  auto twin_queued = store.delivery(later_campaign, twin, "pending");
  auto message = plain("STOP");
  // Sender and referenced id both differ from the stored values in case, and the sender has spaces
  // around it, so this passes only if both are normalised before the comparison.
  message.sender_email = " READER@example.com ";
  message.in_reply_to = "<Quillmarsh.C1.D1.ABC@example.com>";

  auto changed = process(message);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_TRUE(*changed);
  // The account in the event is the one that received the reply, not the one that sent the
  // answered message. The contact is the answered delivery's, not its twin.
  EXPECT_EQ(store.column("SELECT contact_id, campaign_id, delivery_id, smtp_account_id, sender_email, incoming_message_id, "
                         "matched_keyword, attribution FROM unsubscribe_events"),
            (std::vector<std::string>{std::to_string(reader) + "|" + std::to_string(campaign) + "|" + std::to_string(answered) +
                                      "|" + std::to_string(account) +
                                      "|reader@example.com|reply-1@example.com|STOP|message_id"}));
  EXPECT_EQ(store.column("SELECT status FROM contacts ORDER BY id"), (std::vector<std::string>{"unsubscribed", "unsubscribed"}));
  // A retrying and a pending delivery are both stopped, with the reason in the response text and
  // the category.
  for (auto id : {queued, twin_queued}) {
    EXPECT_EQ(store.scalar("SELECT status || '|' || provider_response || '|' || error_category FROM deliveries WHERE id = " +
                           std::to_string(id)),
              "suppressed|Contact unsubscribed by replying STOP|unsubscribe");
  }
  // One event for the campaign that was answered. The later campaign, whose mail was stopped, gets
  // none.
  EXPECT_EQ(store.column("SELECT campaign_id, delivery_id, event_type, detail FROM campaign_events"),
            (std::vector<std::string>{std::to_string(campaign) + "|" + std::to_string(answered) +
                                      "|unsubscribed|reader@example.com unsubscribed by replying STOP."}));
  // The unsubscribe lives in the contact status; no suppression row is added.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM suppressions"), "0");

  // Offered again: recorded once.
  EXPECT_EQ(process(message).value_or(true), false);
  // The repeat returned false without an error, and the count shows that it added no second event.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM unsubscribe_events"), "1");
}

// The referenced id belongs to another contact's delivery and is refused. Among the reader's own
// deliveries the one from a day ago wins over the one from 200 days ago.
TEST_F(StopReplyStore, WithoutAMatchingIdTheSendersLatestDeliveryThroughTheAccountIsUsed) {
  auto stranger = store.contact("stranger@example.com", list);
  sent(campaign, stranger, account, "quillmarsh.c1.d9.x@example.com");
  sent(campaign, reader, account, "old@example.com", "datetime('now', '-200 days')");
  auto latest = sent(store.campaign(list), reader, account, "new@example.com", "datetime('now', '-1 day')");
  // The newest delivery of all, but through the other account. It loses to the older one through
  // the receiving account, so the receiving account's own mail is preferred before the time is
  // compared.
  sent(store.campaign(list), reader, other_account, "elsewhere@example.com");
  auto message = plain("stop");
  message.in_reply_to = "<quillmarsh.c1.d9.x@example.com>";  // names a delivery to someone else
  ASSERT_TRUE(process(message).value_or(false));
  EXPECT_EQ(store.scalar("SELECT delivery_id || '|' || attribution FROM unsubscribe_events"),
            std::to_string(latest) + "|sender_fallback");
}

// The attribution line here is recognised neither by its wording nor by known senders. Only hashes
// of the text that the answered delivery sent show where the quoted original begins, so the same
// reply is first refused and then accepted once they are stored.
TEST_F(StopReplyStore, TheQuoteIsFoundByTheTextTheAnsweredDeliverySent) {
  const std::string text = "Hello Reader,\n\nOur spring collection arrives on Monday.\nReply STOP to stop receiving these emails.";
  auto answered = sent(campaign, reader, account, "quillmarsh.c1.d2.q@example.com");
  auto message = plain("STOP\nSender Desk skrev:\n> Hello Reader,\n> Our spring collection arrives on Monday.\n");
  message.in_reply_to = "<quillmarsh.c1.d2.q@example.com>";
  // Sent before its text was kept: the line above the quote is read as the sender's.
  EXPECT_EQ(process(message).value_or(true), false);
  auto connection = store.connection();
  auto hashes = unsubscribe::answered_text_hashes(connection, account, " Reader@Example.com", message.in_reply_to, "");
  ASSERT_TRUE(hashes);
  // A delivery without stored hashes gives an empty string, not an error, and the reply is then
  // read without them.
  EXPECT_EQ(*hashes, "");

  // The parameters are passed as strings, so the cast makes the column hold the hashes as bytes.
  store.exec("UPDATE deliveries SET text_hashes = CAST(?1 AS BLOB) WHERE id = ?2",
             {reply::original_text_hashes(text, ""), std::to_string(answered)});
  hashes = unsubscribe::answered_text_hashes(connection, account, " Reader@Example.com", message.in_reply_to, "");
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, reply::original_text_hashes(text, ""));
  // With the hashes the attribution above the quote is cut along with it, which leaves the single
  // word.
  EXPECT_EQ(unsubscribe::reply_text(message, *hashes), "STOP");
  // The message itself carries no hashes, so process_stop_reply has to look them up on its own to
  // reach this result.
  ASSERT_TRUE(process(message).value_or(false));
  EXPECT_EQ(store.scalar("SELECT delivery_id || '|' || attribution FROM unsubscribe_events"),
            std::to_string(answered) + "|message_id");
  // A sender no delivery went to has no text to read by.
  hashes = unsubscribe::answered_text_hashes(connection, account, "nobody@example.com", "", "");
  ASSERT_TRUE(hashes);
  // An unknown sender gives the same empty result as a delivery without hashes, so callers need no
  // separate case.
  EXPECT_EQ(*hashes, "");
}

// A plain STOP with no referenced id, from a reader to whom the receiving account sent nothing
// itself. The partner with the same From address is accepted.
TEST_F(StopReplyStore, ANewMessageIsAttributedThroughAnotherAccountSendingFromTheSameAddress) {
  // Only the receiving account has the mailbox; its rotation partner sent the campaign message.
  auto partner = sent(campaign, reader, other_account, "partner@example.com", "datetime('now', '-2 days')");
  // The account with a different From address has the newer delivery, so choosing by time alone
  // would pick the wrong one.
  auto foreign = store.account(campaign, 500, 500, 25, "offers@other.example");
  sent(store.campaign(list), reader, foreign, "foreign@example.com");
  ASSERT_TRUE(process(plain("STOP")).value_or(false));
  EXPECT_EQ(store.scalar("SELECT delivery_id || '|' || attribution FROM unsubscribe_events"),
            std::to_string(partner) + "|sender_fallback");
}

// The two accounts share one address, which is listed once, while their names stay separate and
// are trimmed. The account added below with another address contributes nothing.
TEST_F(StopReplyStore, TheSendersOfAnswersAreTheAccountAndThoseSharingItsFromAddress) {
  store.exec("UPDATE smtp_accounts SET from_name = 'Sender Desk' WHERE id = ?1", {std::to_string(account)});
  store.exec("UPDATE smtp_accounts SET from_name = ' Sales ' WHERE id = ?1", {std::to_string(other_account)});
  store.account(campaign, 500, 500, 25, "offers@other.example");
  auto connection = store.connection();
  auto senders = reply_senders(connection, account);
  ASSERT_TRUE(senders) << senders.error();
  EXPECT_EQ(senders->addresses, (std::vector<std::string>{"news@example.com"}));
  EXPECT_EQ(senders->names, (std::vector<std::string>{"Sender Desk", "Sales"}));
  // An account id that doesn't exist gives empty lists and no error, so a caller can't use success
  // as proof that the account exists.
  auto unknown = reply_senders(connection, 999'999);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->addresses.empty() && unknown->names.empty());
}

// The reader did receive a message, but only from a different address, so the reply is left
// without effect and no event is written.
TEST_F(StopReplyStore, AnotherFromAddressIsNoFallback) {
  auto foreign = store.account(campaign, 500, 500, 25, "offers@other.example");
  sent(campaign, reader, foreign, "foreign@example.com");
  EXPECT_EQ(process(plain("STOP")).value_or(true), false);
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM unsubscribe_events"), "0");
}

// Each case breaks one condition of an otherwise valid reply. The outcome is a successful false,
// which tells a reply that doesn't apply from a database error.
TEST_F(StopReplyStore, NothingIsRecordedWhenAConditionFails) {
  sent(campaign, reader, account, "m@example.com");
  struct Case {
    std::string name;
    // Runs after the common values are set, so a case can overwrite them.
    std::function<void(unsubscribe::StopReplyMessage&)> change;
    std::string setup;
  };
  const std::vector<Case> cases = {
      {"auto-replied", [](auto& m) { m.auto_submitted = "auto-replied"; }, ""},
      {"bulk", [](auto& m) { m.precedence = " Bulk "; }, ""},
      {"question", [](auto& m) { m.text_body = "stop?"; }, ""},
      {"invalid sender", [](auto& m) { m.sender_email = "reader"; }, ""},
      {"switch off", [](auto&) {}, "UPDATE settings SET unsubscribe_monitoring_enabled = 0"},
      {"campaign option off", [](auto&) {}, "UPDATE campaigns SET unsubscribe_enabled = 0"},
      {"never sent to", [](auto& m) { m.sender_email = "nobody@example.com"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) store.exec(c.setup);
    auto message = plain("STOP");
    // The starting value for each case; the auto-replied case replaces it.
    message.auto_submitted = "No";
    c.change(message);
    auto changed = process(message);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_FALSE(*changed);
    EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM unsubscribe_events"), "0");
    // Both switches go back on after each case. Left off, they would make the later cases pass
    // whatever their own condition did.
    store.exec("UPDATE settings SET unsubscribe_monitoring_enabled = 1");
    store.exec("UPDATE campaigns SET unsubscribe_enabled = 1");
  }
}

// The result tells whether a contact changed, not whether anything was written: it is false here
// although an event is recorded and the queued delivery is suppressed. The trailing ",!." doesn't
// keep the word from counting.
TEST_F(StopReplyStore, AnAlreadyUnsubscribedSenderIsRecordedButChangesNoContact) {
  sent(campaign, reader, account, "m@example.com");
  store.exec("UPDATE contacts SET status = 'unsubscribed'");
  auto queued = store.delivery(store.campaign(list), reader, "pending");
  EXPECT_EQ(process(plain("Stop,!.")).value_or(true), false);
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM unsubscribe_events"), "1");
  EXPECT_EQ(store.scalar("SELECT status FROM deliveries WHERE id = " + std::to_string(queued)), "suppressed");
}

// Missing settings are reported as a failure instead of being read as monitoring switched off.
TEST_F(StopReplyStore, AMissingSettingsRowIsAnError) {
  store.exec("DELETE FROM settings");
  auto changed = process(plain("STOP"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("Unable to read unsubscribe settings: ")) << changed.error();
}
