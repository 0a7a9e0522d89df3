#include "inbox/monitor.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "inbox/inbox_notifications.hpp"

namespace quillmarsh::imap_client {

namespace {

using PassResult = Result<ImapSyncOutcome>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMonitorPasses = 8;  // accounts the monitor reads at once

// The pass on the blocking pool; an exception out of it is a pass that stopped unexpectedly.
// `chosen`: the monitor's accounts; none given, every enabled account (or the one of `account_id`).
runtime::Task<PassResult> run_pass(AppState& state, std::optional<std::int64_t> account_id, SyncSeams seams,
                                   std::optional<std::vector<std::int64_t>> chosen = std::nullopt,
                                   bool retry_skipped = false) {
  Database database = state.database;
  auto before = state.incoming_mail_hooks->before_pass;
  auto work = [database, account_id, seams, chosen = std::move(chosen), before, retry_skipped,
               started_at = state.startup_time]() -> PassResult {
    // Nothing of this run is stored before the run is (the start may have found the disk full):
    // the next run tells by it what mail was new for this one.
    if (before) {
      if (auto noted = before(database, started_at); !noted) return fail(noted.error());
    }
    try {
      if (chosen) return sync_chosen_imap_accounts(database, *chosen, seams);
      return sync_imap_accounts_for_database(database, account_id, seams, retry_skipped);
    } catch (const std::exception& error) {
      return fail("IMAP synchronization stopped unexpectedly: " + std::string(error.what()));
    } catch (...) {
      return fail("IMAP synchronization stopped unexpectedly: unknown failure");
    }
  };
  co_return co_await state.app_handle.runtime().blocking(std::move(work));
}

runtime::Task<void> after_pass(AppState& state, bool from_monitor) {
  if (auto hook = state.incoming_mail_hooks->after_pass) co_await hook(state, from_monitor);
}

// The monitor's accounts, each on its own schedule: an account is read again `pause` after its own
// last pass ended, whatever the others are doing, so one that stalls holds up no other.
struct Schedule {
  std::mutex mutex;
  std::map<std::int64_t, Clock::time_point> due;  // of accounts not being read; absent: due now
  std::set<std::int64_t> reading;
  bool replying = false;  // the monitor's auto-reply pass runs
  bool reply_again = false;
};

// No account enabled, but other mail work: the empty pass stands in for the accounts.
constexpr std::int64_t kNoAccount = 0;

// One auto-reply pass of the monitor at a time: passes that end meanwhile ask for one more.
runtime::Task<void> reply_after_pass(AppState& state, const std::shared_ptr<Schedule>& schedule) {
  {
    std::lock_guard lock(schedule->mutex);
    if (schedule->replying) {
      schedule->reply_again = true;
      co_return;
    }
    schedule->replying = true;
  }
  for (;;) {
    try {
      co_await after_pass(state, true);
    } catch (...) {
      // A failed auto-reply pass is dropped like its error text.
    }
    std::lock_guard lock(schedule->mutex);
    if (!schedule->reply_again) {
      schedule->replying = false;
      co_return;
    }
    schedule->reply_again = false;
  }
}

runtime::Task<void> read_account(AppState state, std::shared_ptr<Schedule> schedule, std::int64_t id,
                                 std::chrono::milliseconds pause, SyncSeams seams) {
  try {
    std::vector<std::int64_t> chosen;
    if (id != kNoAccount) chosen.push_back(id);
    auto outcome = co_await run_pass(state, std::nullopt, seams, std::move(chosen));
    if (outcome) {
      inbox_notifications::notify_incoming_emails(state, outcome->notification_counts);
      state.notify_contacts_changed();
      co_await reply_after_pass(state, schedule);
    }
  } catch (...) {
    // A pass that throws is dropped like any failed pass; the account's next one follows.
  }
  std::lock_guard lock(schedule->mutex);
  schedule->reading.erase(id);
  schedule->due[id] = Clock::now() + pause;
}

// Starts the passes that are due; when the next one falls due, at the latest `pause` from now.
Clock::time_point start_due_passes(AppState& state, const std::shared_ptr<Schedule>& schedule,
                                   std::chrono::milliseconds pause, const SyncSeams& seams) {
  const auto now = Clock::now();
  auto next = now + pause;
  auto configured = mail_work_configured(state.database);
  if (!configured || !*configured) return next;  // a failed check is dropped like nothing to do
  auto ids = enabled_imap_accounts(state.database);
  if (!ids) return next;
  if (ids->empty()) ids->push_back(kNoAccount);
  std::vector<std::int64_t> starting;
  {
    std::lock_guard lock(schedule->mutex);
    // Accounts no longer enabled (or all of them once one is) leave the schedule.
    std::erase_if(schedule->due, [&](const auto& entry) { return std::ranges::find(*ids, entry.first) == ids->end(); });
    for (std::int64_t id : *ids) {
      if (schedule->reading.contains(id)) continue;
      auto due = schedule->due.find(id);
      if (due != schedule->due.end() && due->second > now) {
        next = std::min(next, due->second);
        continue;
      }
      if (schedule->reading.size() >= kMonitorPasses) {
        next = std::min(next, now + std::chrono::seconds(1));  // one that ends soon makes room
        break;
      }
      schedule->reading.insert(id);
      schedule->due.erase(id);
      starting.push_back(id);
    }
  }
  for (std::int64_t id : starting) state.app_handle.runtime().spawn(read_account(state, schedule, id, pause, seams));
  return next;
}

}  // namespace

Result<bool> mail_work_configured(const Database& database) {
  constexpr std::string_view step = "read unsubscribe monitoring settings";
  auto connection = database.connect();
  if (!connection) return unable(step, connection.error());
  auto statement = connection->prepare(
      "SELECT (EXISTS (SELECT 1 FROM imap_accounts WHERE enabled = 1) OR unsubscribe_monitoring_enabled <> 0 "
      "OR EXISTS (SELECT 1 FROM auto_reply_account_settings WHERE enabled = 1 AND mode <> 'off')) "
      "FROM settings WHERE id = 1");
  if (!statement) return db::unable(step, statement.error());
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return unable(step, "the settings row is missing");
  return statement->get_int_at(0) != 0;
}

runtime::Task<void> start_imap_monitor(AppState state, std::chrono::milliseconds pause, SyncSeams seams) {
  (void)extra_trust_anchors();  // read once, at start
  auto schedule = std::make_shared<Schedule>();
  for (;;) {
    auto next = Clock::now() + pause;
    try {
      next = start_due_passes(state, schedule, pause, seams);
    } catch (...) {
      // A look that throws is dropped like a failed one; the next follows.
    }
    co_await runtime::sleep_for(std::max<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
  }
}

runtime::Task<Result<models::ImapSyncResult>> sync_imap_accounts(AppState& state_ref, std::optional<std::int64_t> account_id,
                                                                 std::optional<bool> retry_skipped) {
  AppState state = state_ref;
  auto outcome = co_await run_pass(state, account_id, SyncSeams{}, std::nullopt, retry_skipped.value_or(false));
  if (!outcome) co_return fail(outcome.error());
  inbox_notifications::notify_incoming_emails(state, outcome->notification_counts);
  // Its result is not part of the answer, nor shown.
  co_await after_pass(state, false);
  state.notify_contacts_changed();
  models::ImapSyncResult summary;
  summary.accounts_synced = static_cast<std::int64_t>(outcome->accounts_synced);
  summary.messages_received = static_cast<std::int64_t>(outcome->messages_received);
  summary.failed_accounts = static_cast<std::int64_t>(outcome->failed_accounts);
  co_return summary;
}

}  // namespace quillmarsh::imap_client
