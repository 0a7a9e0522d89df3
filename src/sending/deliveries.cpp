/*
 * Moves deliveries through their statuses with SQL updates that check the current status before
 * they change it. A send starts with `pending_delivery`, is claimed by `take_delivery`, is marked
 * by `mark_data_started` before its data leaves, and ends in `record_outcome`, which writes a
 * final status or queues a retry. That outcome is committed with the next take, by
 * `commit_outcome`, or together with the pause in `record_worker_failure`. The functions share the
 * caller's connection, so its open transaction and its count of changed rows carry over from one
 * call to the next.
 */
#include "sending/deliveries.hpp"


#include "storage/contact_rows.hpp"
#include "common/boot_id.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "sending/campaign_recipients.hpp"
#include "storage/schema.hpp"

namespace quillmarsh::worker {

namespace {

using db::unable;
using quillmarsh::unable;

// The sending path's statements that write a shown value of a delivery number the change for the
// report themselves (see the report-change trigger).
const std::string kNumbered = ", change_seq = " + std::string(schema::kNextReportChange) + " ";

// Reaches queued rows alone: a delivery already 'sending' keeps its status even if its contact has
// just become ineligible.
std::string ineligible_sweep_sql() {
  std::string sql =
      "UPDATE deliveries SET status = 'suppressed', provider_response = ?2, error_category = 'contact_ineligible', "
      "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP" + kNumbered +
      "WHERE campaign_id = ?1 AND status IN ('pending', 'retrying') AND contact_id IN ("
      "SELECT c.id FROM contacts c JOIN campaigns campaign ON campaign.id = ?1 WHERE NOT (";
  // The first bracket closes NOT, which has to negate the whole chain of ANDs and not just its
  // first condition; the second closes the IN list.
  sql.append(campaign_recipients::kEligibleContact).append("))");
  return sql;
}

// The first pending and the first due retry each come straight from an index in id order; the
// smaller id of the two is next.
std::string next_delivery_sql() {
  // Both branches reuse this text with the same ?1. Eligibility is a result column and not a WHERE
  // condition, so an ineligible row is still returned and `pending_delivery` can suppress it.
  std::string select = "SELECT d.id AS delivery_id, d.attempt_count AS attempt_count, CASE WHEN ";
  select.append(campaign_recipients::kEligibleContact).append(" THEN 0 ELSE 1 END AS ineligible, ");
  select.append(kContactColumns);
  select.append(
      " FROM deliveries d JOIN contacts c ON c.id = d.contact_id JOIN campaigns campaign ON campaign.id = d.campaign_id"
      " WHERE d.campaign_id = ?1 AND ");
  // SQLite takes no ORDER BY or LIMIT on a single member of a UNION, so each branch is wrapped in
  // a SELECT of its own. With pending ids 12 and 20 and a due retry 7, the branches give 12 and 7,
  // and the outer order picks 7.
  std::string sql = "SELECT * FROM (" + select + "d.status = 'pending' ORDER BY d.id LIMIT 1)";
  // A retry without a time counts as due. The times are compared as text, which follows time order
  // because both sides use the same fixed-width format.
  sql += " UNION ALL SELECT * FROM (" + select +
         "d.status = 'retrying' AND (d.next_attempt_at IS NULL OR d.next_attempt_at <= ?2) ORDER BY d.id LIMIT 1)";
  sql += " ORDER BY delivery_id LIMIT 1";
  return sql;
}

// Must stay below kNumbered: strings at namespace scope in one source file are initialised in the
// order they are defined. The status check keeps a delivery that was cancelled after it was read
// from turning into 'suppressed'.
const std::string kSuppressOne =
    "UPDATE deliveries SET status = 'suppressed', provider_response = ?2, error_category = 'contact_ineligible', "
    "next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP" + kNumbered + "WHERE id = ?1 AND status IN ('pending', 'retrying')";

}  // namespace

Status suppress_ineligible(db::Connection& connection, std::int64_t campaign_id) {
  static const std::string sql = ineligible_sweep_sql();
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unable("suppress ineligible recipients", statement.error());
  statement->bind(1, campaign_id).bind(2, kIneligibleResponse);
  if (auto done = statement->run(); !done) return unable("suppress ineligible recipients", done.error());
  return {};
}

Result<std::optional<NextDelivery>> pending_delivery(db::Connection& connection, std::int64_t campaign_id,
                                                     std::string_view now) {
  static const std::string sql = next_delivery_sql();
  // A pass either returns or takes one ineligible row out of the queue, so the loop ends. If
  // delivery 5 is ineligible and 8 is not, the first pass suppresses 5 and the second returns 8.
  // If 5 was cancelled in between, the update changes nothing, but 5 is no longer queued and the
  // next read skips it too.
  for (;;) {
    // Lives outside the block because the read statement's handle goes out of scope before the
    // update runs, and the id is still needed there.
    std::int64_t ineligible_id = 0;
    {
      auto statement = connection.prepare_cached(sql);
      if (!statement) return unable("read the next campaign delivery", statement.error());
      statement->bind(1, campaign_id).bind(2, now);
      auto row = statement->step();
      if (!row) return unable("read the next campaign delivery", row.error());
      if (!*row) return std::optional<NextDelivery>();
      const std::int64_t id = statement->get_int("delivery_id");
      if (!statement->get_bool("ineligible")) {
        return std::optional<NextDelivery>(
            NextDelivery{id, statement->get_int("attempt_count"), contact_from_row(*statement)});
      }
      ineligible_id = id;
    }
    auto suppress = connection.prepare_cached(kSuppressOne);
    if (!suppress) return unable("suppress ineligible recipients", suppress.error());
    suppress->bind(1, ineligible_id).bind(2, kIneligibleResponse);
    if (auto done = suppress->run(); !done) return unable("suppress ineligible recipients", done.error());
  }
}

Result<std::int64_t> retrying_count(db::Connection& connection, std::int64_t campaign_id) {
  auto statement = connection.prepare_cached(
      "SELECT COUNT(*) AS waiting FROM deliveries WHERE campaign_id = ?1 AND status = 'retrying'");
  if (!statement) return unable("count scheduled retries", statement.error());
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row) return unable("count scheduled retries", row.error());
  return *row ? statement->get_int("waiting") : 0;
}

