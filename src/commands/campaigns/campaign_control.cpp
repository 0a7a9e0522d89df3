/*
 * Applies the user's pause, cancel and repeat choices as SQL updates. Pausing and cancelling each
 * take one immediate transaction that changes the campaign, then its deliveries, then adds an
 * event. The answer is read back through campaign_by_id, which opens its own connection, so the
 * commit has to come before that call.
 */
#include "commands/campaigns/campaign_control.hpp"

#include "commands/campaigns/campaign_reads.hpp"
#include "sending/app_state.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// Binds the campaign's id as ?1, the only parameter such a statement may have, and answers how
// many rows changed. Zero rows is a success here; a caller to whom it matters must test the count,
// as pause_campaign does. The same step text serves a failed prepare and a failed run.
Result<std::int64_t> run(db::Connection& connection, std::string_view sql, std::int64_t campaign_id,
                         std::string_view step) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  statement->bind(1, campaign_id);
  auto changed = statement->run();
  if (!changed) return unable(step, changed.error());
  return *changed;
}

}  // namespace

// The status is tested inside the UPDATE itself, so no separate read is needed: a count of 0 means
// that the campaign is not running or that the id is unknown, and both get the same answer.
Result<models::Campaign> pause_campaign(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The pause, the delivery it puts back and its event are committed together.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("pause the campaign", transaction.error());
  auto paused = run(*connection,
                    "UPDATE campaigns SET status = 'paused', updated_at = CURRENT_TIMESTAMP "
                    "WHERE id = ?1 AND status = 'running'",
                    campaign_id, "pause the campaign");
  if (!paused) return std::unexpected(paused.error());
  // Anything else (a draft, a scheduled campaign that would then start on time) is left alone,
  // and no event claims a pause that did not happen.
  if (*paused == 0) return fail("Only a running campaign can be paused.");
  // The count is ignored, since a running campaign may have no delivery in transit.
  if (auto done = run(*connection,
                      "UPDATE deliveries SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
                      // One whose data has started stays as it is: its worker records what the server said.
                      "WHERE campaign_id = ?1 AND status = 'sending' AND data_started = 0",
                      campaign_id, "preserve the active delivery");
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = run(*connection,
                      "INSERT INTO campaign_events (campaign_id, event_type, detail) "
                      "VALUES (?1, 'paused', 'Campaign paused by the user.')",
                      campaign_id, "record the pause event");
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = transaction->commit(); !done) return unable("pause the campaign", done.error());
  return campaign_by_id(state.database, campaign_id);
}

// Unlike the pause, this reads the status first, so that an unknown id and a completed campaign
// get different failures. A campaign in another state, a draft or a paused one included, goes on
// to be cancelled.
Result<models::Campaign> cancel_campaign(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Taking the write lock before the SELECT keeps another connection from completing the campaign
  // between the check and the update.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("start campaign cancellation", transaction.error());
  auto read = connection->prepare("SELECT status FROM campaigns WHERE id = ?1");
  if (!read) return unable("read the campaign state", read.error());
  read->bind(1, campaign_id);
  auto row = read->step();
  if (!row) return unable("read the campaign state", row.error());
  // Qualified because the cause is a plain text here, not a database error.
  if (!*row) return quillmarsh::unable("read the campaign state", "Query returned no rows");
  if (read->get_text("status") == "completed") return fail("A completed campaign cannot be cancelled.");
  // The statement still stands on its row; the reset ends that read before the writes and the
  // commit.
  read->reset();
  // Clearing scheduled_at leaves no start time on a cancelled campaign.
  if (auto done = run(*connection,
                      "UPDATE campaigns SET status = 'cancelled', cancelled_at = CURRENT_TIMESTAMP, scheduled_at = NULL, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
                      campaign_id, "cancel the campaign");
      !done) {
    return std::unexpected(done.error());
  }
  // The delivery in transit is cancelled too: the worker keeps that unless the server's answer
  // says the message was taken or refused for good.
  if (auto done = run(*connection,
                      "UPDATE deliveries SET status = 'cancelled', next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                      "WHERE campaign_id = ?1 AND status IN ('pending', 'sending', 'retrying')",
                      campaign_id, "cancel queued deliveries");
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = run(*connection,
                      "INSERT INTO campaign_events (campaign_id, event_type, detail) "
                      "VALUES (?1, 'cancelled', 'Campaign and all unsent deliveries were cancelled.')",
                      campaign_id, "record campaign cancellation");
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = transaction->commit(); !done) return unable("commit campaign cancellation", done.error());
  return campaign_by_id(state.database, campaign_id);
}

// One UPDATE needs no explicit transaction. An unknown id changes no row, and the failure then
// comes from campaign_by_id.
Result<models::Campaign> set_campaign_repeat(AppState& state, const models::SetCampaignRepeatInput& input) {
  // Two checks give two messages: -1 and 31,536,001 stop here, 30 passes here and stops at the
  // next check, and 0 passes both.
  if (input.repeat_after_seconds < 0 || input.repeat_after_seconds > kLongestRepeatSeconds) {
    return fail("Choose a repeat delay between 1 minute and 365 days, or set it to zero.");
  }
  if (input.repeat_after_seconds > 0 && input.repeat_after_seconds < 60) {
    return fail("The repeat delay must be at least one minute.");
  }
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "UPDATE campaigns SET repeat_after_seconds = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!statement) return unable("save the campaign repeat interval", statement.error());
  statement->bind(1, input.campaign_id).bind(2, input.repeat_after_seconds);
  if (auto done = statement->run(); !done) return unable("save the campaign repeat interval", done.error());
  return campaign_by_id(state.database, input.campaign_id);
}

}  // namespace quillmarsh::commands
