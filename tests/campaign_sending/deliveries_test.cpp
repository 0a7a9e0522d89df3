/*
 * Exercises the worker's delivery and account queries against a real SQLite file, from choosing
 * the next recipient to recording the outcome. The delivery tests share a fixture with one list,
 * one running campaign and one open connection. Worker functions run on that connection while rows
 * are prepared and checked through the store's own short-lived ones, so a passing check also shows
 * that the change was committed. The account tests cover which senders are offered and how limits
 * filter them, and the last test opens connections from several threads at once.
 */
#include <gtest/gtest.h>

#include <regex>
#include <atomic>
#include <mutex>
#include <thread>

#include "campaign_sending/campaign_fixture.hpp"
#include "common/boot_id.hpp"
#include "sending/accounts.hpp"
#include "sending/deliveries.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignStore;

namespace {

// Passed to the worker functions in place of the clock, so due times are exact. This text form
// sorts in time order, which makes earlier and later times comparable as strings.
constexpr const char* kNow = "2030-01-01 00:00:00";

// Members are initialised in the order written, and each needs the ones above it: the list needs
// the store, the campaign needs the list. Keep that order when adding fields.
class DeliveryStore : public ::testing::Test {
 protected:
  CampaignStore store;
  std::int64_t list = store.list();
  std::int64_t campaign = store.campaign(list);
  db::Connection c = store.connection();

  // Adds a new contact to the fixture's list and a delivery for it, returning the delivery id. Ids
  // rise with each call, which the ordering tests rely on.
  std::int64_t queued(const std::string& email, const std::string& status = "pending") {
    return store.delivery(campaign, store.contact(email, list), status);
  }
  std::string status_of(std::int64_t delivery) {
    return store.scalar("SELECT status FROM deliveries WHERE id = " + std::to_string(delivery));
  }
};

}  // namespace

// Four deliveries are made in id order: one already sent, one retry due five seconds after kNow,
// one retry overdue by a second, and one pending. The right pick is the lowest id among those that
// are due, whichever of the two queued statuses it has.
TEST_F(DeliveryStore, DueRetriesAndPendingDeliveriesCompeteByIdAlone) {
  auto first = queued("a@example.com");
  auto future_retry = queued("b@example.com", "retrying");
  auto due_retry = queued("c@example.com", "retrying");
  auto later = queued("d@example.com");
  store.exec("UPDATE deliveries SET status = 'successful' WHERE id = " + std::to_string(first));
  store.exec("UPDATE deliveries SET next_attempt_at = '2030-01-01 00:00:05' WHERE id = " + std::to_string(future_retry));
  store.exec("UPDATE deliveries SET next_attempt_at = '2029-12-31 23:59:59', attempt_count = 2 WHERE id = " +
             std::to_string(due_retry));

  // The future retry has a lower id but is not due yet, so the overdue retry wins over the pending
  // row behind it.
  auto next = worker::pending_delivery(c, campaign, kNow);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->delivery_id, due_retry);
  EXPECT_EQ((*next)->attempt_count, 2);
  EXPECT_EQ((*next)->contact.email, "c@example.com");
  // Taking the overdue retry changes it to "sending", which removes it from the next pick and from
  // the retry count. The count of 1 that follows is the future retry, so waiting retries are
  // counted before they are due.
  ASSERT_TRUE(worker::mark_sending(c, due_retry, store.account(campaign)).value_or(false));
  next = worker::pending_delivery(c, campaign, kNow);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->delivery_id, later);
  EXPECT_EQ(worker::retrying_count(c, campaign).value_or(-1), 1);
  // At the retry's own time it is due, and it comes before the later pending one.
  next = worker::pending_delivery(c, campaign, "2030-01-01 00:00:05");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->delivery_id, future_retry);
}

