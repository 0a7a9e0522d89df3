/*
 * Exercises the commands that change a campaign after it is saved: pause, cancel, repeat delay,
 * reuse and delete, together with what the daily count, the sending worker and a reopened database
 * make of the result. The usual path is to save a campaign through its command, force its status
 * and deliveries with SQL, run one command on the shared state, and read the tables back. Refusals
 * are checked by comparing a snapshot taken just before the command with one taken after it. Where
 * messages are sent or the scheduler runs, settle() has to come before the tables are read.
 */
#include "campaigns/campaign_commands_support.hpp"
#include "commands/campaigns/campaign_control.hpp"
#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/campaign_reuse.hpp"
#include "commands/campaigns/campaign_start.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "sending/scheduler.hpp"
#include "storage/daily_sent_count.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignCommands;

namespace {

class ControlCampaign : public CampaignCommands {
 protected:
  // These initialisers run after the base class is constructed, so store is ready for use.
  // GoogleTest builds a new fixture object for each test, which gives every test its own list and
  // account ids.
  std::int64_t list = store.list("Alpha");
  std::int64_t account = store.account(0);

  std::int64_t saved() {
    auto campaign = commands::save_campaign(state, input({list}, account));
    // An ASSERT macro cannot be used in a function that returns a value, so a failed save is
    // recorded here and the id becomes 0. The error text is evaluated on failure alone, when there
    // is an error to read.
    EXPECT_TRUE(campaign) << campaign.error();
    return campaign ? campaign->id : 0;
  }
  // A campaign in `status` with one delivery in each of `statuses`.
  std::int64_t with_deliveries(const std::string& status, const std::vector<std::string>& statuses) {
    auto campaign = saved();
    // The status is written directly, so a test can start from "completed" or "cancelled" without
    // walking there. Every status gets a scheduled_at, which lets the cancel test see that the
    // command clears it.
    store.exec("UPDATE campaigns SET status = ?1, scheduled_at = '2031-01-01 00:00:00' WHERE id = ?2",
               {status, std::to_string(campaign)});
    // next_ runs on across calls, so two campaigns made in one test have different addresses: the
    // first with three deliveries uses d0 to d2, the second starts at d3.
    for (const auto& s : statuses) store.delivery(campaign, store.contact("d" + std::to_string(next_++) + "@example.com", list), s);
    return campaign;
  }
  std::vector<std::string> statuses(std::int64_t campaign) {
    // Ordering by id gives the order of insertion, so a result can be compared position by
    // position with the list passed to with_deliveries().
    return store.column("SELECT status FROM deliveries WHERE campaign_id = " + std::to_string(campaign) + " ORDER BY id");
  }
  std::int64_t sent_today() {
    auto connection = store.connection();
    auto counts = count_sent_today(connection, account);
    EXPECT_TRUE(counts) << counts.error();
    // -1 cannot be mistaken for a count, so a failed read also fails the caller's comparison.
    return counts ? counts->campaign : -1;
  }

 private:
  int next_ = 0;
};

}  // namespace

TEST_F(ControlCampaign, PauseStopsOnlyARunningCampaign) {
  auto running = with_deliveries("running", {"successful", "sending", "pending"});
  auto paused = commands::pause_campaign(state, running);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->status, "paused");
  // The delivery that was "sending" goes back to "pending" so that a later run can take it again,
  // while the finished one keeps its result.
  EXPECT_EQ(statuses(running), (std::vector<std::string>{"successful", "pending", "pending"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"paused: Campaign paused by the user."}));

  // Anything else changes nothing and records no pause that did not happen.
  for (const std::string status : {"draft", "scheduled", "paused", "completed", "cancelled"}) {
    // The "sending" delivery is there because a pause would reset it: a command that touched
    // deliveries before checking the status would show up in the snapshot.
    auto campaign = with_deliveries(status, {"sending"});
    const auto before = snapshot();
    auto refused = commands::pause_campaign(state, campaign);
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error(), "Only a running campaign can be paused.") << status;
    EXPECT_EQ(snapshot(), before) << status;
  }
}

