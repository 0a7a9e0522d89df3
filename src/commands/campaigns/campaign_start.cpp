/*
 * Moves an approved campaign into sending, at once or at a set time, and estimates whether today's
 * account limits can carry it. Starting runs in a fixed order: the estimate may refuse,
 * queue_campaign then writes deliveries, status and event in one transaction, and the worker is
 * launched after the commit. Scheduling uses the same queueing with a time attached, but makes no
 * estimate and launches nothing. The functions share no memory of their own; what links them is
 * the campaign row and the status of its deliveries.
 */
#include "commands/campaigns/campaign_start.hpp"

#include <algorithm>

#include "commands/campaigns/campaign_reads.hpp"
#include "common/time.hpp"
#include "sending/accounts.hpp"
#include "sending/app_state.hpp"
#include "sending/campaign_recipients.hpp"
#include "sending/worker.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// For SQL that yields one number and takes the campaign as ?1. The value is read by position, so
// the query needs no column alias, and a query without a row counts as 0.
Result<std::int64_t> count(db::Connection& connection, std::string_view sql, std::int64_t campaign_id,
                           std::string_view step) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row) return unable(step, row.error());
  return *row ? statement->get_int_at(0) : 0;
}

// Deliveries not yet sent: the ones a worker will still take.
constexpr std::string_view kUnsentSql =
    "SELECT COUNT(*) FROM deliveries WHERE campaign_id = ?1 AND status IN ('pending', 'sending', 'retrying')";

// Per usable account the smaller of what the campaign limit and what today's limit leave, through
// the rotation reader the worker uses, so both count the day the same way.
Result<std::int64_t> remaining_capacity(db::Connection& connection, std::int64_t campaign_id) {
  // No usable account gives a capacity of 0 rather than an error, so any recipient at all then
  // exceeds it.
  auto accounts = worker::sending_accounts(connection, campaign_id);
  if (!accounts) return std::unexpected(accounts.error());
  std::int64_t capacity = 0;
  for (const auto& item : *accounts) {
    // With a campaign limit of 100 and 40 sent, 60 remain; with a daily limit of 50 and 45 sent, 5
    // remain; the account adds 5. The floor of 0 matters when a limit is below what was already
    // sent: 20 minus 30 would otherwise take 10 away from the other accounts' share.
    const std::int64_t for_campaign = std::max<std::int64_t>(item.campaign_limit - item.campaign_sent, 0);
    const std::int64_t for_today = std::max<std::int64_t>(item.account.default_limit - item.account.sent_today, 0);
    capacity += std::min(for_campaign, for_today);
  }
  return capacity;
}

// Uses the replaceable clock when the seams and their `now` are both set, so the check in
// schedule_campaign follows it too.
std::chrono::system_clock::time_point now(const AppState& state) {
  return state.worker_seams && state.worker_seams->now ? state.worker_seams->now() : std::chrono::system_clock::now();
}

}  // namespace

// Changes nothing in the database. The warning text is filled in even when capacity suffices, so
// callers must decide by will_exceed_daily_limit and not by whether there is a text.
Result<models::CampaignStartCheck> check_campaign_start(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto status = connection->prepare("SELECT status FROM campaigns WHERE id = ?1");
  if (!status) return unable("read the campaign", status.error());
  status->bind(1, campaign_id);
  auto row = status->step();
  if (!row) return unable("read the campaign", row.error());
  if (!*row) return quillmarsh::unable("read the campaign", "Query returned no rows");
  const std::string campaign_status = status->get_text("status");
  status->reset();

  auto queued = count(*connection, kUnsentSql, campaign_id, "count queued recipients");
  if (!queued) return std::unexpected(queued.error());
  std::int64_t recipients = *queued;
  // Unsent deliveries take precedence: a campaign with 200 deliveries of which 150 are sent needs
  // room for 50, not for its whole audience. Eligible contacts are counted when nothing is
  // waiting, as before the first queueing.
  if (recipients <= 0) {
    auto eligible = campaign_recipients::eligible_count(*connection, campaign_id);
    if (!eligible) return unable("count campaign recipients", eligible.error());
    recipients = *eligible;
  }
  auto capacity = remaining_capacity(*connection, campaign_id);
  if (!capacity) return quillmarsh::unable("calculate SMTP capacity", capacity.error());

  models::CampaignStartCheck check;
  check.recipient_count = recipients;
  check.remaining_daily_capacity = *capacity;
  // An exact fit is enough: 50 recipients against a capacity of 50 do not exceed it.
  check.will_exceed_daily_limit = recipients > *capacity;
  if (check.will_exceed_daily_limit) {
    check.warning = "This campaign has " + std::to_string(recipients) +
                    " recipient(s), but the selected SMTP accounts have capacity for approximately " +
                    std::to_string(*capacity) +
                    " more message(s) today. Without an override, Quillmarsh will pause when all daily limits are "
                    "reached.";
  } else if (campaign_status == "paused") {
    check.warning = "The campaign can resume within the selected SMTP account limits.";
  } else {
    check.warning = "The selected SMTP accounts have enough remaining capacity for this campaign.";
  }
  return check;
}