// Picking a delivery also has a side effect: ineligible rows met on the way are suppressed. Three
// reasons are set up on queued rows: an archived contact, a deleted one, and one whose consent
// fails the campaign's filter. The row already in "sending" has an invalid contact yet must stay
// untouched, as it is no longer queued.
TEST_F(DeliveryStore, IneligibleContactsAreSuppressedAndOthersLeftAlone) {
  auto archived = queued("archived@example.com");
  store.exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE email = 'archived@example.com'");
  auto deleted = queued("deleted@example.com", "retrying");
  store.exec("UPDATE contacts SET status = 'deleted' WHERE email = 'deleted@example.com'");
  auto sending = queued("sending@example.com", "sending");
  store.exec("UPDATE contacts SET verification_status = 'invalid' WHERE email = 'sending@example.com'");
  auto fine = queued("fine@example.com");
  auto later = queued("later@example.com");
  store.exec("UPDATE contacts SET consent = 'opt_out' WHERE email = 'later@example.com'");
  store.exec("UPDATE campaigns SET recipient_consent_filter = 'opt_in'");

  // The search passes the archived and deleted rows, suppresses both and stops at the first
  // eligible one. The opted-out row has a higher id, so this call does not reach it.
  auto next = worker::pending_delivery(c, campaign, kNow);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->delivery_id, fine);
  EXPECT_EQ(status_of(archived), "suppressed");
  EXPECT_EQ(status_of(deleted), "suppressed");
  EXPECT_EQ(status_of(sending), "sending");
  EXPECT_EQ(store.scalar("SELECT provider_response || '|' || error_category FROM deliveries WHERE id = " + std::to_string(archived)),
            "Contact became ineligible before delivery|contact_ineligible");
  // The sweep catches queued rows the worker has not reached yet.
  EXPECT_EQ(status_of(later), "pending");
  // Unlike the pick, the sweep goes through the campaign's whole queue, so it suppresses the
  // opted-out row and leaves the eligible one pending.
  ASSERT_TRUE(worker::suppress_ineligible(c, campaign));
  EXPECT_EQ(status_of(later), "suppressed");
  EXPECT_EQ(status_of(fine), "pending");
}

// Taking a delivery is a conditional change: only "pending" and "retrying" may move to "sending".
// This keeps a row that was cancelled or finished in the meantime from being sent.
TEST_F(DeliveryStore, OnlyAQueuedDeliveryCanBeTakenForSending) {
  auto account = store.account(campaign);
  for (std::string status : {"pending", "retrying", "cancelled", "suppressed", "successful", "failed", "sending"}) {
    auto id = queued(status + "@example.com", status);
    auto taken = worker::mark_sending(c, id, account);
    // A refusal is a successful call that holds false, not an error, so the result itself is
    // asserted before its value is compared.
    ASSERT_TRUE(taken);
    const bool queued_before = status == "pending" || status == "retrying";
    EXPECT_EQ(*taken, queued_before) << status;
    EXPECT_EQ(status_of(id), queued_before ? "sending" : status);
    // The attempt is counted at the moment of taking, not when the outcome is known; a refused
    // call leaves the count at 0.
    EXPECT_EQ(store.scalar("SELECT attempt_count FROM deliveries WHERE id = " + std::to_string(id)), queued_before ? "1" : "0");
  }
}

// The mark is committed without a sync of its own; every other commit of the connection keeps its
// sync to disk, also after a mark that could not be written. The campaign's worker notes the boot
// it sends on, which a later start compares with its own.
TEST_F(DeliveryStore, TheMarkLeavesTheConnectionSyncingItsOtherCommitsAndTheBootIsNoted) {
  // The setting belongs to a connection, so it has to be read on c; a connection from the store
  // would report its own value. A failed read gives -1, which matches no real level.
  const auto synchronous = [this] {
    auto statement = c.prepare("PRAGMA main.synchronous");
    return statement && statement->step().value_or(false) ? statement->get_int_at(0) : -1;
  };
  const std::int64_t full = 2;
  ASSERT_EQ(synchronous(), full);
  auto account = store.account(campaign);
  auto id = queued("a@example.com");
  ASSERT_TRUE(worker::mark_sending(c, id, account).value_or(false));
  ASSERT_TRUE(worker::mark_data_started(c, id));
  EXPECT_EQ(store.scalar("SELECT data_started FROM deliveries WHERE id = " + std::to_string(id)), "1");
  EXPECT_EQ(synchronous(), full);
  // The trigger makes SQLite refuse the next update of data_started, which forces the failure
  // path. Its text "refused" ends up at the end of the worker's error message, and the sync level
  // must be back at full even then.
  store.exec("CREATE TRIGGER refuse BEFORE UPDATE OF data_started ON deliveries BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = worker::mark_data_started(c, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unable to record that the message is being sent: refused");
  EXPECT_EQ(synchronous(), full);

  ASSERT_FALSE(boot::current_id().empty());
  EXPECT_EQ(store.scalar("SELECT sending_boot FROM campaigns WHERE id = " + std::to_string(campaign)), "");
  ASSERT_TRUE(worker::note_sending_boot(c, campaign));
  EXPECT_EQ(store.scalar("SELECT sending_boot FROM campaigns WHERE id = " + std::to_string(campaign)), boot::current_id());
}

