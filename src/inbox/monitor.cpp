#include "inbox/monitor.hpp"

#include <exception>

#include "auto_reply/pass.hpp"
#include "inbox/inbox_notifications.hpp"

namespace quillmarsh::imap_client {

namespace {

using PassResult = Result<ImapSyncOutcome>;

// The pass on the blocking pool; an exception out of it is a pass that stopped unexpectedly.
runtime::Task<PassResult> run_pass(AppState& state, std::optional<std::int64_t> account_id, SyncSeams seams) {
  Database database = state.database;
  auto work = [database, account_id, seams, started_at = state.startup_time]() -> PassResult {
    // Nothing of this run is stored before the run is (the start may have found the disk full):
    // the next run tells by it what mail was new for this one.
    if (auto noted = auto_reply::note_program_run(database, started_at); !noted) return fail(noted.error());
    try {
      return sync_imap_accounts_for_database(database, account_id, seams);
    } catch (const std::exception& error) {
      return fail("IMAP synchronization stopped unexpectedly: " + std::string(error.what()));
    } catch (...) {
      return fail("IMAP synchronization stopped unexpectedly: unknown failure");
    }
  };
  co_return co_await state.app_handle.runtime().blocking(std::move(work));
}

// The auto-reply pass over what the synchronisation stored, sending on the application's runtime.
runtime::Task<Result<std::vector<std::string>>> run_auto_reply(AppState& state) {
  auto_reply::PassSeams seams;
  seams.runtime = &state.app_handle.runtime();
  auto pass = auto_reply::process_pending(state.database, state.startup_time, std::move(seams));
  co_return co_await std::move(pass);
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

runtime::Task<void> run_monitor_cycle(AppState state, SyncSeams seams) {
  auto configured = mail_work_configured(state.database);
  if (!configured || !*configured) co_return;  // a failed check is dropped like nothing to do
  auto outcome = co_await run_pass(state, std::nullopt, seams);
  if (!outcome) co_return;
  inbox_notifications::notify_incoming_emails(state, outcome->notification_counts);
  state.notify_contacts_changed();
  auto replies = co_await run_auto_reply(state);
  if (replies && !replies->empty()) {
    const auto [title, body] = auto_reply::attention_notice(replies->size());
    state.app_handle.notify(title, body);
  }
}

runtime::Task<void> start_imap_monitor(AppState state, std::chrono::milliseconds pause) {
  (void)extra_trust_anchors();  // read once, at start
  for (;;) {
    try {
      co_await run_monitor_cycle(state);
    } catch (...) {
      // A cycle that throws is dropped like any failed cycle; the next one follows.
    }
    co_await runtime::sleep_for(pause);
  }
}

runtime::Task<Result<models::ImapSyncResult>> sync_imap_accounts(AppState& state_ref, std::optional<std::int64_t> account_id) {
  AppState state = state_ref;
  auto outcome = co_await run_pass(state, account_id, SyncSeams{});
  if (!outcome) co_return fail(outcome.error());
  inbox_notifications::notify_incoming_emails(state, outcome->notification_counts);
  // Its result is not part of the answer, nor shown.
  (void)co_await run_auto_reply(state);
  state.notify_contacts_changed();
  models::ImapSyncResult summary;
  summary.accounts_synced = static_cast<std::int64_t>(outcome->accounts_synced);
  summary.messages_received = static_cast<std::int64_t>(outcome->messages_received);
  summary.failed_accounts = static_cast<std::int64_t>(outcome->failed_accounts);
  co_return summary;
}

}  // namespace quillmarsh::imap_client
