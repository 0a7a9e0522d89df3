#include "sending/scheduler.hpp"

#include <cstdint>
#include <vector>

#include "sending/campaign_recipients.hpp"

namespace quillmarsh::scheduler {

namespace {

std::vector<std::int64_t> due_campaigns(db::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id FROM campaigns WHERE status = 'scheduled' AND scheduled_at IS NOT NULL "
      "AND scheduled_at <= CURRENT_TIMESTAMP ORDER BY scheduled_at ASC");
  if (!statement) return {};
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return {};  // a failed row starts nothing in this pass
    if (!*row) return ids;
    ids.push_back(statement->get_int("id"));
  }
}

bool is_repeat_run(db::Connection& connection, std::int64_t campaign_id) {
  auto statement = connection.prepare(
      "SELECT (repeat_after_seconds > 0 AND completed_at IS NOT NULL) AS repeat FROM campaigns WHERE id = ?1");
  if (!statement) return false;
  statement->bind(1, campaign_id);
  auto row = statement->step();
  return row && *row && statement->get_bool("repeat");
}

// True when the campaign went from "scheduled" to "running" and was committed.
bool start_campaign(db::Connection& connection, std::int64_t campaign_id) {
  const bool repeat = is_repeat_run(connection, campaign_id);
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return false;
  if (repeat) {
    auto clear = connection.prepare("DELETE FROM deliveries WHERE campaign_id = ?1");
    if (!clear) return false;
    clear->bind(1, campaign_id);
    if (!clear->run()) return false;
    if (!campaign_recipients::insert_deliveries(connection, campaign_id)) return false;
  }
  auto start = connection.prepare(
      "UPDATE campaigns SET status = 'running', started_at = CURRENT_TIMESTAMP, completed_at = NULL, "
      "scheduled_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1 AND status = 'scheduled'");
  if (!start) return false;
  start->bind(1, campaign_id);
  auto changed = start->run();
  if (!changed || *changed != 1) return false;
  if (auto event = connection.prepare(
          "INSERT INTO campaign_events (campaign_id, event_type, detail) "
          "VALUES (?1, 'schedule_started', 'Scheduled campaign started automatically.')")) {
    event->bind(1, campaign_id);
    (void)event->run();
  }
  return transaction->commit().has_value();
}

}  // namespace

void run_pass(AppState& state) {
  // What a start on a full disk could not write, and the room kept for a worker's last records.
  (void)state.database.finish_recovery();
  state.database.keep_space_reserve();
  if (auto connection = state.database.connect()) {
    for (std::int64_t id : due_campaigns(*connection)) {
      if (!start_campaign(*connection, id)) continue;
      // Launched only after the commit, so the worker never sees a half-made repeat run.
      (void)state.launch_campaign(id);
      state.notify_campaign_started(id);
    }
  }
  (void)state.database.sync_contacts();
}

runtime::Task<void> start_scheduler(AppState state, std::chrono::milliseconds pause) {
  for (;;) {
    try {
      run_pass(state);
    } catch (...) {
      // A pass that throws is dropped like any failed pass; the next one follows.
    }
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace quillmarsh::scheduler