// Cancelling wins over a result that arrives late. Both outcome calls report success on the
// cancelled row yet leave its status alone, so a caller cannot read their success as proof that
// the row changed. The second half follows one delivery through taking, retry, success and a later
// failure.
TEST_F(DeliveryStore, OutcomesNeverOverwriteACancelledDelivery) {
  auto account = store.account(campaign);
  auto cancelled = queued("x@example.com", "cancelled");
  ASSERT_TRUE(worker::mark_delivery(c, cancelled, "successful", account, "ok", ""));
  ASSERT_TRUE(worker::schedule_retry(c, cancelled, account, "451", 5, kNow));
  EXPECT_EQ(status_of(cancelled), "cancelled");

  auto sent = queued("y@example.com");
  ASSERT_TRUE(worker::mark_sending(c, sent, account).value_or(false));
  // The delay is in seconds and is added to the time passed in: kNow plus 10 gives 00:00:10. The
  // category "transient_smtp" is set by the function itself, since the caller gives only the
  // response text.
  ASSERT_TRUE(worker::schedule_retry(c, sent, account, "451 later", 10, kNow));
  EXPECT_EQ(store.scalar("SELECT status || '|' || error_category || '|' || next_attempt_at FROM deliveries WHERE id = " +
                         std::to_string(sent)),
            "retrying|transient_smtp|2030-01-01 00:00:10");
  // Without an account, the one stored earlier is kept rather than cleared. Success also fills
  // sent_at and removes the retry time left by the step before.
  ASSERT_TRUE(worker::mark_delivery(c, sent, "successful", std::nullopt, "accepted", ""));
  EXPECT_EQ(store.scalar("SELECT smtp_account_id || '|' || (sent_at IS NOT NULL) || '|' || (next_attempt_at IS NULL) "
                         "FROM deliveries WHERE id = " + std::to_string(sent)),
            std::to_string(account) + "|1|1");
  // A later failure must not erase sent_at, the record that the message once went out.
  ASSERT_TRUE(worker::mark_delivery(c, sent, "failed", std::nullopt, "later", "permanent_smtp"));
  EXPECT_EQ(store.scalar("SELECT sent_at IS NOT NULL FROM deliveries WHERE id = " + std::to_string(sent)), "1");
}

// A global entry blocks an address for any campaign, while a list entry counts only when the
// campaign uses that list. The entry for the other list is therefore no hit here, although the
// address matches.
TEST_F(DeliveryStore, SuppressionTestIgnoresAsciiCaseAndOtherListsScope) {
  auto other = store.list("Other");
  store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('Global@Example.com', 'global', 'x')");
  store.exec("INSERT INTO suppressions (email, scope, list_id, reason) VALUES ('mine@example.com', 'list', ?1, 'x')",
             {std::to_string(list)});
  store.exec("INSERT INTO suppressions (email, scope, list_id, reason) VALUES ('theirs@example.com', 'list', ?1, 'x')",
             {std::to_string(other)});
  for (auto [address, hit] : std::vector<std::pair<std::string, bool>>{{"global@EXAMPLE.com", true},
                                                                       {"MINE@example.com", true},
                                                                       {"theirs@example.com", false},
                                                                       {"nobody@example.com", false}}) {
    // On an error, value_or(!hit) supplies the opposite of the expected answer, so a failed query
    // can never pass as a correct result.
    EXPECT_EQ(worker::is_suppressed(c, campaign, address).value_or(!hit), hit) << address;
  }
}