// Repeats the test of kSuppressed for a single address, so the two must change together.
// `insert_deliveries` settles the status when the rows are made; a suppression added later shows
// up by asking here. A list suppression counts when its list is one of the campaign's, even if the
// contact was reached through another list.
Result<bool> is_suppressed(db::Connection& connection, std::int64_t campaign_id, std::string_view address) {
  // suppressions.email compares without ASCII case, as lower() on both sides would.
  auto statement = connection.prepare_cached(
      "SELECT EXISTS (SELECT 1 FROM suppressions s WHERE s.email = ?2 AND (s.scope = 'global' OR "
      "(s.scope = 'list' AND s.list_id IN (SELECT list_id FROM campaign_lists WHERE campaign_id = ?1)))) AS hit");
  if (!statement) return unable("check the suppression list", statement.error());
  statement->bind(1, campaign_id).bind(2, address);
  auto row = statement->step();
  if (!row) return unable("check the suppression list", row.error());
  return *row && statement->get_bool("hit");
}

// The status check makes this a claim: of two callers for the same delivery, the first changes one
// row and gets true, while the second finds 'sending', changes none and gets false. What the last
// attempt left is cleared as well. A leftover data_started = 1 would make this attempt look as if
// its message had already begun to leave.
Result<bool> mark_sending(db::Connection& connection, std::int64_t delivery_id, std::int64_t smtp_account_id) {
  static const std::string sql =
      "UPDATE deliveries SET status = 'sending', smtp_account_id = ?2, attempt_count = attempt_count + 1, "
      "last_attempt_at = CURRENT_TIMESTAMP, next_attempt_at = NULL, provider_response = '', error_category = '', "
      "data_started = 0, updated_at = CURRENT_TIMESTAMP" + kNumbered + "WHERE id = ?1 AND status IN ('pending', 'retrying')";
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unable("update the delivery result", statement.error());
  statement->bind(1, delivery_id).bind(2, smtp_account_id);
  auto changed = statement->run();
  if (!changed) return unable("update the delivery result", changed.error());
  return *changed == 1;
}

namespace {

Status set_synchronous(db::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unable("record that the message is being sent", statement.error());
  if (auto done = statement->run(); !done) return unable("record that the message is being sent", done.error());
  return {};
}

}  // namespace

