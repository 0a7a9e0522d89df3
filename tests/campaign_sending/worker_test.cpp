/*
 * Checks the campaign worker from taking a delivery to recording its outcome, including retries,
 * limits, pauses, notices and the states left after a failure. Most tests call run_campaign
 * directly through Worker::run, with FakeWorld giving the time and the transport's answers; hooks
 * in it change the database at a chosen moment of a send. Tests that concern the worker registry
 * or notices go through AppState and wait for background workers. WorkerOverSmtp swaps the fake
 * transport for the real one against a scripted server, to test what happens around the message
 * data.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "campaign_sending/campaign_fixture.hpp"
#include "campaign_sending/worker_support.hpp"
#include "fixtures/scripted_smtp_server.hpp"
#include "sending/app_state.hpp"
#include "sending/deliveries.hpp"
#include "sending/worker.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using quillmarsh::test::CampaignStore;
using quillmarsh::test::FakeWorld;

namespace {

// Collects notices and events that may arrive from worker threads. The mutex guards the lists, and
// on_notify lets a test act at the exact moment a notice is delivered.
class RecordingSink final : public runtime::NotificationSink, public runtime::EventSink {
 public:
  void notify(std::string_view title, std::string_view body) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      notes.push_back(std::string(title) + " | " + std::string(body));
      hook = std::move(on_notify);
    }
    // Called after the lock is released: the hook may launch a worker whose own notice needs the
    // same mutex, which can't be locked twice by one thread.
    if (hook) hook();
  }
  void emit(std::string_view event, const runtime::Json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  // Returns a copy made under the lock, so a test can poll while a worker is still adding notes.
  std::vector<std::string> notes_now() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::vector<std::string> notes;
  std::vector<std::string> events;
  std::function<void()> on_notify;  // runs once, on the next notification
};

// Gives each test a store, a fake world and one campaign that is ready to run. Accounts are left
// to the tests because their number and limits decide the rotation.
class Worker : public ::testing::Test {
 protected:
  CampaignStore store;
  FakeWorld world;
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 4}};
  std::int64_t list = store.list();
  std::int64_t campaign = store.campaign(list);

  // Adds a contact and its pending delivery, and returns the delivery id.
  std::int64_t queued(const std::string& email) { return store.delivery(campaign, store.contact(email, list)); }

  // Blocks until the worker's loop ends and returns its status. It bypasses AppState, so no notice
  // is shown and a failure isn't recorded on the campaign.
  Status run() { return runtime.block_on(worker::run_campaign(runtime, store.database(), campaign, world.seams)); }

  // One line per delivery in queue order: address, status, attempts, error category and account. A
  // "-" means that no account was ever assigned, so a skipped delivery can be told from a tried
  // one.
  std::vector<std::string> deliveries() {
    return store.column(
        "SELECT c.email, d.status, d.attempt_count, d.error_category, COALESCE(d.smtp_account_id, '-') "
        "FROM deliveries d JOIN contacts c ON c.id = d.contact_id ORDER BY d.id");
  }
  std::vector<std::string> events() {
    return store.column("SELECT event_type || ': ' || detail FROM campaign_events ORDER BY id");
  }
  // The account of each message handed to the fake transport, in order and across all runs of a
  // test. Attempts answered with an error are included.
  std::vector<std::int64_t> sent_through() {
    std::vector<std::int64_t> ids;
    for (const auto& s : world.sent) ids.push_back(s.account_id);
    return ids;
  }
};

}  // namespace

// The delay is 5 seconds doubled for each earlier attempt and capped at 300: five earlier attempts
// give 160, and six would give 320 and so give 300. Once the earlier attempts reach the maximum
// there is no delay, meaning no retry. The row with 70 guards the arithmetic, as 5 times 2 to the
// 70th doesn't fit in 64 bits.
TEST(RetryRule, DoublesFromFiveSecondsUpToFiveMinutesWhileAttemptsRemain) {
  struct Case {
    std::int64_t earlier, maximum;
    std::optional<std::int64_t> delay;
  };
  for (auto c : std::vector<Case>{{0, 3, 5}, {1, 3, 10}, {2, 3, 20}, {3, 3, std::nullopt}, {0, 0, std::nullopt},
                                  {4, 10, 80}, {5, 10, 160}, {6, 10, 300}, {40, 100, 300}, {70, 100, 300}}) {
    EXPECT_EQ(worker::retry_delay_seconds(c.earlier, c.maximum), c.delay) << c.earlier << "/" << c.maximum;
  }
}

// The random source is replaced by one that returns an end of the range, which makes the bounds
// visible. A negative minimum counts as 0, and a maximum below the minimum is raised to it: 10 and
// 5 give 10.
TEST(RandomDelay, StaysWithinTheCampaignBounds) {
  auto highest = [](std::int64_t, std::int64_t high) { return high; };
  auto lowest = [](std::int64_t low, std::int64_t) { return low; };
  EXPECT_EQ(worker::pick_delay_seconds(0, 0, highest), 0);
  EXPECT_EQ(worker::pick_delay_seconds(10, 5, highest), 10);
  EXPECT_EQ(worker::pick_delay_seconds(-5, 3, lowest), 0);
  EXPECT_EQ(worker::pick_delay_seconds(-5, 3, highest), 3);
  EXPECT_EQ(worker::pick_delay_seconds(2, 9, lowest), 2);
}

// Three accounts and five messages show the rotation, which starts again at the first account
// after the third.
TEST_F(Worker, SendsEveryDeliveryInTurnAndCompletes) {
  // The capitals in the domain are there for the message id, which must end in the lower-case
  // form.
  auto a = store.account(campaign, 500, 500, 25, "one@Example.ORG");
  auto b = store.account(campaign);
  auto c = store.account(campaign);
  for (int i = 0; i < 5; ++i) queued("r" + std::to_string(i) + "@example.com");
  store.exec("UPDATE contacts SET first_name = 'Ann', display_name = 'Ann Lee' WHERE email = 'r0@example.com'");
  // The fake random source returns the lower bound, so a range of 2 to 7 gives a 2 second wait
  // each time.
  store.exec("UPDATE campaigns SET delay_min_seconds = 2, delay_max_seconds = 7, text_body = 'Hi {{first_name}}', message_format = 'text'");

  ASSERT_TRUE(run());
  EXPECT_EQ(sent_through(), (std::vector<std::int64_t>{a, b, c, a, b}));
  EXPECT_EQ(store.scalar("SELECT status || '|' || (completed_at IS NOT NULL) FROM campaigns"), "completed|1");
  EXPECT_EQ(events(), (std::vector<std::string>{"completed: All queued recipients were processed."}));
  EXPECT_EQ(store.scalar("SELECT provider_response FROM deliveries ORDER BY id LIMIT 1"),
            "SMTP relay accepted the message (Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }).");
  const auto& first = world.sent.front().message;
  EXPECT_EQ(first.subject, "Hello Ann");
  EXPECT_EQ(first.text_body, "Hi Ann");
  // The text format leaves the HTML part empty.
  EXPECT_EQ(first.html_body, "");
  EXPECT_EQ(first.to_name, "Ann Lee");
  ASSERT_TRUE(first.message_id);
  EXPECT_TRUE(first.message_id->ends_with("@example.org")) << *first.message_id;
  // The id stored with the delivery must be the one that was sent, since a reply is matched to its
  // delivery by that value.
  EXPECT_EQ(store.scalar("SELECT outbound_message_id FROM deliveries ORDER BY id LIMIT 1"), *first.message_id);
  // The random delay (lowest bound here) follows every send.
  EXPECT_EQ(world.waits, std::vector<std::chrono::milliseconds>(5, 2s));
}

// A transport that stops unexpectedly once the message's data was released may have delivered it:
// the delivery is failed as unconfirmed and never sent again. One that stops before the data puts the
// delivery back in the queue, and the next run sends it once.
TEST_F(Worker, ATransportStoppingUnexpectedlyAfterTheDataIsUnconfirmedAndBeforeItIsQueuedAgain) {
  store.account(campaign);
  queued("after@example.com");
  // The fake transport calls this hook after the worker has released the data, so the exception
  // falls in the stretch where the message may already be on its way.
  world.on_send = [] { throw std::runtime_error("the connection object broke"); };
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "The SMTP worker stopped unexpectedly: the connection object broke");
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"after@example.com|failed|1|unconfirmed|1"}));
  EXPECT_EQ(store.scalar("SELECT provider_response FROM deliveries"), mailer::kUnconfirmedDelivery);
  // The hook is removed so that the second half fails only through the replaced transport.
  world.on_send = nullptr;

  queued("before@example.com");
  const auto send = world.seams.send;
  // Throws without calling release_data, so the worker knows that no data can have left.
  world.seams.send = [](const models::SmtpAccount&, const std::string&, const models::MailContent&,
                        const std::function<bool()>&, const std::function<void(const std::string&)>&) -> mailer::SendResult {
    throw std::runtime_error("the connection object broke early");
  };
  ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "The SMTP worker stopped unexpectedly: the connection object broke early");
  // The second delivery is pending again with its attempt counted and no error category. The first
  // stays failed: the run didn't pick it up.
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"after@example.com|failed|1|unconfirmed|1",
                                                    "before@example.com|pending|1||1"}));

  world.seams.send = send;
  ASSERT_TRUE(run());
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"after@example.com|failed|1|unconfirmed|1",
                                                    "before@example.com|successful|2||1"}));
  // The transport that threw early recorded nothing, so two entries mean that each address reached
  // the fake server once.
  ASSERT_EQ(world.sent.size(), 2u);
  EXPECT_EQ(world.sent[0].message.to_email, "after@example.com");
  EXPECT_EQ(world.sent[1].message.to_email, "before@example.com");
}

// Three transient errors lead to three retries, and the fourth attempt succeeds because the list
// of answers is used up. The attempt count includes the failed ones.
TEST_F(Worker, ATransientFailureIsRetriedWithAGrowingDelayAndTheSameMessageId) {
  store.account(campaign);
  queued("slow@example.com");
  const mailer::SendError busy{"451 Try again later", true};
  world.answers = {std::unexpected(busy), std::unexpected(busy), std::unexpected(busy)};

  ASSERT_TRUE(run());
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"slow@example.com|successful|4||1"}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "retry_scheduled: slow@example.com will retry in 5 seconds after a transient SMTP failure.",
                          "retry_scheduled: slow@example.com will retry in 10 seconds after a transient SMTP failure.",
                          "retry_scheduled: slow@example.com will retry in 20 seconds after a transient SMTP failure.",
                          "completed: All queued recipients were processed."}));
  ASSERT_EQ(world.sent.size(), 4u);
  // Each attempt carries the same id, so a reply to any of them leads back to the one delivery.
  for (const auto& s : world.sent) EXPECT_EQ(s.message.message_id, world.sent.front().message.message_id);
  // The worker polled every 2 s until each retry was due: 5, 10 and 20 s of clock in all.
  std::chrono::milliseconds waited{0};
  for (auto w : world.waits) waited += w;
  // The retries add up to 5 + 10 + 20 = 35 seconds. Polling in steps of 2 can overshoot each due
  // time by up to 2 seconds, hence the upper bound of 41.
  EXPECT_GE(waited, 35s);
  EXPECT_LE(waited, 41s);
}

// With one retry allowed, a transient failure ends as retry_exhausted after two attempts, while a
// permanent one ends after the first.
TEST_F(Worker, RetriesEndAfterTheMaximumAndPermanentFailuresAtOnce) {
  store.account(campaign);
  queued("always@example.com");
  queued("never@example.com");
  store.exec("UPDATE settings SET max_retry_attempts = 1");
  const mailer::SendError busy{"421 busy", true};
  const mailer::SendError refused{"550 no such user", false};
  // The answers are used in sending order: the first address, then the second while the first
  // waits for its retry, then the first again.
  world.answers = {std::unexpected(busy), std::unexpected(refused), std::unexpected(busy)};
  ASSERT_TRUE(run());
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"always@example.com|failed|2|retry_exhausted|1",
                                                    "never@example.com|failed|1|permanent_smtp|1"}));
  EXPECT_EQ(store.scalar("SELECT provider_response FROM deliveries WHERE error_category = 'permanent_smtp'"), "550 no such user");
}

// The two skipped deliveries come first in the queue. If they took a turn in the rotation, the
// first real message would go through the second account or the accounts would be swapped.
TEST_F(Worker, SkipsSuppressedAndInvalidAddressesWithoutTakingATurnOrWaiting) {
  auto a = store.account(campaign);
  auto b = store.account(campaign);
  queued("blocked@example.com");
  queued("bad@example.com");
  queued("good@example.com");
  queued("fine@example.com");
  store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('BLOCKED@example.com', 'global', 'x')");
  store.exec("UPDATE campaigns SET verify_before_send = 1, delay_min_seconds = 1, delay_max_seconds = 1");
  world.verdicts["bad@example.com"] = "invalid";
  // A risky verdict doesn't stop a message; an invalid one does.
  world.verdicts["good@example.com"] = "risky";
  ASSERT_TRUE(run());
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"blocked@example.com|suppressed|0|suppression|-",
                                                    "bad@example.com|failed|0|verification|-",
                                                    "good@example.com|successful|1||" + std::to_string(a),
                                                    "fine@example.com|successful|1||" + std::to_string(b)}));
  EXPECT_EQ(store.scalar("SELECT provider_response FROM deliveries WHERE status = 'failed'"), "checked invalid");
  // One wait for each of the two messages sent and none for the two skipped.
  EXPECT_EQ(world.waits.size(), 2u);
}

// The first account may send two messages for this campaign and the second one per day. The order
// is therefore a, b, a, and then neither has room, which leaves two deliveries pending.
TEST_F(Worker, PausesAtTheLimitsAndResumesFromTheCountsSoFar) {
  auto a = store.account(campaign, 2, 500);
  auto b = store.account(campaign, 500, 1);
  for (int i = 0; i < 5; ++i) queued("r" + std::to_string(i) + "@example.com");
  ASSERT_TRUE(run());
  EXPECT_EQ(sent_through(), (std::vector<std::int64_t>{a, b, a}));
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "paused");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "limit_reached: All selected SMTP account limits are exhausted. The campaign was paused."}));
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries WHERE id > 3"), "pending,pending");

  // Ignoring daily limits lets account b go on; the campaign limit of a still holds.
  store.exec("UPDATE campaigns SET status = 'running', ignore_smtp_daily_limit = 1");
  ASSERT_TRUE(run());
  // The list covers both runs. The second run adds only two messages through b, since the two that
  // a sent earlier still count against its campaign limit.
  EXPECT_EQ(sent_through(), (std::vector<std::int64_t>{a, b, a, b, b}));
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "completed");
}

// The status change and its event must be written together. The trigger makes the event insert
// fail, and the campaign must then still be running.
TEST_F(Worker, AStatusChangeWhoseEventCannotBeWrittenIsNotMadeEither) {
  // The event's row fails to be written (as on a full disk): the campaign keeps its status, so the
  // completion or the pause is made and told again at the next run instead of standing untold.
  store.exec("CREATE TRIGGER no_events BEFORE INSERT ON campaign_events BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  store.account(campaign);
  queued("a@example.com");
  EXPECT_FALSE(run());
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "running");
  // The message had gone out before the completion failed, and its outcome stays recorded.
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful");

  // With no daily allowance left, the next run ends in the pause instead of the completion, so the
  // same rule is checked on the second path.
  store.exec("UPDATE smtp_accounts SET default_limit = 0");
  queued("b@example.com");
  EXPECT_FALSE(run());
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "running");

  store.exec("DROP TRIGGER no_events");
  ASSERT_TRUE(run());
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "paused");
  // Only the run after the trigger is dropped leaves an event, so the failed tries left no partial
  // record.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "limit_reached: All selected SMTP account limits are exhausted. The campaign was paused."}));
}

// The account has a campaign limit of 0, so the worker goes for the limit pause right after the
// address check. By then the campaign is cancelled, and the pause has to depend on the status in
// the database, not on the one read earlier.
TEST_F(Worker, TheLimitPauseNeverOverwritesACancel) {
  store.account(campaign, 0, 500);
  queued("x@example.com");
  store.exec("UPDATE campaigns SET verify_before_send = 1");
  // The user cancels while the address is being checked, after the worker last read the campaign.
  world.on_verify = [&] { store.exec("UPDATE campaigns SET status = 'cancelled'"); };
  ASSERT_TRUE(run());
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "cancelled");
  // The pause that wasn't made leaves no event either.
  EXPECT_TRUE(events().empty());
}

// The worker has already picked this delivery when the hook cancels it. Taking it for sending must
// check its status again, or the cancelled message would go out.
TEST_F(Worker, ADeliveryStoppedDuringTheCheckIsNeverSent) {
  store.account(campaign);
  auto stopped = queued("stopped@example.com");
  queued("next@example.com");
  store.exec("UPDATE campaigns SET verify_before_send = 1");
  world.on_verify = [&] {
    // Clears itself so that the second address check changes nothing. The fake world runs a copy
    // of the hook, so replacing the member while it runs is harmless.
    world.on_verify = nullptr;
    store.exec("UPDATE deliveries SET status = 'cancelled' WHERE id = " + std::to_string(stopped));
  };
  ASSERT_TRUE(run());
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(world.sent[0].message.to_email, "next@example.com");
  // The attempt count of 0 shows that the stop came before the delivery was taken.
  EXPECT_EQ(store.scalar("SELECT status || '|' || attempt_count FROM deliveries WHERE id = " + std::to_string(stopped)), "cancelled|0");
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "completed");
}

// An unreadable store is no fault of one delivery, so the run ends with the error and both rows
// stay pending with no attempt counted. Treating it as a delivery failure would use up the whole
// queue.
TEST_F(Worker, AnUnreadableCredentialStorePausesTheCampaignAndKeepsTheDeliveryQueued) {
  store.account(campaign);
  queued("a@example.com");
  queued("b@example.com");
  world.password_error = "Unable to read the protected SMTP password: the keyring is locked";
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Unable to read the protected SMTP password: the keyring is locked");
  auto c = store.connection();
  // run() only returns the error. Pausing the campaign and writing the event is a separate step,
  // called here by hand.
  ASSERT_TRUE(worker::record_worker_failure(c, campaign, ended.error()));
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "paused");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "worker_error: Unable to read the protected SMTP password: the keyring is locked"}));
  EXPECT_EQ(store.scalar("SELECT group_concat(status || attempt_count) FROM deliveries"), "pending0,pending0");
  EXPECT_TRUE(world.sent.empty());
}

// The first message's outcome must be saved even though the run then ends with an error. Otherwise
// its row wouldn't show that it was sent, and a later run could send it again.
TEST_F(Worker, ASendIsRecordedWhenTheLoopStopsBeforeTheNextTake) {
  store.account(campaign);
  queued("a@example.com");
  queued("b@example.com");
  // The store becomes unreadable between the first send and the second take.
  world.on_send = [this] {
    // The hook runs outside the fake world's lock, so it can take the mutex to change a value that
    // the password seam reads under it.
    std::lock_guard lock(world.mutex);
    world.password_error = "Unable to read the protected SMTP password: the keyring is locked";
  };
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(store.scalar("SELECT group_concat(status || attempt_count) FROM deliveries"), "successful1,pending0");
  EXPECT_EQ(world.sent.size(), 1u);
}

// The worker may not rely on limits and status read at its start, since other parts of the program
// change them during a send.
TEST_F(Worker, ChangesFromElsewhereCountAtTheNextMessage) {
  auto account = store.account(campaign, 100, 3);
  for (auto address : {"a@example.com", "b@example.com", "c@example.com", "d@example.com"}) queued(address);
  // Another sender uses the account once while the first message goes out: the daily limit of
  // three leaves room for one more campaign message.
  int sends = 0;
  world.on_send = [&] {
    // Only the first send adds the outside use. The day then holds that message, the test message
    // and one more campaign message, which makes three and leaves two deliveries pending.
    if (++sends == 1) {
      store.exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (?1, 'test')",
                 {std::to_string(account)});
    }
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful,successful,pending,pending");
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "paused");

  // The user's pause made during a send ends the loop before the next message.
  store.exec("UPDATE smtp_accounts SET default_limit = 100");
  store.exec("UPDATE campaigns SET status = 'running'");
  world.on_send = [&] { store.exec("UPDATE campaigns SET status = 'paused'"); };
  ASSERT_TRUE(run());
  // The message being sent when the pause came is still recorded as successful; only the next one
  // is held back.
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful,successful,successful,pending");
  EXPECT_EQ(world.sent.size(), 3u);
}

// What the worker reads of the next delivery while a message is in transit stands only if nothing
// else was committed meanwhile: a suppression or cancellation made during a send holds.
TEST_F(Worker, RecipientsSuppressedOrCancelledWhileTheMessageBeforeIsSentGetNothing) {
  store.account(campaign);
  queued("a@example.com");
  queued("b@example.com");
  const auto c = queued("c@example.com");
  world.on_send = [&] {
    // Cleared on the first call, so the changes are made once, while the first message is in
    // transit.
    world.on_send = nullptr;
    store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('B@example.com', 'global', 'asked')");
    store.exec("UPDATE deliveries SET status = 'cancelled' WHERE id = ?1", {std::to_string(c)});
  };
  ASSERT_TRUE(run());
  // The inner query fixes the order, because group_concat joins rows in the order it gets them.
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM (SELECT status FROM deliveries ORDER BY id)"),
            "successful,suppressed,cancelled");
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(world.sent[0].message.to_email, "a@example.com");
}

// A password missing for one account is recorded on the delivery that was given that account, and
// the loop goes on with the next one. This differs from an unreadable store, which stops the run.
TEST_F(Worker, AMissingPasswordFailsOnlyThatDelivery) {
  auto a = store.account(campaign);
  auto b = store.account(campaign);
  queued("a@example.com");
  queued("b@example.com");
  world.seams.smtp_password = [a](std::int64_t id) -> Result<std::string> {
    if (id == a) return fail("The SMTP password has not been configured.");
    return "ok";
  };
  ASSERT_TRUE(run());
  // The failed delivery keeps its account and counts one attempt, so the turn was used and the
  // next message goes through b.
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"a@example.com|failed|1|credential|" + std::to_string(a),
                                                    "b@example.com|successful|1||" + std::to_string(b)}));
  EXPECT_EQ(store.scalar("SELECT provider_response FROM deliveries ORDER BY id LIMIT 1"),
            "The SMTP password has not been configured.");
}

// The campaign has nothing queued, so it completes at once. The next run is due 3600 seconds after
// the completion time, and the status returns to scheduled with that time kept.
TEST_F(Worker, ARepeatingCampaignIsScheduledForItsNextRun) {
  store.account(campaign);
  store.exec("UPDATE campaigns SET repeat_after_seconds = 3600");
  ASSERT_TRUE(run());
  EXPECT_EQ(store.scalar("SELECT status || '|' || (completed_at IS NOT NULL) || '|' || "
                         "(strftime('%s', scheduled_at) - strftime('%s', completed_at)) FROM campaigns"),
            "scheduled|1|3600");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "repeat_scheduled: All queued recipients were processed. The next campaign run was scheduled."}));
}

// A launch that arrives while the old worker is still registered must not be dropped on the
// grounds that a worker exists. The hook on the completion notice creates exactly that moment.
TEST_F(Worker, AStartWhileTheWorkerIsFinishingIsNotLost) {
  RecordingSink sink;
  // The empty deleter leaves the sink owned by this function, so the test can still read it
  // directly. It has to be declared before the app that uses it.
  auto shared = std::shared_ptr<RecordingSink>(&sink, [](RecordingSink*) {});
  std::atomic<int> tray_updates{0};
  std::atomic<bool> tray_sending{false};
  runtime::App app(runtime, runtime::App::Services{.notifications = shared, .events = shared, .tray_sending = [&](bool sending) {
                                                 ++tray_updates;
                                                 tray_sending = sending;
                                               }});
  auto state = AppState::create(store.database(), app);
  state.worker_seams = std::make_shared<worker::Seams>(world.seams);
  store.account(campaign);
  queued("first@example.com");
  auto second_contact = store.contact("second@example.com", list);

  // The completion notice comes after the worker's last look at the campaign and before it leaves
  // the registry: a start command at that moment re-queues the campaign and asks for a worker.
  std::promise<Status> relaunched;
  // Runs on the worker's side, inside the notice. The promise carries the result of the second
  // launch to the test, which waits for it before it begins polling.
  sink.on_notify = [&] {
    store.exec("UPDATE campaigns SET status = 'running'");
    store.delivery(campaign, second_contact);
    relaunched.set_value(state.launch_campaign(campaign));
  };
  ASSERT_TRUE(state.launch_campaign(campaign));
  ASSERT_TRUE(relaunched.get_future().get());
  for (int i = 0; i < 500 && state.active_workers->load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state.active_workers->load(), 0u);
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful,successful");
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "completed");
  // The registry has to be empty as well as the count zero, or a later launch would take the
  // campaign for one already running.
  EXPECT_TRUE(state.campaign_workers->running.empty());
  EXPECT_FALSE(tray_sending.load());
  // One change to sending and one back: the relaunch is served without the tray going off and on
  // in between.
  EXPECT_EQ(tray_updates.load(), 2);
  const auto notes = sink.notes_now();
  ASSERT_EQ(notes.size(), 2u);
  // The second notice counts both deliveries, so it was made after the relaunched part had
  // finished.
  EXPECT_EQ(notes[1], "Quillmarsh campaign completed | \"Spring news\" finished. Successful: 2 - Failed: 0 - Suppressed: 0.");
}

// When neither an outcome nor a pause can be written, the worker stays registered and keeps
// trying. It tells the user once, sends nothing more, and writes both records when there is room
// again.
TEST_F(Worker, WhenItsRecordsCannotBeWrittenTheSendIsKeptAndThePauseWaitsForRoom) {
  RecordingSink sink;
  auto shared = std::shared_ptr<RecordingSink>(&sink, [](RecordingSink*) {});
  runtime::App app(runtime, runtime::App::Services{.notifications = shared, .events = shared});
  auto state = AppState::create(store.database(), app);
  state.worker_seams = std::make_shared<worker::Seams>(world.seams);
  store.account(campaign);
  queued("a@example.com");
  queued("b@example.com");
  queued("c@example.com");
  // A full disk, switched on after the first send: no outcome, no pause can be written.
  store.exec("CREATE TABLE disk (full INTEGER NOT NULL)");
  store.exec("INSERT INTO disk VALUES (0)");
  for (const char* table : {"deliveries", "campaigns", "campaign_events"}) {
    // Deliveries and campaigns are refused on update, events on insert, which covers the writes
    // that record an outcome and a pause.
    store.exec(std::string("CREATE TRIGGER full_") + table + " BEFORE " + (std::string(table) == "campaign_events" ? "INSERT" : "UPDATE") +
               " ON " + table + " WHEN (SELECT full FROM disk) = 1 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  // The flag is set during the first send, after the message has been accepted for the fake
  // server, so its success is known but can't be saved.
  world.on_send = [this] {
    store.exec("UPDATE disk SET full = 1");
    world.on_send = nullptr;
  };
  store.exec("UPDATE campaigns SET status = 'running'");
  ASSERT_TRUE(state.launch_campaign(campaign));
  std::vector<std::string> notes;
  for (int i = 0; i < 500 && notes.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    notes = sink.notes_now();
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("Quillmarsh campaign paused | \u201CSpring news\u201D stopped sending: Unable to "))
      << notes[0];
  EXPECT_TRUE(notes[0].ends_with("database or disk is full")) << notes[0];
  // The text "stopped sending: " has 17 characters, so this leaves the bare error for comparison
  // with the event written later.
  const std::string error = notes[0].substr(notes[0].find("stopped sending: ") + 17);
  std::this_thread::sleep_for(100ms);
  // The worker holds its place: a start now sends nothing before the records are written.
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "running");
  EXPECT_EQ(state.campaign_workers->running.count(campaign), 1u);
  // The launch succeeds without starting a second worker, because the campaign still has its place
  // in the registry. A second worker could send the first message again, as its row doesn't show
  // the success yet.
  ASSERT_TRUE(state.launch_campaign(campaign));
  EXPECT_EQ(world.sent.size(), 1u);

  store.exec("UPDATE disk SET full = 0");
  for (int i = 0; i < 500 && state.active_workers->load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns"), "paused");
  // The success of the first message was kept in memory and written once the disk had room, along
  // with the pause.
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful,pending,pending");
  EXPECT_EQ(events(), (std::vector<std::string>{"worker_error: " + error}));
  // Resumed: the other two go, the first never again.
  store.exec("UPDATE campaigns SET status = 'running'");
  ASSERT_TRUE(state.launch_campaign(campaign));
  for (int i = 0; i < 500 && state.active_workers->load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store.scalar("SELECT group_concat(status) FROM deliveries"), "successful,successful,successful");
  // Two further messages on top of the first, which shows that the first wasn't repeated.
  ASSERT_EQ(world.sent.size(), 3u);
  EXPECT_EQ(world.sent[0].message.to_email, "a@example.com");
}

// Calls the notice functions directly, with no worker, and changes the campaign between the calls.
// The list at the end holds one entry for each call that was allowed to speak.
TEST_F(Worker, NoticesFollowTheSettingsAndTheCampaignState) {
  RecordingSink sink;
  auto shared = std::shared_ptr<RecordingSink>(&sink, [](RecordingSink*) {});
  runtime::App app(runtime, runtime::App::Services{.notifications = shared, .events = shared});
  auto state = AppState::create(store.database(), app);
  state.notify_campaign_started(campaign);
  // No campaign has this id. The notice still appears, with the word "Campaign" in place of the
  // name.
  state.notify_campaign_started(campaign + 100);
  state.notify_campaign_completed(campaign);  // still running: nothing
  store.exec("UPDATE campaigns SET status = 'scheduled', repeat_after_seconds = 60");
  state.notify_campaign_completed(campaign);  // no completed_at: nothing
  store.exec("UPDATE campaigns SET completed_at = CURRENT_TIMESTAMP");
  store.delivery(campaign, store.contact("s@example.com", list), "suppressed");
  state.notify_campaign_completed(campaign);
  // Deliveries that may have arrived without an answer are named, in the settings' language.
  const auto unanswered = store.delivery(campaign, store.contact("u@example.com", list), "failed");
  store.exec("UPDATE deliveries SET error_category = 'unconfirmed' WHERE id = " + std::to_string(unanswered));
  // Two failures, one of them unconfirmed. The notice counts both as failed and names the
  // unconfirmed one within that number.
  store.delivery(campaign, store.contact("f@example.com", list), "failed");
  store.exec("UPDATE campaigns SET status = 'completed'");
  state.notify_campaign_completed(campaign);
  store.exec("UPDATE settings SET language = 'ms-MY'");
  state.notify_campaign_completed(campaign);
  // From here on no notice may be added, so the list ends with the Malay text.
  store.exec("UPDATE settings SET notifications_enabled = 0");
  state.notify_campaign_started(campaign);
  state.notify_campaign_completed(campaign);
  state.notify_contacts_changed();
  EXPECT_EQ(sink.notes_now(),
            (std::vector<std::string>{
                "Quillmarsh campaign started | \u201CSpring news\u201D is now sending in the background.",
                "Quillmarsh campaign started | \u201C" "Campaign\u201D is now sending in the background.",
                "Quillmarsh campaign completed | \"Spring news\" finished. Successful: 0 - Failed: 0 - Suppressed: 1. "
                "The next run is scheduled.",
                "Quillmarsh campaign completed | \"Spring news\" finished. Successful: 0 - Failed: 2, of which no answer: 1 "
                "(may have been delivered; not sent again) - Suppressed: 1.",
                "Quillmarsh campaign completed | \"Spring news\" selesai. Berjaya: 0 - Gagal: 2, daripadanya tiada "
                "jawapan: 1 (mungkin telah dihantar; tidak dihantar semula) - Disekat: 1."}));
  // The change of contacts is an event for the program, not a notice to the user, so it is emitted
  // even with notifications off. It has no data, which is written as null.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"quillmarsh-contacts-changed null"}));
}

// The expected values follow the count: a release at zero stays at 0 and shows false, two starts
// show true twice, the first release leaves one worker and shows true, and the second shows false.
TEST(SendingState, CountsWorkersAndNeverGoesBelowZero) {
  runtime::Runtime runtime(runtime::Runtime::Sizes{1, 1});
  std::vector<bool> shown;
  runtime::App app(runtime, runtime::App::Services{.tray_sending = [&](bool sending) { shown.push_back(sending); }});
  // Nothing here reads the database, so the path need not exist.
  auto state = AppState::create(Database::at_path("/nowhere/quillmarsh.sqlite3"), app);
  state.set_sending_state(false);
  state.set_sending_state(true);
  // Copies of the state share one counter. With a counter each, the release on the original would
  // show false while the copy's worker was still active.
  auto copy = state;
  copy.set_sending_state(true);
  state.set_sending_state(false);
  copy.set_sending_state(false);
  EXPECT_EQ(shown, (std::vector<bool>{false, true, true, true, false}));
  // This state has a counter of its own, so the start made on it leaves the first state's count at
  // 0.
  runtime::App headless(runtime, {});
  AppState::create(Database::at_path("/x"), headless).set_sending_state(true);  // no tray: nothing happens
  EXPECT_EQ(state.active_workers->load(), 0u);
}

namespace {

// The worker over the real SMTP transport and a scripted server, with short read limits.
class WorkerOverSmtp : public Worker {
 protected:
  test::ScriptedSmtpServer server;
  mailer::TransportOptions transport;

  WorkerOverSmtp() {
    // A short read limit keeps the cases in which the server goes silent from taking long.
    transport.timeout = 1s;
    // Passes the worker's two callbacks on to the real transport: one is asked before the data
    // goes, the other is told of the acceptance. The options are copied for each send, so a test
    // can change the shared ones before it runs.
    world.seams.send = [this](const models::SmtpAccount& account, const std::string& password,
                              const models::MailContent& message, const std::function<bool()>& release_data,
                              const std::function<void(const std::string&)>& accepted) {
      mailer::TransportOptions options = transport;
      options.release_data = release_data;
      options.on_accepted = accepted;
      return mailer::send_mail(account, password, message, options);
    };
    // The account's port is the one the scripted server listens on, so it has to be read from the
    // server after that is set up.
    store.account(campaign, 500, 500, server.port(), "news@example.com");
  }
};

}  // namespace

// Past the final dot a late answer is awaited, and none at all (silence or a broken connection)
// ends the delivery unconfirmed: never sent again, told apart from other failures. Before the dot
// the usual retries hold.
TEST_F(WorkerOverSmtp, AnAnswerAfterTheFinalDotIsAwaitedAndNoneIsNeverARetry) {
  struct Case {
    const char* address;
    test::SmtpScript script;
  };
  // Three scripts act after the final dot and one already at the MAIL command. That split decides
  // whether the message may have arrived, and so whether it may be sent again.
  test::SmtpScript late, silent, dropped, stalled_before;
  late.delay_at = "DOT";
  late.delay = 3s;  // three read limits
  silent.stall_at = "DOT";
  dropped.drop_at = "DOT";
  stalled_before.stall_at = "MAIL";
  const std::vector<Case> cases{{"late@example.com", late},
                                {"silent@example.com", silent},
                                {"dropped@example.com", dropped},
                                {"before@example.com", stalled_before}};
  std::vector<test::SmtpScript> scripts;
  for (const Case& c : cases) {
    queued(c.address);
    scripts.push_back(c.script);
  }
  // Scripts go to sessions in order, one for each first attempt. The retry of the last address
  // opens a fifth session, which has no script and so succeeds.
  server.set_session_scripts(scripts);
  transport.final_reply_timeout = 5s;  // above the late answer; the silent one waits it out

  ASSERT_TRUE(run());
  // The late answer counts as a normal success on the first attempt. The silent and dropped ones
  // fail after one attempt, and only the delivery stalled before its data has two.
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"late@example.com|successful|1||1",
                                                    "silent@example.com|failed|1|unconfirmed|1",
                                                    "dropped@example.com|failed|1|unconfirmed|1",
                                                    "before@example.com|successful|2||1"}));
  EXPECT_EQ(store.column("SELECT DISTINCT provider_response FROM deliveries WHERE error_category = 'unconfirmed'"),
            (std::vector<std::string>{"No answer from the server after the message was sent: it may have been "
                                      "delivered, so it was not sent again."}));
  // Each message's data reached the server once; only the one stalled before its data went again.
  EXPECT_EQ(server.received_messages(), 4u);
  // Four first attempts and one retry give five sessions, while the message stalled at MAIL
  // reached the server as data only once.
  EXPECT_EQ(server.sessions(5).size(), 5u);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "retry_scheduled: before@example.com will retry in 5 seconds after a transient SMTP failure.",
                          "completed: All queued recipients were processed."}));
}

// A server that allows one connection per client refuses none of the campaign's messages: each
// session has ended before the next opens.
TEST_F(WorkerOverSmtp, HoldsOneConnectionAtATime) {
  // The server now turns away a client that still has a session open, so any overlap between two
  // messages would show in the refused count.
  server.set_one_connection_per_client(true);
  for (int i = 0; i < 12; ++i) queued("reader" + std::to_string(i) + "@example.com");
  ASSERT_TRUE(run());
  EXPECT_EQ(server.refused_connections(), 0u);
  EXPECT_EQ(server.accepted_messages(), 12u);
  // An attempt count of 1 for all twelve shows that no refusal was hidden behind a retry.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries WHERE status = 'successful' AND attempt_count = 1"), "12");
}

// A delivery is marked just before its data leaves (never earlier, cleared at each take), so a start
// after a kill can tell a message that may have arrived from one that cannot have. A mark that cannot
// be written keeps the data back: the delivery is queued again and the loop stops.
TEST_F(WorkerOverSmtp, MarksTheDeliveryJustBeforeItsDataLeavesAndKeepsTheDataBackWithoutTheMark) {
  std::vector<std::string> marks;  // the sending delivery's mark once the worker released its data
  // Reads the mark of whichever delivery is being sent. With two rows in that state the values
  // would be joined by a comma and no longer equal "1".
  const auto mark = [this] { return store.scalar("SELECT group_concat(data_started) FROM deliveries WHERE status = 'sending'"); };
  world.seams.send = [&](const models::SmtpAccount& account, const std::string& password,
                         const models::MailContent& message, const std::function<bool()>& release_data,
                         const std::function<void(const std::string&)>& accepted) {
    mailer::TransportOptions options = transport;
    options.on_accepted = accepted;
    // Wraps the worker's callback to read the mark right after it has been asked and before the
    // transport sends the data.
    options.release_data = [&] {
      const bool go = release_data();
      marks.push_back(mark());
      return go;
    };
    return mailer::send_mail(account, password, message, options);
  };
  // The first session is refused after its data (a retry), so its mark must be cleared at the next take.
  test::SmtpScript deferred;
  // A temporary refusal after the data is a definite answer, so this delivery is retried instead
  // of ending as unconfirmed.
  deferred.replies["DOT"] = {451, "4.3.0 Try again"};
  server.set_session_scripts({deferred});
  queued("a@example.com");
  queued("b@example.com");
  ASSERT_TRUE(run());
  // Three releases for two deliveries: one of them was sent twice, and the mark was set each time
  // before the data went.
  EXPECT_EQ(marks, (std::vector<std::string>{"1", "1", "1"}));
  EXPECT_EQ(deliveries(), (std::vector<std::string>{"a@example.com|successful|2||1", "b@example.com|successful|1||1"}));
  // The next take of a delivery clears its mark.
  {
    auto connection = store.connection();
    // Both rows go back to a state from which they can be taken, with their marks still at 1 from
    // the run.
    store.exec("UPDATE deliveries SET status = 'retrying'");
    ASSERT_TRUE(worker::mark_sending(connection, 1, 1));
    // Only the delivery that was taken is cleared; the other keeps its mark.
    EXPECT_EQ(store.scalar("SELECT group_concat(data_started) FROM deliveries ORDER BY id"), "0,1");
    // Puts both out of the queue again, so the run below has just the new delivery to send.
    store.exec("UPDATE deliveries SET status = 'successful'");
  }

  queued("c@example.com");
  store.exec("UPDATE campaigns SET status = 'running'");
  // Refuses only the change of the mark to 1. Clearing it at the take still works, so the run gets
  // as far as the release of the data.
  store.exec("CREATE TRIGGER refuse BEFORE UPDATE OF data_started ON deliveries WHEN NEW.data_started = 1 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto received = server.received_messages();
  auto ended = run();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Unable to record that the message is being sent: refused");
  // The server's count of messages hasn't moved, so the data was held back and not merely reported
  // as failed.
  EXPECT_EQ(server.received_messages(), received);
  // The delivery is pending with no mark, which tells a later start that this message can't have
  // arrived and may be sent.
  EXPECT_EQ(store.scalar("SELECT d.status || '/' || d.data_started FROM deliveries d JOIN contacts c ON c.id = d.contact_id "
                         "WHERE c.email = 'c@example.com'"),
            "pending/0");
}