// The identifier is stored with the delivery on first use and read back afterwards. A second call
// with a different sender must return the same value, so a retry through another account keeps the
// same Message-ID.
TEST_F(DeliveryStore, MessageIdIsMadeOnceAndKeptAcrossSenders) {
  auto delivery = queued("a@example.com");
  auto first = worker::delivery_message_id(c, campaign, delivery, "news@Mail.EXAMPLE.com ");
  ASSERT_TRUE(first) << first.error();
  // The expected shape is the campaign id, the delivery id, a random version 4 UUID and the
  // sender's domain. The fixed 4 and the [89ab] group are the UUID's version and variant digits.
  // The sender has capitals and a trailing space, so the match also shows that the domain is
  // trimmed and lower-cased.
  std::regex form("quillmarsh\\.c" + std::to_string(campaign) + "\\.d" + std::to_string(delivery) +
                  "\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@mail\\.example\\.com");
  EXPECT_TRUE(std::regex_match(*first, form)) << *first;
  auto again = worker::delivery_message_id(c, campaign, delivery, "other@elsewhere.org");
  EXPECT_EQ(again.value_or(""), *first);
  EXPECT_EQ(store.scalar("SELECT outbound_message_id FROM deliveries WHERE id = " + std::to_string(delivery)), *first);

  for (auto [sender, domain] : std::vector<std::pair<std::string, std::string>>{
           {"a@b@Host.Example", "host.example"}, {"no-at-sign", "quillmarsh.local"}, {"x@  ", "quillmarsh.local"},
           {"x@Bücher.DE", "bücher.de"}}) {
    EXPECT_TRUE(worker::build_message_id(1, 2, "u", sender).ends_with("@" + domain)) << sender;
  }
  EXPECT_EQ(worker::delivery_message_id(c, campaign, 999999, "a@b.c").error(),
            "Unable to read the campaign Message-ID: the delivery no longer exists");
}

// The template merges two sources: retry attempts, monitoring and language come from the settings,
// while pacing, repeat interval and the daily-limit switch come from the campaign.
TEST_F(DeliveryStore, CampaignTemplateReadsTheCampaignWithTheSettings) {
  store.exec("UPDATE settings SET max_retry_attempts = 5, unsubscribe_monitoring_enabled = 1, language = 'ms'");
  store.exec("UPDATE campaigns SET repeat_after_seconds = 60, ignore_smtp_daily_limit = 1, delay_min_seconds = 3");
  auto template_ = worker::campaign_template(c, campaign);
  ASSERT_TRUE(template_) << template_.error();
  EXPECT_EQ(template_->subject, "Hello {{first_name}}");
  EXPECT_EQ(template_->status, "running");
  EXPECT_EQ(template_->max_retry_attempts, 5);
  EXPECT_EQ(template_->repeat_after_seconds, 60);
  EXPECT_TRUE(template_->ignore_daily_limits);
  EXPECT_EQ(template_->delay_min_seconds, 3);
  EXPECT_TRUE(template_->footer.enabled);
  EXPECT_EQ(template_->footer.app_language, "ms");
  // Monitoring is still on in the settings, so the campaign's own switch is enough to turn the
  // footer off. The footer needs both.
  store.exec("UPDATE campaigns SET unsubscribe_enabled = 0");
  EXPECT_FALSE(worker::campaign_template(c, campaign)->footer.enabled);
  EXPECT_EQ(worker::campaign_template(c, campaign + 1).error(),
            "Unable to read campaign content: the campaign no longer exists");
}