Status mark_data_started(db::Connection& connection, std::int64_t delivery_id) {
  // The mark's commit is written to the log without waiting for the disk: once written it outlives a
  // killed process, and the next commit of this connection (the take or the outcome, with its sync
  // to disk) carries it there. A sync of its own, on the way of every message, halved the rate.
  if (auto done = set_synchronous(connection, "PRAGMA main.synchronous = NORMAL"); !done) return done;
  // The result is held and not returned at once, so that the step after it runs even when the
  // update fails. A delivery that is no longer 'sending' stays unmarked and still gives success,
  // since the number of changed rows is not looked at.
  auto marked = [&]() -> Status {
    auto statement = connection.prepare_cached("UPDATE deliveries SET data_started = 1 WHERE id = ?1 AND status = 'sending'");
    if (!statement) return unable("record that the message is being sent", statement.error());
    statement->bind(1, delivery_id);
    if (auto done = statement->run(); !done) return unable("record that the message is being sent", done.error());
    return {};
  }();
  // Every other write of the connection keeps its sync to disk.
  if (auto done = set_synchronous(connection, "PRAGMA main.synchronous = FULL"); !done) return done;
  return marked;
}

// IS NOT, unlike <>, is also true when sending_boot is NULL, so a campaign that has no boot
// recorded gets one. When the value already matches, no row is changed and the call still
// succeeds.
Status note_sending_boot(db::Connection& connection, std::int64_t campaign_id) {
  auto statement =
      connection.prepare_cached("UPDATE campaigns SET sending_boot = ?2 WHERE id = ?1 AND sending_boot IS NOT ?2");
  if (!statement) return unable("record that the campaign is sending", statement.error());
  statement->bind(1, campaign_id).bind(2, boot::current_id());
  if (auto done = statement->run(); !done) return unable("record that the campaign is sending", done.error());
  return {};
}

// Passing no account keeps the stored one through COALESCE, and sent_at changes only for
// 'successful'. With `server_outcome` false, a 'failed' result for a cancelled row matches nothing
// and the call still succeeds; with true it replaces 'cancelled'. Other statuses are overwritten
// without a check, so the caller must hold the delivery it reports on.
Status mark_delivery(db::Connection& connection, std::int64_t delivery_id, std::string_view status,
                     std::optional<std::int64_t> smtp_account_id, std::string_view provider_response,
                     std::string_view error_category, bool server_outcome, std::string_view text_hashes) {
  static const std::string sql =
      "UPDATE deliveries SET status = ?2, smtp_account_id = COALESCE(?3, smtp_account_id), provider_response = ?4, "
      "error_category = ?5, next_attempt_at = NULL, text_hashes = COALESCE(?7, text_hashes), "
      "sent_at = CASE WHEN ?2 = 'successful' THEN CURRENT_TIMESTAMP ELSE sent_at END, updated_at = CURRENT_TIMESTAMP" +
      kNumbered + "WHERE id = ?1 AND (status <> 'cancelled' OR ?6)";
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unable("update the delivery result", statement.error());
  statement->bind(1, delivery_id).bind(2, status).bind(3, smtp_account_id).bind(4, provider_response).bind(5, error_category);
  statement->bind(6, server_outcome);
  // NULL makes COALESCE keep the stored hashes. An empty blob is not NULL and would wipe them.
  if (text_hashes.empty()) {
    statement->bind_null(7);
  } else {
    statement->bind_blob(7, text_hashes.data(), text_hashes.size());
  }
  if (auto done = statement->run(); !done) return unable("update the delivery result", done.error());
  return {};
}

// SQLite does the time sum: `now` at 10:00:00 with a delay of 90 becomes "+90 seconds" and gives
// 10:01:30, in the text form that `pending_delivery` compares. If SQLite can't read `now`, the
// result is NULL, which counts as due at once. attempt_count stays as it is, because
// `mark_sending` has already counted this attempt.
Status schedule_retry(db::Connection& connection, std::int64_t delivery_id, std::int64_t smtp_account_id,
                      std::string_view provider_response, std::int64_t delay_seconds, std::string_view now) {
  static const std::string sql =
      "UPDATE deliveries SET status = 'retrying', smtp_account_id = ?2, provider_response = ?3, "
      "error_category = 'transient_smtp', next_attempt_at = datetime(?5, ?4), updated_at = CURRENT_TIMESTAMP" +
      kNumbered + "WHERE id = ?1 AND status <> 'cancelled'";
  auto statement = connection.prepare_cached(sql);
  if (!statement) return unable("schedule the delivery retry", statement.error());
  statement->bind(1, delivery_id).bind(2, smtp_account_id).bind(3, provider_response);
  statement->bind(4, "+" + std::to_string(delay_seconds) + " seconds").bind(5, now);
  if (auto done = statement->run(); !done) return unable("schedule the delivery retry", done.error());
  return {};
}