TEST_F(ControlCampaign, APauseWhoseEventCannotBeWrittenChangesNothing) {
  auto running = with_deliveries("running", {"sending", "pending"});
  // The trigger lets the pause get as far as its event and then fails that insert. Status,
  // deliveries and event have to share one transaction, or the snapshot would show a paused
  // campaign with no event.
  store.exec("CREATE TRIGGER no_events BEFORE INSERT ON campaign_events BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const auto before = snapshot();
  EXPECT_FALSE(commands::pause_campaign(state, running));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ControlCampaign, CancelEndsEveryUnsentDeliveryAndRefusesACompletedCampaign) {
  auto campaign = with_deliveries("scheduled", {"pending", "sending", "retrying", "successful", "failed", "suppressed"});
  // Only the retrying delivery has a next attempt time. Cancelling must clear it along with the
  // status, which the count of zero further down confirms.
  store.exec("UPDATE deliveries SET next_attempt_at = '2031-01-01 00:00:00' WHERE status = 'retrying'");
  auto cancelled = commands::cancel_campaign(state, campaign);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->scheduled_at, std::nullopt);
  EXPECT_NE(cancelled->cancelled_at, std::nullopt);
  EXPECT_EQ(statuses(campaign), (std::vector<std::string>{"cancelled", "cancelled", "cancelled", "successful", "failed", "suppressed"}));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries WHERE next_attempt_at IS NOT NULL"), "0");
  // Cancelling a cancelled campaign succeeds again and writes a second event, hence the two equal
  // entries expected below.
  ASSERT_TRUE(commands::cancel_campaign(state, campaign));
  EXPECT_EQ(events(), (std::vector<std::string>{"cancelled: Campaign and all unsent deliveries were cancelled.",
                                                "cancelled: Campaign and all unsent deliveries were cancelled."}));
  auto restart = commands::start_campaign(state, {campaign, true});
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error(), "A cancelled campaign cannot be restarted. Duplicate it instead.");

  auto completed = with_deliveries("completed", {"successful"});
  const auto before = snapshot();
  auto refused = commands::cancel_campaign(state, completed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A completed campaign cannot be cancelled.");
  EXPECT_EQ(snapshot(), before);
  auto missing = commands::cancel_campaign(state, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to read the campaign state: Query returned no rows");
}

TEST_F(ControlCampaign, RepeatDelayBounds) {
  auto campaign = saved();
  // The accepted values are zero and the range from 60 to 31,536,000 seconds, which is 365 days of
  // 86,400 seconds. Positive values under 60 get the message about the minimum, whereas -1 gets
  // the range message, just as a value one second over the maximum does.
  for (const auto& [seconds, error] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, ""}, {60, ""}, {31'536'000, ""},
           {1, "The repeat delay must be at least one minute."},
           {59, "The repeat delay must be at least one minute."},
           {31'536'001, "Choose a repeat delay between 1 minute and 365 days, or set it to zero."},
           {-1, "Choose a repeat delay between 1 minute and 365 days, or set it to zero."}}) {
    // 7 is a delay the command itself would refuse, so no accepted case can leave it behind. Still
    // finding 7 after a refusal means that nothing was written.
    store.exec("UPDATE campaigns SET repeat_after_seconds = 7");
    auto set = commands::set_campaign_repeat(state, {campaign, seconds});
    if (error.empty()) {
      ASSERT_TRUE(set) << seconds << ": " << set.error();
      EXPECT_EQ(set->repeat_after_seconds, seconds);
    } else {
      ASSERT_FALSE(set) << seconds;
      EXPECT_EQ(set.error(), error);
      EXPECT_EQ(store.scalar("SELECT repeat_after_seconds FROM campaigns"), "7");
    }
  }
  auto missing = commands::set_campaign_repeat(state, {4242, 60});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to read the campaign: Query returned no rows");
  EXPECT_TRUE(events().empty());
}