// The file names are inserted in reverse alphabetical order, so sorting by name instead of by id
// would fail. The blob x'4243' holds the bytes of "BC", which also checks that data comes back as
// raw bytes.
TEST_F(DeliveryStore, AttachmentsComeInIdOrder) {
  store.exec("INSERT INTO campaign_attachments (campaign_id, filename, content_type, size_bytes, data) VALUES (?1, 'b.txt', 'text/plain', 1, x'41')",
             {std::to_string(campaign)});
  store.exec("INSERT INTO campaign_attachments (campaign_id, filename, content_type, size_bytes, data) VALUES (?1, 'a.pdf', 'application/pdf', 2, x'4243')",
             {std::to_string(campaign)});
  auto attachments = worker::campaign_attachments(c, campaign);
  ASSERT_TRUE(attachments && attachments->size() == 2);
  EXPECT_EQ((*attachments)[0].file_name, "b.txt");
  EXPECT_EQ((*attachments)[1].bytes, (std::vector<unsigned char>{'B', 'C'}));
}

// The first failure pauses the campaign and logs one event with the message as its detail. The
// second call finds it already paused: it still reports success but adds no event, so the count
// stays at 1.
TEST_F(DeliveryStore, WorkerFailurePausesOnlyARunningCampaign) {
  ASSERT_TRUE(worker::record_worker_failure(c, campaign, "Unable to do it: disk"));
  EXPECT_EQ(store.column("SELECT c.status, e.event_type, e.detail FROM campaigns c JOIN campaign_events e ON e.campaign_id = c.id"),
            (std::vector<std::string>{"paused|worker_error|Unable to do it: disk"}));
  ASSERT_TRUE(worker::record_worker_failure(c, campaign, "again"));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM campaign_events"), "1");
}

// Accounts are created as 9, 4 and 2, so insertion order differs from the expected 2, 4, 9.
// Accounts 5, 6 and 7 each fail one condition: selection disabled, not verified, not active. All
// usage is then recorded on account 4, mixing rows that count with rows that must not.
TEST(SendingAccounts, ListsSelectedActiveVerifiedAccountsInIdOrderWithTodaysUsage) {
  CampaignStore store;
  auto list = store.list();
  auto campaign = store.campaign(list);
  auto other_campaign = store.campaign(list);
  auto nine = store.account(campaign, 10, 100, 25, "a@x.org", 9);
  auto four = store.account(campaign, 10, 100, 25, "b@x.org", 4);
  auto two = store.account(campaign, 10, 100, 25, "c@x.org", 2);
  auto off = store.account(campaign, 10, 100, 25, "d@x.org", 5);
  store.exec("UPDATE campaign_smtp_accounts SET enabled = 0 WHERE smtp_account_id = " + std::to_string(off));
  store.exec("UPDATE smtp_accounts SET is_verified = 0 WHERE id = " + std::to_string(store.account(campaign, 10, 100, 25, "e@x.org", 6)));
  store.exec("UPDATE smtp_accounts SET is_active = 0 WHERE id = " + std::to_string(store.account(campaign, 10, 100, 25, "f@x.org", 7)));

  // Account 4: two successes of this campaign (one yesterday), one of another campaign today, a failure,
  // a test send today and yesterday, a sibling-app success and failure today.
  auto contact = [&](const std::string& e) { return store.contact(e, list); };
  // The time is joined into the SQL because it is an expression such as datetime('now', '-1 day');
  // as a bound value it would be stored as plain text. The other values are bound.
  auto sent = [&](std::int64_t c, std::int64_t who, const std::string& status, const std::string& when) {
    store.exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) VALUES (?1, ?2, ?3, ?4, " + when + ")",
               {std::to_string(c), std::to_string(who), std::to_string(four), status});
  };
  sent(campaign, contact("1@x.org"), "successful", "CURRENT_TIMESTAMP");
  sent(campaign, contact("2@x.org"), "successful", "datetime('now', '-1 day')");
  sent(other_campaign, contact("3@x.org"), "successful", "CURRENT_TIMESTAMP");
  sent(campaign, contact("4@x.org"), "failed", "CURRENT_TIMESTAMP");
  store.exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (?1, 'test')", {std::to_string(four)});
  store.exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type, created_at) VALUES (?1, 'individual', datetime('now', '-1 day'))",
             {std::to_string(four)});
  for (auto status : {"successful", "failed"}) {
    store.exec("INSERT INTO integration_deliveries (source_app, source_kind, source_id, display_number, smtp_account_id, recipient, status, sent_at) "
               "VALUES ('carvello', 'invoice', '1', 'A-1', ?1, 'r@x.org', ?2, CURRENT_TIMESTAMP)",
               {std::to_string(four), status});
  }

  auto c = store.connection();
  auto accounts = worker::sending_accounts(c, campaign);
  ASSERT_TRUE(accounts) << accounts.error();
  std::vector<std::int64_t> ids;
  for (const auto& a : *accounts) ids.push_back(a.account.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{two, four, nine}));
  // Index 1 is account 4, since the list is ordered by id.
  const auto& used = (*accounts)[1];
  // The campaign's total covers every day but only its own successes: contacts 1 and 2. Today's
  // delivery count spans campaigns but only today: contacts 1 and 3. Both come to 2 for different
  // reasons, and contact 4 failed, so it is in neither.
  EXPECT_EQ(used.campaign_sent, 2);
  EXPECT_EQ(used.account.campaign_sent_today, 2);
  EXPECT_EQ(used.account.test_sent_today, 1);
  EXPECT_EQ(used.account.carvello_sent_today, 1);
  // The day's total adds the three sources: 2 campaign deliveries, 1 test send and 1 success from
  // the sibling app. Yesterday's individual send and both failed rows stay out.
  EXPECT_EQ(used.account.sent_today, 4);
  EXPECT_EQ(used.account.from_email, "b@x.org");
  EXPECT_EQ(used.campaign_limit, 10);
}