// `scheduled_at` is stored as given and the event text adds "UTC" to it, so the caller must
// convert it first. A target other than "running" is recorded as scheduling.
Status queue_campaign(AppState& state, std::int64_t campaign_id, std::string_view target_status,
                      const std::optional<std::string>& scheduled_at, bool ignore_daily_limit) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Taking the write lock before the first read means the status and approval checked below cannot
  // be changed by another connection before the update.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("start campaign queueing", transaction.error());

  auto read = connection->prepare("SELECT status, reviewed_at FROM campaigns WHERE id = ?1");
  if (!read) return unable("read the campaign", read.error());
  read->bind(1, campaign_id);
  auto row = read->step();
  if (!row) return unable("read the campaign", row.error());
  if (!*row) return quillmarsh::unable("read the campaign", "Query returned no rows");
  const std::string status = read->get_text("status");
  const bool reviewed = !read->is_null("reviewed_at");
  read->reset();
  if (status == "completed") return fail("A completed campaign cannot be started again. Duplicate it instead.");
  if (status == "cancelled") return fail("A cancelled campaign cannot be restarted. Duplicate it instead.");
  // Tests the timestamp and not the status, so a paused campaign passes while its approval stands.
  // A new test send clears it, and the campaign then needs another review.
  if (!reviewed) return fail("Approve the final campaign review before queueing it.");

  // Checks that there is an account to send with, not how much it may still send; the daily limit
  // is weighed in start_campaign.
  auto accounts = worker::sending_accounts(*connection, campaign_id);
  if (!accounts) return quillmarsh::unable("validate SMTP rotation", accounts.error());
  if (accounts->empty()) return fail("Select at least one active, verified SMTP account.");

  // Runs on every queueing, a resume included, so it has to cope with deliveries that already
  // exist.
  if (auto inserted = campaign_recipients::insert_deliveries(*connection, campaign_id); !inserted) {
    return unable("queue campaign recipients", inserted.error());
  }
  // Deliveries waiting for a retry are unsent work too: a paused campaign whose rest is all
  // retrying must be able to resume.
  auto unsent = count(*connection,
                      "SELECT COUNT(*) FROM deliveries WHERE campaign_id = ?1 AND status IN ('pending', 'retrying')",
                      campaign_id, "count campaign recipients");
  if (!unsent) return std::unexpected(unsent.error());
  // Counted after the insert, so new and left-over deliveries both matter: no new recipient but 3
  // retrying lets the campaign go on. With 0 the function returns before the commit.
  if (*unsent == 0) return fail("This list has no eligible, non-suppressed recipients.");

  const bool running = target_status == "running";
  // COALESCE keeps the first start: a campaign started on Monday and resumed on Tuesday still
  // shows Monday. Scheduling leaves started_at as it was. The other times are overwritten, so a
  // direct start also drops an earlier schedule.
  auto change = connection->prepare(
      "UPDATE campaigns SET status = ?2, "
      "started_at = CASE WHEN ?5 THEN COALESCE(started_at, CURRENT_TIMESTAMP) ELSE started_at END, "
      "scheduled_at = ?3, completed_at = NULL, cancelled_at = NULL, ignore_smtp_daily_limit = ?4, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!change) return unable("queue the campaign", change.error());
  change->bind(1, campaign_id).bind(2, target_status).bind(3, scheduled_at).bind(4, ignore_daily_limit).bind(5, running);
  if (auto done = change->run(); !done) return unable("queue the campaign", done.error());

  auto event = connection->prepare("INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, ?2, ?3)");
  if (!event) return unable("record campaign queueing", event.error());
  if (running) {
    event->bind(1, campaign_id).bind(2, "started").bind(3, "Campaign sending started or resumed.");
  } else {
    event->bind(1, campaign_id).bind(2, "scheduled")
        .bind(3, "Campaign scheduled for " + scheduled_at.value_or("the selected time") + " UTC.");
  }
  if (auto done = event->run(); !done) return unable("record campaign queueing", done.error());
  if (auto done = transaction->commit(); !done) return unable("commit the campaign queue", done.error());
  return {};
}

Result<models::Campaign> start_campaign(AppState& state, const models::StartCampaignInput& input) {
  auto check = check_campaign_start(state, input.campaign_id);
  if (!check) return std::unexpected(check.error());
  // The override skips this refusal but not the check itself, so a failed read still stops the
  // start. queue_campaign stores the choice on the campaign.
  if (!input.ignore_smtp_daily_limit && check->will_exceed_daily_limit) return fail(check->warning);
  if (auto done = queue_campaign(state, input.campaign_id, "running", std::nullopt, input.ignore_smtp_daily_limit); !done) {
    return std::unexpected(done.error());
  }
  // After the commit, so the worker finds the campaign running with its deliveries.
  if (auto done = state.launch_campaign(input.campaign_id); !done) return std::unexpected(done.error());
  // Reached just when the launch succeeded, so a failed launch sends no notice.
  state.notify_campaign_started(input.campaign_id);
  return campaign_by_id(state.database, input.campaign_id);
}

Result<models::Campaign> schedule_campaign(AppState& state, const models::ScheduleCampaignInput& input) {
  const auto moment = time::parse_rfc3339(input.scheduled_at);
  if (!moment) return fail("Choose a valid campaign date and time.");
  // Exactly five seconds ahead is still refused.
  if (*moment <= now(state) + std::chrono::seconds(5)) {
    return fail("Schedule the campaign at least a few seconds in the future.");
  }
  // An RFC 3339 time carries its offset, so 12:00 at +02:00 is stored as 10:00. The cast brings
  // the parsed time to the clock's own precision for sql_time.
  const std::string utc = worker::sql_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*moment));
  // Scheduling offers no override: passing false also resets one stored by an earlier start.
  if (auto done = queue_campaign(state, input.campaign_id, "scheduled", utc, false); !done) {
    return std::unexpected(done.error());
  }
  return campaign_by_id(state.database, input.campaign_id);
}

}  // namespace quillmarsh::commands