Status record_outcome(db::Connection& connection, std::int64_t campaign_id, const DeliveryOutcome& outcome) {
  if (outcome.status != "retrying") {
    // A transient failure that ran out of retries is no answer about the message: it stays cancelled.
    // One that may have been delivered is on record like one that was.
    const bool server_outcome = outcome.status == "successful" || outcome.error_category == "permanent_smtp" ||
                                outcome.error_category == kUnconfirmedCategory;
    return mark_delivery(connection, outcome.delivery_id, outcome.status, outcome.smtp_account_id,
                         outcome.provider_response, outcome.error_category, server_outcome, outcome.text_hashes);
  }
  // `schedule_retry` also succeeds when it changed no row, so the connection's change count has to
  // tell the two cases apart. No other statement may run between this call and that check.
  if (auto done = schedule_retry(connection, outcome.delivery_id, outcome.smtp_account_id, outcome.provider_response,
                                 outcome.retry_delay_seconds, outcome.retry_from);
      !done) {
    return done;
  }
  // A delivery cancelled while in transit stays cancelled and gets no retry to announce.
  if (connection.changes() == 0) return {};
  return event(connection, campaign_id, "retry_scheduled", outcome.event_detail);
}

// An immediate transaction asks for the write lock at the start, so a busy database shows up
// before anything is written. An error in `record_outcome` returns ahead of the commit.
Status commit_outcome(db::Connection& connection, std::int64_t campaign_id, const DeliveryOutcome& outcome) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("update the delivery result", transaction.error());
  if (auto done = record_outcome(connection, campaign_id, outcome); !done) return done;
  if (auto done = transaction->commit(); !done) return unable("update the delivery result", done.error());
  return {};
}

// The previous outcome has to go first. If it is a retry of this same delivery, it turns 'sending'
// into 'retrying', and without that `mark_sending` would refuse the row. On an error the commit is
// not reached, so the caller must still treat `previous` as unrecorded.
Result<std::optional<std::string>> take_delivery(db::Connection& connection, std::int64_t campaign_id,
                                                 std::int64_t delivery_id, std::int64_t smtp_account_id,
                                                 std::optional<std::string_view> sender_address,
                                                 const DeliveryOutcome* previous, std::string_view planned_id) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("update the delivery result", transaction.error());
  if (previous) {
    if (auto done = record_outcome(connection, campaign_id, *previous); !done) return fail(done.error());
  }
  auto taken = mark_sending(connection, delivery_id, smtp_account_id);
  if (!taken) return fail(taken.error());
  // Stays empty when the delivery was not taken. A take without a sender gives a present but empty
  // string, so callers must test for presence and not for text.
  std::optional<std::string> message_id;
  if (*taken) {
    message_id.emplace();
    if (sender_address) {
      auto made = delivery_message_id(connection, campaign_id, delivery_id, *sender_address, planned_id);
      if (!made) return fail(made.error());
      *message_id = std::move(*made);
    }
  }
  // Reached when nothing was taken too. If the outcome of 7 is passed along and 8 turns out to be
  // cancelled, the result of 7 is still committed here.
  if (auto done = transaction->commit(); !done) return unable("update the delivery result", done.error());
  return message_id;
}