TEST_F(ControlCampaign, ReuseCopiesContentIntoAFreshDraft) {
  auto in = input({list}, account);
  in.name = "Spring sale";
  in.unsubscribe_enabled = false;
  in.attachments = {{"a.txt", "text/plain", "eHh4"}};
  auto source = commands::save_campaign(state, in);
  ASSERT_TRUE(source) << source.error();
  // Gives the source non-default values in the fields a new draft must start without. Had they
  // been left at their defaults, a command that copied them by mistake would pass unnoticed.
  store.exec("UPDATE campaigns SET status = 'running', repeat_after_seconds = 600, ignore_smtp_daily_limit = 1, "
             "reviewed_at = CURRENT_TIMESTAMP, test_sent_at = CURRENT_TIMESTAMP");
  store.delivery(source->id, store.contact("x@example.com", list), "successful");
  auto running = *commands::campaign_by_id(store.database(), source->id);

  auto copy = commands::reuse_campaign(state, source->id);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->name, "Spring sale \u00B7 Reuse");
  EXPECT_EQ(copy->status, "draft");
  // The source was saved with this switched off, so reuse sets it on instead of copying it.
  EXPECT_TRUE(copy->unsubscribe_enabled);
  EXPECT_EQ(copy->repeat_after_seconds, 0);
  EXPECT_FALSE(copy->ignore_smtp_daily_limit);
  EXPECT_EQ(copy->total, 0);
  EXPECT_EQ(copy->reviewed_at, std::nullopt);
  EXPECT_EQ(copy->test_sent_at, std::nullopt);
  EXPECT_EQ(copy->list_ids, running.list_ids);
  EXPECT_EQ(copy->smtp_accounts, running.smtp_accounts);
  ASSERT_EQ(copy->attachments.size(), 1u);
  EXPECT_EQ(copy->attachments[0].filename, "a.txt");
  EXPECT_EQ(copy->attachments[0].size_bytes, 3);
  // The copy owns its own attachment row with the same content, so the two campaigns do not share
  // one id.
  EXPECT_NE(copy->attachments[0].id, running.attachments[0].id);
  EXPECT_EQ(events(), (std::vector<std::string>{"reused: Campaign draft created from a previous campaign."}));
  auto source_after = *commands::campaign_by_id(store.database(), source->id);
  // The update time is taken out of the comparison by making both sides equal; every other
  // compared field of the source must be unchanged by the reuse.
  source_after.updated_at = running.updated_at;
  EXPECT_EQ(source_after, running);

  auto twice = commands::reuse_campaign(state, copy->id);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->name, "Spring sale \u00B7 Reuse \u00B7 Reuse");

  const auto before = snapshot();
  auto missing = commands::reuse_campaign(state, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The campaign no longer exists.");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ControlCampaign, DeleteRefusesOnlyARunningCampaign) {
  auto running = with_deliveries("running", {"pending"});
  auto refused = commands::delete_campaign(state, running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Pause the campaign before deleting it.");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries"), "1");

  // Pausing lifts the refusal even though the delivery is still pending. The counts that follow
  // can cover whole tables because this test has a single campaign.
  ASSERT_TRUE(commands::pause_campaign(state, running));
  ASSERT_TRUE(commands::delete_campaign(state, running)) ;
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM campaigns"), "0");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries"), "0");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM campaign_events"), "0");
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM campaign_lists"), "0");
  auto missing = commands::delete_campaign(state, running);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The campaign no longer exists.");
}

