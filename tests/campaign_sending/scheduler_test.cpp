/*
 * Runs scheduler passes against a real runtime and database while FakeWorld stands in for the
 * clock and the mail transport. A pass picks due campaigns from the store and launches workers in
 * the background, so the tests wait for the shared worker count to reach zero before they read any
 * rows. The first test covers order and selection of due campaigns, the second how a repeat run
 * rebuilds its deliveries.
 */
#include <gtest/gtest.h>

#include <thread>

#include "campaign_sending/campaign_fixture.hpp"
#include "campaign_sending/worker_support.hpp"
#include "sending/scheduler.hpp"

using namespace quillmarsh;
using namespace std::chrono_literals;
using quillmarsh::test::CampaignStore;
using quillmarsh::test::FakeWorld;

namespace {

// The order of the members matters: state is built from store, app and world, and app from
// runtime, so each must be declared after what it uses.
class Scheduler : public ::testing::Test {
 protected:
  CampaignStore store;
  FakeWorld world;
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  runtime::App app{runtime, {}};
  AppState state = [this] {
    auto s = AppState::create(store.database(), app);
    // The seams are copied, but their lambdas still point at this fixture's world, so its clock
    // and message list serve the workers too.
    s.worker_seams = std::make_shared<worker::Seams>(world.seams);
    return s;
  }();
  std::int64_t list = store.list();

  // Waits up to 500 times 10 ms, about five seconds, for the background workers to end. The
  // assertion stops only this helper, so a caller goes on to its own checks after a timeout.
  void pass_and_settle() {
    scheduler::run_pass(state);
    for (int i = 0; i < 500 && state.active_workers->load() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state.active_workers->load(), 0u);
  }
};

}  // namespace

TEST_F(Scheduler, StartsDueCampaignsInScheduledOrderAndLeavesTheRestAlone) {
  // The later campaign is created first, so its id is lower. Starting by id would therefore give a
  // different order from starting by scheduled time.
  auto later = store.campaign(list, {{"status", "scheduled"}, {"scheduled_at", "2001-01-02 00:00:00"}});
  auto earlier = store.campaign(list, {{"status", "scheduled"}, {"scheduled_at", "2001-01-01 00:00:00"}});
  auto future = store.campaign(list, {{"status", "scheduled"}, {"scheduled_at", "2999-01-01 00:00:00"}});
  // Its time has passed as well, so only the paused status keeps it from starting.
  auto paused = store.campaign(list, {{"status", "paused"}, {"scheduled_at", "2001-01-01 00:00:00"}});
  auto kept = store.delivery(earlier, store.contact("kept@example.com", list));
  store.account(earlier);
  pass_and_settle();
  // The events are read in the order they were written, which is the order of the starts.
  EXPECT_EQ(store.column("SELECT campaign_id FROM campaign_events WHERE event_type = 'schedule_started' ORDER BY id"),
            (std::vector<std::string>{std::to_string(earlier), std::to_string(later)}));
  EXPECT_EQ(store.scalar("SELECT detail FROM campaign_events LIMIT 1"), "Scheduled campaign started automatically.");
  // The user's own schedule keeps its queued deliveries; a started campaign has no schedule left.
  EXPECT_EQ(store.scalar("SELECT status FROM deliveries WHERE id = " + std::to_string(kept)), "successful");
  // Each row is the status, whether the schedule is gone, and whether a start was recorded. The
  // future and paused campaigns keep their schedule and have no start time.
  EXPECT_EQ(store.column("SELECT status, scheduled_at IS NULL, started_at IS NOT NULL FROM campaigns ORDER BY id"),
            (std::vector<std::string>{"completed|1|1", "completed|1|1", "scheduled|0|0", "paused|0|0"}));
  (void)future;
  (void)paused;
}

// A completion time in the past together with a repeat interval makes this a repeat run. The
// contact sent to before is queued again, the archived one loses its delivery, and the newly added
// one gets a first delivery.
TEST_F(Scheduler, ARepeatRunQueuesTheCurrentlyEligibleRecipientsAgain) {
  auto campaign = store.campaign(list, {{"status", "scheduled"}, {"scheduled_at", "2001-01-01 00:00:00"},
                                        {"completed_at", "2000-12-31 00:00:00"}, {"repeat_after_seconds", "60"}});
  // The campaign stands paused while its contacts and old deliveries are arranged, and is set back
  // to scheduled just before the pass.
  store.exec("UPDATE campaigns SET status = 'paused' WHERE id = " + std::to_string(campaign));
  auto stays = store.contact("stays@example.com", list);
  auto leaves = store.contact("leaves@example.com", list);
  store.delivery(campaign, stays, "successful");
  store.delivery(campaign, leaves, "failed");
  store.exec("UPDATE contacts SET archived_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(leaves));
  store.contact("joins@example.com", list);
  store.exec("UPDATE campaigns SET status = 'scheduled' WHERE id = " + std::to_string(campaign));
  // No account: the new run pauses at the limits with every recipient still queued.
  pass_and_settle();
  // Both attempt counts are 0 and no failed row is left, so nothing of the earlier run carries
  // over into the new one.
  EXPECT_EQ(store.column("SELECT c.email, d.status, d.attempt_count FROM deliveries d JOIN contacts c ON c.id = d.contact_id ORDER BY c.id"),
            (std::vector<std::string>{"stays@example.com|pending|0", "joins@example.com|pending|0"}));
  EXPECT_EQ(store.scalar("SELECT status || '|' || (completed_at IS NULL) FROM campaigns"), "paused|1");
}