// Campaign and settings come from one statement and so from one state of the database. The join
// needs both rows: without the campaign or the settings row with id 1 there is no result, and the
// call returns an error. The retry limit, language and footer texts come from the settings, and
// the footer is on only if both tables enable it.
Result<WorkerCampaign> campaign_template(db::Connection& connection, std::int64_t campaign_id) {
  auto statement = connection.prepare_cached(
      "SELECT c.subject, c.message_format, c.html_body, c.text_body, c.signature_html, c.signature_text, "
      "c.verify_before_send, c.delay_min_seconds, c.delay_max_seconds, s.max_retry_attempts, c.repeat_after_seconds, "
      "c.ignore_smtp_daily_limit, c.status, (s.unsubscribe_monitoring_enabled AND c.unsubscribe_enabled) AS footer_enabled, "
      "s.language, s.unsubscribe_footers_json "
      "FROM campaigns c CROSS JOIN settings s WHERE c.id = ?1 AND s.id = 1");
  if (!statement) return unable("read campaign content", statement.error());
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row) return unable("read campaign content", row.error());
  if (!*row) return unable("read campaign content", "the campaign no longer exists");
  WorkerCampaign campaign;
  campaign.subject = statement->get_text("subject");
  campaign.message_format = statement->get_text("message_format");
  campaign.html_body = statement->get_text("html_body");
  campaign.text_body = statement->get_text("text_body");
  campaign.signature_html = statement->get_text("signature_html");
  campaign.signature_text = statement->get_text("signature_text");
  campaign.verify_before_send = statement->get_bool("verify_before_send");
  campaign.delay_min_seconds = statement->get_int("delay_min_seconds");
  campaign.delay_max_seconds = statement->get_int("delay_max_seconds");
  campaign.max_retry_attempts = statement->get_int("max_retry_attempts");
  campaign.repeat_after_seconds = statement->get_int("repeat_after_seconds");
  campaign.ignore_daily_limits = statement->get_bool("ignore_smtp_daily_limit");
  campaign.status = statement->get_text("status");
  campaign.footer = unsubscribe::FooterPreferences::from_json(
      statement->get_bool("footer_enabled"), statement->get_text("language"), statement->get_text("unsubscribe_footers_json"));
  return campaign;
}

std::string message_id_domain(std::string_view sender_address) {
  std::string domain;
  if (auto at = sender_address.rfind('@'); at != std::string_view::npos) {
    domain = text::ascii_lower(text::trim(sender_address.substr(at + 1)));
  }
  // An address that ends in "@", or has only blanks after it, lands here like one without "@", so
  // a Message-ID never has an empty right half.
  if (domain.empty()) domain = "quillmarsh.local";
  return domain;
}

// Campaign 3 and delivery 41 give "quillmarsh.c3.d41.", then the uuid and the domain. The two
// numbers could repeat in another database; the uuid keeps the ids apart.
std::string build_message_id(std::int64_t campaign_id, std::int64_t delivery_id, std::string_view uuid,
                             std::string_view sender_address) {
  return "quillmarsh.c" + std::to_string(campaign_id) + ".d" + std::to_string(delivery_id) + "." + std::string(uuid) +
         "@" + message_id_domain(sender_address);
}

namespace {

// `step` supplies the wording of the error, since callers read for different reasons. A missing
// row is an error and not an empty text, which would look like a delivery that has no Message-ID
// yet.
Result<std::string> stored_message_id(db::Connection& connection, std::int64_t delivery_id, std::string_view step) {
  auto statement = connection.prepare_cached("SELECT outbound_message_id FROM deliveries WHERE id = ?1");
  if (!statement) return unable(step, statement.error());
  statement->bind(1, delivery_id);
  auto row = statement->step();
  if (!row) return unable(step, row.error());
  if (!*row) return unable(step, "the delivery no longer exists");
  return statement->get_text("outbound_message_id");
}

}  // namespace

// Without a stored id, two calls give two different ids. A caller that builds a message with the
// result must therefore pass that same value to `take_delivery` as `planned_id`, then compare it
// with what comes back, because an id stored in the meantime wins.
Result<std::string> planned_message_id(db::Connection& connection, std::int64_t campaign_id, std::int64_t delivery_id,
                                       std::string_view sender_address) {
  auto stored = stored_message_id(connection, delivery_id, "read the campaign Message-ID");
  if (!stored || !text::is_blank(*stored)) return stored;
  return build_message_id(campaign_id, delivery_id, uuid::v4(), sender_address);
}