TEST_F(ControlCampaign, RemovedSendsKeepCountingAgainstTheDailyLimitUntilTheirDayEnds) {
  auto campaign = with_deliveries("paused", {"successful", "successful", "successful", "failed"});
  store.exec("UPDATE deliveries SET smtp_account_id = ?1, sent_at = CURRENT_TIMESTAMP", {std::to_string(account)});
  // Moves one successful delivery to another day. Of the four rows that leaves two for today: one
  // is dated 2001 and one is failed, and failed rows do not count.
  store.exec("UPDATE deliveries SET sent_at = '2001-01-01 10:00:00' WHERE id = (SELECT min(id) FROM deliveries)");
  EXPECT_EQ(sent_today(), 2);
  ASSERT_TRUE(commands::delete_campaign(state, campaign));
  // The deliveries are gone by now, so the 2 must come from a count kept when they were removed.
  // Without it, deleting a campaign would free part of the day's limit again.
  EXPECT_EQ(sent_today(), 2);
  auto connection = store.connection();
  // The kept count is filed under the day of sending, not the day of deletion: the 2001 delivery
  // counts on its own date and not on the next.
  EXPECT_EQ(count_sent_on(connection, account, "2001-01-01")->campaign, 1);
  EXPECT_EQ(count_sent_on(connection, account, "2001-01-02")->campaign, 0);

  // A repeat run clears its previous run's deliveries the same way.
  auto repeating = with_deliveries("scheduled", {"successful"});
  store.exec("UPDATE deliveries SET smtp_account_id = ?1, sent_at = CURRENT_TIMESTAMP WHERE campaign_id = ?2",
             {std::to_string(account), std::to_string(repeating)});
  // A completion in 2001 and a delay of 60 seconds make the repeat long overdue, so the next
  // scheduler pass starts it.
  store.exec("UPDATE campaigns SET scheduled_at = '2001-01-01 00:00:00', completed_at = '2001-01-01 00:00:00', "
             "repeat_after_seconds = 60, reviewed_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(repeating));
  store.exec("UPDATE smtp_accounts SET is_verified = 0");  // the new run pauses at once, sending nothing
  EXPECT_EQ(sent_today(), 3);
  scheduler::run_pass(state);
  settle();
  // group_concat over distinct values gives exactly "pending" when at least one row exists and all
  // of them are pending. The successful delivery of the earlier run is therefore gone, yet today's
  // total below stays at 2 + 1 = 3.
  EXPECT_EQ(store.scalar("SELECT group_concat(DISTINCT status) FROM deliveries WHERE campaign_id = " +
                         std::to_string(repeating)),
            "pending");
  EXPECT_EQ(sent_today(), 3);
}

// Cancelling while the worker has a message at the server: the server's answer decides what the
// delivery in transit becomes, and nothing of the campaign is left to send.
TEST_F(ControlCampaign, ACancelDuringASendKeepsTheServersOutcome) {
  const mailer::SendError deferred{"SMTP delivery failed: 451 try later", true};
  const mailer::SendError refused{"SMTP delivery failed: 550 no such user", false};
  struct Case {
    const char* what;
    mailer::SendResult answer;
    std::string in_transit;
  };
  for (const auto& c : std::vector<Case>{{"accepted", std::string("250 OK"), "successful"},
                                         {"refused for good", std::unexpected(refused), "failed"},
                                         {"deferred", std::unexpected(deferred), "cancelled"}}) {
    auto own = store.list(c.what);
    // The list id is part of the address, so no contact is shared between the three cases and each
    // campaign has exactly three recipients.
    for (int i = 0; i < 3; ++i) store.contact(std::to_string(own) + "-" + std::to_string(i) + "@example.com", own);
    auto created = commands::save_campaign(state, input({own}, account));
    ASSERT_TRUE(created) << created.error();
    const std::int64_t campaign = created->id;
    approve(campaign);
    {
      // The worker uses world while it sends, so its fields are changed under the mutex. Clearing
      // sent makes the later count cover this case alone, and on_send cancels the campaign while
      // the first message is under way.
      std::lock_guard lock(world.mutex);
      world.sent.clear();
      world.answers = {c.answer};
      world.on_send = [this, campaign] { EXPECT_TRUE(commands::cancel_campaign(state, campaign)); };
    }
    auto started = commands::start_campaign(state, {campaign, false});
    ASSERT_TRUE(started) << c.what << ": " << started.error();
    settle();
    {
      std::lock_guard lock(world.mutex);
      world.on_send = nullptr;
      EXPECT_EQ(world.sent.size(), 1u) << c.what;
    }
    // The first delivery was in transit. An accepted or permanently refused message keeps that
    // result, but a deferred one would need another attempt, which a cancelled campaign no longer
    // gets. The two deliveries not yet taken are cancelled in every case.
    EXPECT_EQ(statuses(campaign), (std::vector<std::string>{c.in_transit, "cancelled", "cancelled"})) << c.what;
    EXPECT_EQ(store.scalar("SELECT status FROM campaigns WHERE id = " + std::to_string(campaign)), "cancelled");
  }
}

TEST_F(ControlCampaign, AfterARestartACancelledCampaignHasNothingLeftToSend) {
  auto cancelled = with_deliveries("cancelled", {"pending", "sending", "retrying", "successful"});
  auto paused = with_deliveries("running", {"sending"});
  // Initialising the database again on the same folder plays the part of a program restart. It
  // finishes what an interrupted run left: unsent deliveries of a cancelled campaign become
  // cancelled, and a running campaign is paused with its "sending" delivery back to "pending".
  auto reopened = Database::initialize(store.folder() / "data");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(statuses(cancelled), (std::vector<std::string>{"cancelled", "cancelled", "cancelled", "successful"}));
  EXPECT_EQ(statuses(paused), (std::vector<std::string>{"pending"}));
  EXPECT_EQ(store.scalar("SELECT status FROM campaigns WHERE id = " + std::to_string(paused)), "paused");
}
