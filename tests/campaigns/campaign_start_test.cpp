/*
 * Tests a campaign's way from the capacity check through queueing to what the worker leaves
 * behind. Each test saves a campaign for one shared list and account, approves it where queueing
 * is wanted, and calls the check, start or schedule command. Sending goes on after the start
 * command has returned, so tests that look at final statuses call settle() first. Refusals are
 * proved by comparing snapshots of the store taken before and after the call. Limits, contacts and
 * delivery rows sit in that one store, so the order of the setup statements decides the numbers
 * expected later.
 */
#include <algorithm>

#include "campaigns/campaign_commands_support.hpp"
#include "commands/campaigns/campaign_report.hpp"
#include "commands/campaigns/campaign_start.hpp"
#include "commands/campaigns/save_campaign.hpp"

using namespace quillmarsh;
using quillmarsh::test::CampaignCommands;

namespace {

// GoogleTest builds a new fixture for every test, so the list, the account and the address counter
// start afresh each time.
class StartCampaign : public CampaignCommands {
 protected:
  std::int64_t list = store.list("Alpha");
  std::int64_t account = store.account(0, 500, 500);

  // Saves a campaign for the fixture's list and account, with limit as what the account may send
  // for this campaign. A failed save is recorded as a test failure and yields id 0 instead of
  // stopping the test, because the fatal ASSERT macros cannot be used in a function that returns a
  // value.
  std::int64_t saved(std::int64_t limit = 500) {
    auto campaign = commands::save_campaign(state, input({list}, account, limit));
    EXPECT_TRUE(campaign) << campaign.error();
    return campaign ? campaign->id : 0;
  }
  // The counter carries on between calls, so a second call in the same test gives new addresses
  // instead of repeating p0. In a fresh test contacts(3) yields p0, p1 and p2, names that later
  // expectations spell out.
  std::vector<std::int64_t> contacts(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(store.contact("p" + std::to_string(next_++) + "@example.com", list));
    return ids;
  }
  std::string status(std::int64_t campaign) {
    return store.scalar("SELECT status FROM campaigns WHERE id = " + std::to_string(campaign));
  }

 private:
  int next_ = 0;
};

}  // namespace