// An account is usable while its campaign count is below the campaign limit and its daily count is
// below the daily limit; the flag drops only the second condition.
TEST(SendingAccounts, UsableAccountsRespectBothLimits) {
  auto make = [](std::int64_t id, std::int64_t sent, std::int64_t limit, std::int64_t today, std::int64_t daily) {
    worker::SendingAccount a;
    a.account.id = id;
    a.campaign_sent = sent;
    a.campaign_limit = limit;
    a.account.sent_today = today;
    a.account.default_limit = daily;
    return a;
  };
  // Account 1 has used its campaign limit (5 of 5) and account 2 its daily limit (10 of 10).
  // Account 3 has a campaign limit of 0, which allows nothing rather than everything. Account 4
  // has one send left under each limit (4 of 5, 9 of 10).
  std::vector<worker::SendingAccount> accounts{make(1, 5, 5, 0, 10), make(2, 0, 5, 10, 10), make(3, 0, 0, 0, 10),
                                               make(4, 4, 5, 9, 10)};
  auto ids = [](const std::vector<worker::SendingAccount>& list) {
    std::vector<std::int64_t> out;
    for (const auto& a : list) out.push_back(a.account.id);
    return out;
  };
  EXPECT_EQ(ids(worker::usable_accounts(accounts, false)), (std::vector<std::int64_t>{4}));
  // Ignoring daily limits brings back account 2 only; accounts 1 and 3 are still held by their
  // campaign limits.
  EXPECT_EQ(ids(worker::usable_accounts(accounts, true)), (std::vector<std::int64_t>{2, 4}));
}

TEST(Connections, OpeningWhileOthersOpenAndCloseNeverFailsOnALock) {
  CampaignStore store;
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mutex;
  // Each pass opens a connection and closes it when the pass ends, so with three threads of 60
  // passes, opens overlap with closes and writes elsewhere. Only opening is judged; the result of
  // the UPDATE is dropped on purpose.
  auto churn = [&] {
    for (int i = 0; i < 60; ++i) {
      auto c = store.database().connect();
      if (!c) {
        std::lock_guard lock(mutex);
        // The lock guards the string, and the counter's old value of 0 picks out the first
        // failure, whose message is kept. The string is read without the lock only after all
        // threads have been joined.
        if (failures++ == 0) first_failure = c.error();
        continue;
      }
      (void)c->execute("UPDATE settings SET language = 'en'");
    }
  };
  std::thread a(churn), b(churn), c(churn);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}
