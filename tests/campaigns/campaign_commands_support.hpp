/*
 * Each test gets its own store, fake world, runtime, app and state, wired together as the fixture
 * is constructed. A test builds an input, marks the saved campaign as approved through direct SQL,
 * and calls settle before reading what the workers left behind. Results are then read from the
 * notification sink and from the database tables. Members are initialised in declaration order,
 * and the later ones use the earlier ones, so their order matters.
 */
#pragma once
// The campaign commands on a fresh store, with workers that send through a fake world and a sink
// that records notifications.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "campaign_sending/campaign_fixture.hpp"
#include "campaign_sending/worker_support.hpp"
#include "sending/app_state.hpp"
#include "runtime/sinks.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh::test {

class NoteSink final : public runtime::NotificationSink {
 public:
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex);
    notes.push_back(std::string(title) + " | " + std::string(body));
  }
  // Returns a copy made under the lock, so the caller can walk it while notify appends from
  // another thread.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::vector<std::string> notes;
};

class CampaignCommands : public ::testing::Test {
 protected:
  CampaignStore store;
  FakeWorld world;
  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  std::shared_ptr<NoteSink> notes = std::make_shared<NoteSink>();
  // The lambda runs during construction and reads notes, which must therefore be declared above
  // app.
  runtime::App app{runtime, [this] {
                   runtime::App::Services services;
                   services.notifications = notes;
                   return services;
                 }()};
  AppState state = [this] {
    auto s = AppState::create(store.database(), app);
    s.worker_seams = std::make_shared<worker::Seams>(world.seams);
    return s;
  }();

  // A valid input over the given lists through one account.
  static models::SaveCampaignInput input(std::vector<std::int64_t> lists, std::int64_t account, std::int64_t limit = 500) {
    models::SaveCampaignInput in;
    in.name = "Spring news";
    in.subject = "Hello {{first_name}}";
    in.message_format = "html";
    in.html_body = "<p>Hello</p>";
    // Read the front before the move below empties lists; {7, 9} gives list_id 7 and list_ids {7,
    // 9}, while an empty vector gives 0.
    in.list_id = lists.empty() ? 0 : lists.front();
    in.list_ids = std::move(lists);
    in.recipient_consent_filter = "all";
    in.recipient_status_filter = "subscribed";
    in.smtp_accounts = {{account, true, limit}};
    return in;
  }

  // Until the test send and review commands exist, the two marks they leave.
  void approve(std::int64_t campaign) {
    store.exec("UPDATE campaigns SET test_sent_at = CURRENT_TIMESTAMP, reviewed_at = CURRENT_TIMESTAMP, "
               "status = 'reviewed' WHERE id = " + std::to_string(campaign));
  }

  // Polls up to 500 times with 10 ms sleeps, so about 5 seconds at least before giving up. A
  // failed ASSERT returns only from settle, and the calling test carries on.
  void settle() {
    for (int i = 0; i < 500 && state.active_workers->load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state.active_workers->load(), 0u);
  }

  // Everything a refused command must leave as it was.
  std::vector<std::string> snapshot() {
    // The table prefix keeps equal rows of different tables apart, and rowid order makes two
    // snapshots comparable with ==.
    std::vector<std::string> rows;
    for (const char* table : {"campaigns", "campaign_lists", "campaign_smtp_accounts", "campaign_attachments",
                              "deliveries", "campaign_events"}) {
      for (auto& row : store.column(std::string("SELECT * FROM ") + table + " ORDER BY rowid")) {
        rows.push_back(std::string(table) + ": " + row);
      }
    }
    return rows;
  }

  std::vector<std::string> events() { return store.column("SELECT event_type || ': ' || detail FROM campaign_events ORDER BY id"); }
};

}  // namespace quillmarsh::test