// An account's capacity is the smaller of two remainders: its limit for this campaign less the
// campaign's successes, and its daily limit less today's use from all sources. The check adds
// these up over the usable accounts. In the first round the main account gives min(100 - 0, 5 - 4)
// = 1 and the used-up one min(2 - 2, 500) = 0, against 4 recipients.
TEST_F(StartCampaign, CheckComparesRecipientsWithPerCampaignAndDailyRemainders) {
  auto campaign = saved(100);
  const std::string id = std::to_string(campaign);
  auto people = contacts(4);
  store.exec("UPDATE smtp_accounts SET default_limit = 5 WHERE id = " + std::to_string(account));
  // Today: a test send, a verification code, a campaign success elsewhere, an invoicing-app send;
  // yesterday's success does not count.
  auto other = store.campaign(list, {{"status", "completed"}});
  const std::string a = std::to_string(account);
  // These two use up part of the daily limit although neither has a row in deliveries.
  store.exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type) VALUES (" + a + ", 'test'), (" + a + ", 'verification')");
  // Both rows belong to the other campaign, so they leave this campaign's limit of 100 untouched.
  // Only the first falls on today and brings the day's use to three.
  store.exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) VALUES "
             "(" + std::to_string(other) + ", " + std::to_string(people[0]) + ", " + a + ", 'successful', CURRENT_TIMESTAMP), "
             "(" + std::to_string(other) + ", " + std::to_string(people[1]) + ", " + a + ", 'successful', datetime('now', '-1 day'))");
  // The fourth message of the day: what is sent for another application draws on the same daily
  // limit of the account.
  store.exec("INSERT INTO integration_deliveries (source_app, source_kind, source_id, display_number, smtp_account_id, "
             "recipient, status, sent_at) VALUES ('carvello', 'invoice', '1', 'INV-1', " + a +
             ", 'x@example.com', 'successful', CURRENT_TIMESTAMP)");
  // A second account whose campaign limit is used up, an inactive and a disabled one give nothing.
  auto used_up = store.account(campaign, 2, 500);
  // Dates far in the past keep these two successes out of today's count, yet they still use up the
  // campaign limit of 2. The limit per campaign has no daily reset.
  store.exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) VALUES "
             "(" + id + ", " + std::to_string(people[2]) + ", " + std::to_string(used_up) + ", 'successful', '2001-01-01 00:00:00'), "
             "(" + id + ", " + std::to_string(people[3]) + ", " + std::to_string(used_up) + ", 'successful', '2001-01-01 00:00:00')");
  // Either of these accounts would add 100 if it were counted, so a mistake would show clearly
  // against the expected 1. The first is switched off altogether, the second only in its link to
  // the campaign.
  auto inactive = store.account(campaign, 100, 100);
  store.exec("UPDATE smtp_accounts SET is_active = 0 WHERE id = " + std::to_string(inactive));
  auto disabled = store.account(campaign, 100, 100);
  store.exec("UPDATE campaign_smtp_accounts SET enabled = 0 WHERE smtp_account_id = " + std::to_string(disabled));

  auto check = commands::check_campaign_start(state, campaign);
  ASSERT_TRUE(check) << check.error();
  // Nothing queued: the four eligible contacts; 5 - 4 sent today leaves 1.
  EXPECT_EQ(check->recipient_count, 4);
  EXPECT_EQ(check->remaining_daily_capacity, 1);
  EXPECT_TRUE(check->will_exceed_daily_limit);
  EXPECT_EQ(check->warning,
            "This campaign has 4 recipient(s), but the selected SMTP accounts have capacity for approximately 1 more "
            "message(s) today. Without an override, Quillmarsh will pause when all daily limits are reached.");

  // Queued deliveries are what counts once there are some.
  store.exec("UPDATE deliveries SET status = 'pending' WHERE campaign_id = " + id + " AND contact_id = " + std::to_string(people[3]));
  // With 500 - 4 = 496 left for the day, the campaign limit of 100 becomes the smaller remainder,
  // so the same account now gives 100 instead of 1.
  store.exec("UPDATE smtp_accounts SET default_limit = 500 WHERE id = " + a);
  check = commands::check_campaign_start(state, campaign);
  ASSERT_TRUE(check) << check.error();
  // The single pending row replaces the count of eligible contacts, which would still be 4.
  EXPECT_EQ(check->recipient_count, 1);
  EXPECT_EQ(check->remaining_daily_capacity, 100 + 1);  // the used-up account has one success less now
  EXPECT_FALSE(check->will_exceed_daily_limit);
  EXPECT_EQ(check->warning, "The selected SMTP accounts have enough remaining capacity for this campaign.");
  // Deliveries and limits stay as they were, so the new status alone accounts for the different
  // wording.
  store.exec("UPDATE campaigns SET status = 'paused' WHERE id = " + id);
  EXPECT_EQ(commands::check_campaign_start(state, campaign)->warning,
            "The campaign can resume within the selected SMTP account limits.");

  auto missing = commands::check_campaign_start(state, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to read the campaign: Query returned no rows");
}

// Starting and scheduling share these preconditions, so each case goes through both commands and
// must give the same message from both.
TEST_F(StartCampaign, RefusedQueueingLeavesTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::string setup;  // ?1 is the campaign id
    std::string error;
  };
  const std::vector<Case> cases{
      {"completed", "UPDATE campaigns SET status = 'completed' WHERE id = ?1",
       "A completed campaign cannot be started again. Duplicate it instead."},
      {"cancelled", "UPDATE campaigns SET status = 'cancelled' WHERE id = ?1",
       "A cancelled campaign cannot be restarted. Duplicate it instead."},
      {"not reviewed", "UPDATE campaigns SET reviewed_at = NULL WHERE id = ?1",
       "Approve the final campaign review before queueing it."},
      {"no verified account", "UPDATE smtp_accounts SET is_verified = 0",
       "Select at least one active, verified SMTP account."},
      {"no eligible recipient", "UPDATE contacts SET status = 'unsubscribed'",
       "This list has no eligible, non-suppressed recipients."},
      {"every recipient suppressed", "INSERT INTO suppressions (email, scope, reason) SELECT email, 'global', 't' FROM contacts",
       "This list has no eligible, non-suppressed recipients."},
  };
  // Added once, outside the loop: the campaigns of all cases use the same list, and the last two
  // cases need contacts that exist but are ruled out.
  contacts(2);
  for (const auto& c : cases) {
    auto campaign = saved();
    approve(campaign);
    // The id is bound only for setups that contain ?1; the statements that change a whole table
    // have no parameter to bind.
    store.exec(c.setup, c.setup.find("?1") != std::string::npos ? std::vector<std::string>{std::to_string(campaign)}
                                                                 : std::vector<std::string>{});
    // Taken after the setup, so the comparison covers only what the two commands do.
    const auto before = snapshot();
    // The override is on, so a lack of capacity cannot be the reason for the refusal.
    auto started = commands::start_campaign(state, {campaign, true});
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.error) << c.what;
    // A date this far ahead passes the time check, which leaves the case's own condition as the
    // reason for the refusal.
    auto scheduled = commands::schedule_campaign(state, {campaign, "2200-01-01T00:00:00Z"});
    ASSERT_FALSE(scheduled) << c.what;
    EXPECT_EQ(scheduled.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
    // Undoes the setups that changed whole tables, so the next case starts clean. Changes to a
    // campaign row need no undoing because each round saves a new campaign.
    store.exec("UPDATE smtp_accounts SET is_verified = 1");
    store.exec("UPDATE contacts SET status = 'subscribed'");
    store.exec("DELETE FROM suppressions");
  }
}