Result<std::string> delivery_message_id(db::Connection& connection, std::int64_t campaign_id, std::int64_t delivery_id,
                                        std::string_view sender_address, std::string_view planned_id) {
  auto read = [&](std::string_view step) { return stored_message_id(connection, delivery_id, step); };
  auto stored = read("read the campaign Message-ID");
  if (!stored) return stored;
  if (!text::is_blank(*stored)) return stored;

  const std::string created =
      planned_id.empty() ? build_message_id(campaign_id, delivery_id, uuid::v4(), sender_address) : std::string(planned_id);
  // The check on the blank value keeps a second writer from replacing an id that is already in
  // use. Inside `take_delivery` the write lock shuts other connections out; a call outside a
  // transaction depends on this check.
  auto store = connection.prepare_cached(
      "UPDATE deliveries SET outbound_message_id = ?2, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?1 AND trim(outbound_message_id) = ''");
  if (!store) return unable("save the campaign Message-ID", store.error());
  store->bind(1, delivery_id).bind(2, created);
  auto stored_now = store->run();
  if (!stored_now) return unable("save the campaign Message-ID", stored_now.error());
  if (*stored_now == 1) return created;  // the guarded write took: the row holds this one
  // No row changed: either another writer stored an id after the first read, and that one is
  // returned, or the row is gone and the read gives the error.
  return read("confirm the campaign Message-ID");
}

// Loads the full data of the attachments into memory, in id order so that the order is the same
// for each message. A campaign without attachments gives an empty list and no error. If a later
// row fails to read, the error is returned and not the part already collected.
Result<std::vector<models::MailAttachment>> campaign_attachments(db::Connection& connection, std::int64_t campaign_id) {
  auto statement = connection.prepare_cached(
      "SELECT filename, content_type, data FROM campaign_attachments WHERE campaign_id = ?1 ORDER BY id");
  if (!statement) return unable("prepare campaign attachments", statement.error());
  statement->bind(1, campaign_id);
  std::vector<models::MailAttachment> attachments;
  for (;;) {
    auto row = statement->step();
    if (!row) return unable(attachments.empty() ? "read campaign attachments" : "read a campaign attachment", row.error());
    if (!*row) break;
    attachments.push_back({statement->get_text("filename"), statement->get_text("content_type"), statement->get_blob("data")});
  }
  return attachments;
}

// This connection's own commits leave the number alone, so the worker's writes don't look like
// outside changes. It has meaning only when compared with an earlier value from the same
// connection.
Result<std::int64_t> outside_commits(db::Connection& connection) {
  auto statement = connection.prepare_cached("PRAGMA data_version");
  if (!statement) return unable("check for changes to the campaign", statement.error());
  auto row = statement->step();
  if (!row) return unable("check for changes to the campaign", row.error());
  return *row ? statement->get_int_at(0) : 0;
}

// Opens no transaction, so the event is committed or dropped with whatever the caller has open.
Status event(db::Connection& connection, std::int64_t campaign_id, std::string_view event_type, std::string_view detail) {
  auto statement = connection.prepare_cached("INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (?1, ?2, ?3)");
  if (!statement) return unable("record the campaign event", statement.error());
  statement->bind(1, campaign_id).bind(2, event_type).bind(3, detail);
  if (auto done = statement->run(); !done) return unable("record the campaign event", done.error());
  return {};
}

Status record_worker_failure(db::Connection& connection, std::int64_t campaign_id, std::string_view error,
                             const DeliveryOutcome* unrecorded) {
  // The pause and its event together: a pause whose event failed would never be told (the retry
  // finds the campaign no longer running). A sent message's outcome goes in the same commit, so a
  // paused campaign never holds a delivery the server took that a restart would queue again.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("pause a failed campaign", transaction.error());
  // Written before the pause and whether or not the campaign is still running. An error here
  // returns before the commit, so the pause is not stored either.
  if (unrecorded) {
    if (auto done = record_outcome(connection, campaign_id, *unrecorded); !done) return done;
  }
  auto statement = connection.prepare(
      "UPDATE campaigns SET status = 'paused', updated_at = CURRENT_TIMESTAMP WHERE id = ?1 AND status = 'running'");
  if (!statement) return unable("pause a failed campaign", statement.error());
  statement->bind(1, campaign_id);
  auto changed = statement->run();
  if (!changed) return unable("pause a failed campaign", changed.error());
  // If the campaign was already paused or cancelled, no row changes and no event is added, but the
  // commit below still stores the outcome.
  if (*changed == 1) {
    if (auto done = event(connection, campaign_id, "worker_error", error); !done) return done;
  }
  if (auto done = transaction->commit(); !done) return unable("pause a failed campaign", done.error());
  return {};
}

}  // namespace quillmarsh::worker