// The audience is p0 on both lists, p1 suppressed, p2 on the first list and late on the second.
// That makes four distinct contacts, three of whom can be sent to.
TEST_F(StartCampaign, StartsTheWorkerAfterQueueingAndAnnouncesIt) {
  auto people = contacts(3);
  auto second = store.list("Beta");
  store.exec("INSERT INTO list_contacts (list_id, contact_id) VALUES (?1, ?2)", {std::to_string(second), std::to_string(people[0])});
  auto late = store.contact("late@example.com", second);
  store.exec("INSERT INTO suppressions (email, scope, reason) VALUES ('P1@example.com', 'global', 't')");
  auto created = commands::save_campaign(state, input({list, second}, account, 2));
  ASSERT_TRUE(created) << created.error();
  approve(created->id);

  // Four recipients over two overlapping lists, capacity 2: refused without the override.
  const auto before = snapshot();
  // The suppressed p1 is left out of this count, which is why the message speaks of 3 against a
  // limit of 2.
  auto refused = commands::start_campaign(state, {created->id, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This campaign has 3 recipient(s), but the selected SMTP accounts have capacity for approximately 2 more "
            "message(s) today. Without an override, Quillmarsh will pause when all daily limits are reached.");
  EXPECT_EQ(snapshot(), before);

  // The override lifts only the daily check. Left at 2, the campaign limit would pause the
  // campaign before its third message.
  store.exec("UPDATE campaign_smtp_accounts SET campaign_limit = 10");
  auto started = commands::start_campaign(state, {created->id, true});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "running");
  EXPECT_TRUE(started->ignore_smtp_daily_limit);
  // The total counts queued rows, including the one for the suppressed contact, so it is one more
  // than the 3 recipients named in the refusal.
  EXPECT_EQ(started->total, 4);
  // The start returned with the campaign still running, so its final state can be read only after
  // this.
  settle();
  EXPECT_EQ(status(created->id), "completed");
  // There is one row per contact, even for p0, who is on both lists. Ordering by contact id keeps
  // the result independent of the order of sending.
  EXPECT_EQ(store.column("SELECT c.email || '=' || d.status FROM deliveries d JOIN contacts c ON c.id = d.contact_id ORDER BY c.id"),
            (std::vector<std::string>{"p0@example.com=successful", "p1@example.com=suppressed", "p2@example.com=successful",
                                      "late@example.com=successful"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"started: Campaign sending started or resumed.",
                                                "completed: All queued recipients were processed."}));
  auto all = notes->all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "Quillmarsh campaign started | \u201CSpring news\u201D is now sending in the background.");
  EXPECT_NE(store.scalar("SELECT started_at FROM campaigns"), "NULL");
  (void)late;

  // Finished: no second start.
  auto again = commands::start_campaign(state, {created->id, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A completed campaign cannot be started again. Duplicate it instead.");
}

// The pause at the limit must not leave an ineligible contact waiting: p1 stays pending, while p2,
// further back in the queue, is still marked suppressed.
TEST_F(StartCampaign, AContactThatBecameInvalidWhileQueuedIsSuppressedBeforeThePauseAtTheLimit) {
  auto people = contacts(3);
  auto campaign = saved(1);
  approve(campaign);
  // While the first message goes out, something else (a verification, a synchronised contact)
  // marks the third contact invalid; the limit of 1 then pauses the campaign at the second.
  world.on_send = [&] {
    store.exec("UPDATE contacts SET verification_status = 'invalid' WHERE id = " + std::to_string(people[2]));
  };
  // The hook has to be in place before this call, since sending begins from here. The override
  // gets 3 recipients past a capacity of 1 but does not lift the campaign limit, so the pause
  // still comes after one message.
  auto started = commands::start_campaign(state, {campaign, true});
  ASSERT_TRUE(started) << started.error();
  settle();
  EXPECT_EQ(status(campaign), "paused");

  auto report = commands::get_campaign_report(state, campaign);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> outcomes;
  for (const auto& d : report->deliveries) outcomes.push_back(d.email + "=" + d.status + ":" + d.provider_response);
  // Sorting makes the comparison independent of the order in which the report lists the
  // deliveries.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "p0@example.com=successful:SMTP relay accepted the message (Code { severity: "
                          "PositiveCompletion, category: MailSystem, detail: Zero }).",
                          "p1@example.com=pending:", "p2@example.com=suppressed:Contact became ineligible before delivery"}));
  // Of the three rows only p1 still waits: p0 was sent, and suppression takes p2 out of the count.
  auto check = commands::check_campaign_start(state, campaign);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->recipient_count, 1);
}

// A row that is retrying is enough to resume a campaign; nothing here is pending.
TEST_F(StartCampaign, APausedCampaignWhoseRestIsRetryingResumes) {
  auto people = contacts(2);
  auto campaign = saved();
  approve(campaign);
  store.exec("UPDATE campaigns SET status = 'paused', started_at = '2029-12-31 00:00:00' WHERE id = " + std::to_string(campaign));
  store.delivery(campaign, people[0], "successful");
  auto waiting = store.delivery(campaign, people[1], "retrying");
  // One attempt is on record and the next falls due 30 seconds after the time on the workers'
  // clock, 2030-01-01 00:00:00, so the worker has to get past that wait before the campaign can
  // complete.
  store.exec("UPDATE deliveries SET attempt_count = 1, next_attempt_at = '2030-01-01 00:00:30' WHERE id = " + std::to_string(waiting));
  auto resumed = commands::start_campaign(state, {campaign, false});
  ASSERT_TRUE(resumed) << resumed.error();
  // Resuming keeps the time of the first start instead of setting a new one.
  EXPECT_EQ(resumed->started_at, "2029-12-31 00:00:00");
  settle();
  // A count of 2 is the recorded attempt plus exactly one new one.
  EXPECT_EQ(store.scalar("SELECT status || '|' || attempt_count FROM deliveries WHERE id = " + std::to_string(waiting)),
            "successful|2");
  EXPECT_EQ(status(campaign), "completed");
}

// The margin of five seconds is exclusive: 00:00:05Z is refused, 00:00:05.001Z is accepted. The
// offset is applied before comparing, so 01:00:05+01:00 is the same instant as 00:00:05Z and is
// refused with it. A time without an offset is not valid at all.
TEST_F(StartCampaign, SchedulingTakesAnOffsetTimeMoreThanFiveSecondsAheadAndStoresUtc) {
  contacts(1);
  auto campaign = saved();
  approve(campaign);
  // The workers' clock reads 2030-01-01 00:00:00 UTC.
  for (const auto& [when, error] : std::vector<std::pair<std::string, std::string>>{
           {"2031-06-01T09:30:00", "Choose a valid campaign date and time."},
           {"next week", "Choose a valid campaign date and time."},
           {"2030-01-01T00:00:05Z", "Schedule the campaign at least a few seconds in the future."},
           {"2030-01-01T01:00:05+01:00", "Schedule the campaign at least a few seconds in the future."},
           {"2029-12-31T23:00:00Z", "Schedule the campaign at least a few seconds in the future."}}) {
    auto refused = commands::schedule_campaign(state, {campaign, when});
    ASSERT_FALSE(refused) << when;
    EXPECT_EQ(refused.error(), error) << when;
  }
  // Refused times must stop the command before it queues anything.
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM deliveries"), "0");
  EXPECT_TRUE(commands::schedule_campaign(state, {campaign, "2030-01-01T00:00:05.001Z"}));

  // Sets the override so that the next call can be seen to clear it. That call also shows that a
  // campaign already scheduled can be given another time.
  store.exec("UPDATE campaigns SET ignore_smtp_daily_limit = 1");
  auto scheduled = commands::schedule_campaign(state, {campaign, "2031-06-01T09:30:00.75+02:00"});
  ASSERT_TRUE(scheduled) << scheduled.error();
  EXPECT_EQ(scheduled->status, "scheduled");
  // 09:30:00.75 at +02:00 is 07:30:00.75 in UTC, and the fraction is dropped when stored.
  EXPECT_EQ(scheduled->scheduled_at, "2031-06-01 07:30:00");
  EXPECT_EQ(scheduled->started_at, std::nullopt);
  EXPECT_FALSE(scheduled->ignore_smtp_daily_limit);
  EXPECT_EQ(events().back(), "scheduled: Campaign scheduled for 2031-06-01 07:30:00 UTC.");
  // Scheduling only queues: no worker is active and no notification has gone out.
  EXPECT_EQ(state.active_workers->load(), 0u);
  EXPECT_TRUE(notes->all().empty());

  // Starting a scheduled campaign runs it at once.
  auto started = commands::start_campaign(state, {campaign, false});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->scheduled_at, std::nullopt);
  settle();
  EXPECT_EQ(status(campaign), "completed");
}
