/*
 * Keeps the state of each answered, skipped or failed message as one row of auto_reply_history. A
 * conditional upsert claims the row as 'processing', the reply's Message-ID is stored before the
 * send, and an outcome or a failure then ends the claim; a transient failure leaves a retry time
 * that the next claim checks. Outcomes that could not be written wait in a map in memory, behind a
 * mutex, and their ids are kept out of the settling of abandoned claims. The 24-hour count and the
 * history list read the same rows.
 */
#include "auto_reply/history.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "inbox/individual_send.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::auto_reply {

namespace {

// dump() throws on a name that is not valid UTF-8. The list then becomes an empty array, so a bad
// file name costs the names in the record but not the write of the row.
std::string names_json(const std::vector<std::string>& names) {
  try {
    return nlohmann::json(names).dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

// The statuses that set sent_at, shared by record_history and update_history.
// replies_in_last_24_hours spells out the same two, so a further sent status has to be added there
// as well.
std::string_view sent_status_sql() { return "IN ('sent', 'sent_with_warning')"; }

}  // namespace

AutoReplyFailure AutoReplyFailure::classify(std::string message) {
  // Must be worked out before the message is moved into the result below.
  const bool transient = is_transient_message(message);
  return {std::move(message), transient};
}

HistoryEntry skip_entry(std::string mode, std::string detail, std::optional<std::int64_t> agent_id) {
  HistoryEntry entry;
  entry.agent_id = agent_id;
  entry.mode = std::move(mode);
  entry.action = "skip";
  entry.status = "skipped";
  entry.detail = std::move(detail);
  return entry;
}

// With the constant at 5 this gives "-5 minutes", so a claim is stale when its start is at or
// before datetime('now', '-5 minutes').
std::string stale_claim_modifier() { return "-" + std::to_string(kStaleClaimMinutes) + " minutes"; }

bool is_transient_message(std::string_view message) {
  // The last two are the engine's texts of a full disk: the write succeeds once there is room.
  static constexpr std::array<std::string_view, 11> words = {
      "timeout", "timed out", "temporarily", "connection", "network", "rate limit", "too many requests",
      "unavailable", "try again", "database or disk is full", "disk i/o error"};
  const std::string lowered = text::ascii_lower(message);
  // A word matches anywhere in the text: "Connection refused" is lowered and found through
  // "connection". The list has to stay in lower case for that reason.
  return std::ranges::any_of(words, [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::int64_t retry_delay_seconds(std::int64_t attempts) {
  // The clamp keeps the shift from being negative or overflowing. Attempts 1, 2 and 3 give 30, 60
  // and 120 seconds; attempt 7 gives 1920, and attempt 8 would give 3840 and is cut to 3600. Zero
  // attempts count like one.
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts - 1, 0, 16);
  return std::min<std::int64_t>(30LL << exponent, 3600);
}

// Inserts a new row with one attempt, or takes over an existing one in three cases: a transient
// failure whose retry time has come, a claim past the stale age, or a claim made by another run.
// Sent, skipped and permanently failed rows fit none of them. A takeover also needs attempts left:
// with a limit of 3, a count of 2 is taken and becomes 3, while a count of 3 is refused. The
// stored reply_message_id is not among the columns set, so it outlives a takeover.
Result<bool> claim_history(const Database& database, const Candidate& candidate, const HistoryEntry& entry,
                           std::int64_t attempt_limit) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // One statement with its condition inside, so two passes can never both take the row.
  auto statement = connection->prepare(
      "INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, agent_id, rule_id, sender_email, "
      "subject, action, status, reply_subject, reply_body, detail, attachment_names_json, attempt_count, "
      "next_attempt_at, processing_started_at, error_kind, claim_run) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'processing', 'processing', ?8, ?9, ?10, ?11, 1, NULL, "
      "CURRENT_TIMESTAMP, '', ?14) "
      "ON CONFLICT(incoming_email_id) DO UPDATE SET smtp_account_id = excluded.smtp_account_id, "
      "mode = excluded.mode, agent_id = excluded.agent_id, rule_id = excluded.rule_id, "
      "sender_email = excluded.sender_email, subject = excluded.subject, reply_subject = excluded.reply_subject, "
      "reply_body = excluded.reply_body, detail = excluded.detail, "
      "attachment_names_json = excluded.attachment_names_json, action = 'processing', status = 'processing', "
      "attempt_count = attempt_count + 1, processing_started_at = CURRENT_TIMESTAMP, next_attempt_at = NULL, "
      "error_kind = '', claim_run = excluded.claim_run "
      "WHERE attempt_count < ?12 AND ((status = 'failed' AND error_kind = 'transient' AND "
      "(next_attempt_at IS NULL OR next_attempt_at <= CURRENT_TIMESTAMP)) OR (status = 'processing' AND "
      "(COALESCE(processing_started_at, created_at) <= datetime('now', ?13) OR "
      "(claim_run <> '' AND ?14 <> '' AND claim_run <> ?14))))");
  if (!statement) return db::unable("claim the auto-reply message", statement.error());
  // Parameter 14 is both stored as claim_run and compared with the stored one. If either is blank,
  // the runs cannot be told apart and only the age of the claim decides.
  statement->bind(1, candidate.id)
      .bind(2, candidate.smtp_account_id)
      .bind(3, entry.mode)
      .bind(4, entry.agent_id)
      .bind(5, entry.rule_id)
      .bind(6, candidate.sender_email)
      .bind(7, candidate.subject)
      .bind(8, entry.reply_subject)
      .bind(9, entry.reply_body)
      .bind(10, entry.detail)
      .bind(11, names_json(entry.attachment_names))
      .bind(12, attempt_limit)
      .bind(13, stale_claim_modifier())
      .bind(14, candidate.run_started_at);
  auto changed = statement->run();
  if (!changed) return db::unable("claim the auto-reply message", changed.error());
  // No changed row means the condition refused the takeover, which is a normal answer and not an
  // error: the caller does not own the message.
  return *changed > 0;
}

// Works in three steps on one connection: read the account's address, fill the column if it is
// still empty, then read the column back. The claim has to come first, because this method creates
// no row. The stored id is what settle_abandoned_claims later matches against the Sent copies.
Result<std::string> reply_message_id(const Database& database, const Candidate& candidate) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  std::string from_email;
  {
    auto account = connection->prepare("SELECT from_email FROM smtp_accounts WHERE id = ?1");
    if (!account) return db::unable("keep the reply's Message-ID", account.error());
    account->bind(1, candidate.smtp_account_id);
    auto row = account->step();
    if (!row) return db::unable("keep the reply's Message-ID", row.error());
    // An account that is not found leaves the address empty; the id is then made from the account
    // id and an empty address.
    if (*row) from_email = account->get_text("from_email");
  }
  // Only an empty one is set, so every later send of the row reads the first one made.
  auto keep = connection->prepare(
      "UPDATE auto_reply_history SET reply_message_id = ?2 WHERE incoming_email_id = ?1 AND reply_message_id = ''");
  if (!keep) return db::unable("keep the reply's Message-ID", keep.error());
  // A fresh id is made at every call, but it is dropped when the row already has one. That is why
  // the value is read back below instead of being returned from here.
  keep->bind(1, candidate.id).bind(2, imap_client::individual_message_id(candidate.smtp_account_id, from_email));
  if (auto done = keep->run(); !done) return db::unable("keep the reply's Message-ID", done.error());
  auto read = connection->prepare("SELECT reply_message_id FROM auto_reply_history WHERE incoming_email_id = ?1");
  if (!read) return db::unable("keep the reply's Message-ID", read.error());
  read->bind(1, candidate.id);
  auto row = read->step();
  if (!row) return db::unable("keep the reply's Message-ID", row.error());
  // An UPDATE that matches no row is not an error, so a missing history row first shows here.
  // Failing keeps the caller from sending a reply whose id was not stored.
  if (!*row || read->get_text("reply_message_id").empty()) {
    return unable("keep the reply's Message-ID", "the message has no history row");
  }
  return read->get_text("reply_message_id");
}

// Writes a state without a claim before it. An existing row is overwritten only when it failed or
// its claim is past the stale age; a claim of another run that is still young is left alone here,
// unlike in claim_history. attempt_count is not changed on an existing row, and COALESCE keeps the
// first sent_at.
Result<bool> record_history(const Database& database, const Candidate& candidate, const HistoryEntry& entry) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, sender_email, subject, mode, agent_id, "
      "rule_id, action, status, reply_subject, reply_body, detail, attachment_names_json, sent_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "CASE WHEN ?9 " + std::string(sent_status_sql()) + " THEN CURRENT_TIMESTAMP END) "
      "ON CONFLICT(incoming_email_id) DO UPDATE SET mode = excluded.mode, agent_id = excluded.agent_id, "
      "rule_id = excluded.rule_id, action = excluded.action, status = excluded.status, "
      "reply_subject = excluded.reply_subject, reply_body = excluded.reply_body, detail = excluded.detail, "
      "attachment_names_json = excluded.attachment_names_json, error_kind = '', next_attempt_at = NULL, "
      "processing_started_at = NULL, sent_at = COALESCE(sent_at, excluded.sent_at) "
      "WHERE status = 'failed' OR (status = 'processing' AND "
      "COALESCE(processing_started_at, created_at) <= datetime('now', ?14))");
  if (!statement) return db::unable("record auto-reply history", statement.error());
  // The numbering differs from claim_history: here sender and subject are 3 and 4 and the mode is
  // 5, while there the mode is 3. The binds cannot be copied from one to the other.
  statement->bind(1, candidate.id)
      .bind(2, candidate.smtp_account_id)
      .bind(3, candidate.sender_email)
      .bind(4, candidate.subject)
      .bind(5, entry.mode)
      .bind(6, entry.agent_id)
      .bind(7, entry.rule_id)
      .bind(8, entry.action)
      .bind(9, entry.status)
      .bind(10, entry.reply_subject)
      .bind(11, entry.reply_body)
      .bind(12, entry.detail)
      .bind(13, names_json(entry.attachment_names))
      .bind(14, stale_claim_modifier());
  auto changed = statement->run();
  if (!changed) return db::unable("record auto-reply history", changed.error());
  // False means that a row was there and was kept as it is, for example one already sent or
  // skipped.
  return *changed > 0;
}

// Has no condition on the status, so it overwrites whatever the row holds; it is meant for the
// pass that owns the claim. It clears the error kind, the retry time and the claim start, which
// takes the row out of the retry schedule. Writing the same outcome twice does no harm, since the
// first sent_at is kept, and write_held_outcomes relies on that when it repeats the call.
Status update_history(const Database& database, std::int64_t incoming_email_id, const HistoryEntry& entry) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "UPDATE auto_reply_history SET mode = ?2, agent_id = ?3, rule_id = ?4, action = ?5, status = ?6, "
      "reply_subject = ?7, reply_body = ?8, detail = ?9, attachment_names_json = ?10, error_kind = '', "
      "next_attempt_at = NULL, processing_started_at = NULL, "
      "sent_at = COALESCE(sent_at, CASE WHEN ?6 " + std::string(sent_status_sql()) + " THEN CURRENT_TIMESTAMP END) "
      "WHERE incoming_email_id = ?1");
  if (!statement) return db::unable("update auto-reply history", statement.error());
  statement->bind(1, incoming_email_id)
      .bind(2, entry.mode)
      .bind(3, entry.agent_id)
      .bind(4, entry.rule_id)
      .bind(5, entry.action)
      .bind(6, entry.status)
      .bind(7, entry.reply_subject)
      .bind(8, entry.reply_body)
      .bind(9, entry.detail)
      .bind(10, names_json(entry.attachment_names));
  auto changed = statement->run();
  if (!changed) return db::unable("update auto-reply history", changed.error());
  // An id without a row changes nothing and still succeeds, so a held outcome whose row is gone is
  // dropped and not tried for ever.
  return {};
}

// Makes sure that a row exists, reads its attempt count, decides between retry and final failure,
// and writes that decision. The row has to exist first because a message can fail before anything
// has claimed it.
Status record_failure(const Database& database, const Candidate& candidate, std::string_view mode,
                      const AutoReplyFailure& failure, std::int64_t attempt_limit) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto insert = connection->prepare(
      "INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, sender_email, subject, mode, action, "
      "status, detail, attempt_count, processing_started_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'error', 'processing', 'Preparing auto reply', 1, CURRENT_TIMESTAMP) "
      "ON CONFLICT(incoming_email_id) DO NOTHING");
  if (!insert) return db::unable("create failed auto-reply history", insert.error());
  insert->bind(1, candidate.id)
      .bind(2, candidate.smtp_account_id)
      .bind(3, candidate.sender_email)
      .bind(4, candidate.subject)
      .bind(5, mode);
  // One when this call created the row, zero when it was there already; the attempt count below
  // depends on the difference.
  auto inserted = insert->run();
  if (!inserted) return db::unable("create failed auto-reply history", inserted.error());

  auto read = connection->prepare("SELECT attempt_count FROM auto_reply_history WHERE incoming_email_id = ?1");
  if (!read) return db::unable("read the auto-reply attempt count", read.error());
  read->bind(1, candidate.id);
  auto row = read->step();
  if (!row) return db::unable("read the auto-reply attempt count", row.error());
  std::int64_t stored = *row ? read->get_int("attempt_count") : 0;
  // The SELECT was stepped once and not to its end, so it is reset before the UPDATE of the same
  // row.
  read.value().reset();
  // A failure before this pass's own claim is an attempt as well: without it, a message that
  // fails before its claim would be tried again at every pass, for ever.
  if (*inserted == 0 && candidate.history_attempts && stored == *candidate.history_attempts) ++stored;
  // Take history_attempts as 1. A failure before the claim still finds 1 and counts as 2; after
  // the claim the row already says 2 and is left so. A row just created has 1 and is not raised
  // either.
  const std::int64_t attempts = std::max<std::int64_t>(stored, 1);

  // With a limit of 3, a transient failure at attempt 2 is retried after 60 seconds. At attempt 3
  // it is stored as permanent, which claim_history does not take up again, and the detail says
  // that the limit was reached.
  const bool retry = failure.transient && attempts < attempt_limit;
  std::string detail = failure.message;
  if (failure.transient && attempts >= attempt_limit) {
    detail += " Retry limit reached after " + std::to_string(attempts) + " attempts.";
  }
  // Built even when there is no retry; the CASE in the statement then stores NULL and ignores it.
  const std::string delay = "+" + std::to_string(retry_delay_seconds(attempts)) + " seconds";
  // Only a row this failure may own: a reply another pass has sent, or a skip, stays as it is.
  auto update = connection->prepare(
      "UPDATE auto_reply_history SET action = 'error', status = 'failed', detail = ?2, error_kind = ?3, "
      "next_attempt_at = CASE WHEN ?4 THEN datetime('now', ?5) END, processing_started_at = NULL, "
      "attempt_count = MAX(attempt_count, ?6) "
      "WHERE incoming_email_id = ?1 AND status IN ('processing', 'failed')");
  if (!update) return db::unable("record the auto-reply failure", update.error());
  update->bind(1, candidate.id)
      .bind(2, detail)
      .bind(3, std::string_view(retry ? "transient" : "permanent"))
      .bind(4, retry)
      .bind(5, delay)
      .bind(6, attempts);
  auto changed = update->run();
  if (!changed) return db::unable("record the auto-reply failure", changed.error());
  // No changed row is a success too: the row was already sent or skipped, and that state outranks
  // this failure.
  return {};
}

namespace {

// Lives in memory only, so the entries are gone when the program ends. Their claims then belong to
// an earlier run, and settle_abandoned_claims decides about them from the Sent copies. Hold the
// mutex for every access to the map.
struct HeldOutcomes {
  std::mutex mutex;
  // By data folder, then by incoming e-mail id.
  std::map<std::filesystem::path, std::map<std::int64_t, HistoryEntry>> entries;
};

HeldOutcomes& held() {
  // Created at first use; the language makes that first call safe between threads, but not the
  // later use of the map.
  static HeldOutcomes outcomes;
  return outcomes;
}

}  // namespace

void hold_outcome(const Database& database, std::int64_t incoming_email_id, HistoryEntry entry) {
  std::lock_guard lock(held().mutex);
  // A later outcome for the same message replaces the earlier one.
  held().entries[database.path()][incoming_email_id] = std::move(entry);
}

void write_held_outcomes(const Database& database) {
  std::map<std::int64_t, HistoryEntry> pending;
  {
    std::lock_guard lock(held().mutex);
    auto found = held().entries.find(database.path());
    if (found == held().entries.end()) return;
    // A copy, so the database writes below run without the mutex. The map keeps its entries
    // meanwhile, and held_outcome_ids goes on naming them.
    pending = found->second;
  }
  // Runs at most twice. If something is left after the first round, the reserve is released once
  // and only the rest is tried again: with three outcomes and one written, the second round tries
  // two. When the reserve cannot be released, a second round would meet the same full disk, so the
  // loop ends.
  for (bool reserve_given = false;;) {
    // The write happens inside the predicate: an entry leaves the set exactly when its update
    // succeeded.
    std::erase_if(pending, [&](const auto& item) { return update_history(database, item.first, item.second).has_value(); });
    if (pending.empty() || reserve_given) break;
    reserve_given = true;
    if (!database.release_space_reserve()) break;
  }
  std::lock_guard lock(held().mutex);
  auto& kept = held().entries[database.path()];
  std::erase_if(kept, [&](const auto& item) { return !pending.contains(item.first); });
}

std::string held_outcome_ids(const Database& database) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(held().mutex);
    auto found = held().entries.find(database.path());
    if (found != held().entries.end()) {
      for (const auto& item : found->second) ids.push_back(item.first);
    }
  }
  // With nothing held this is "[]". json_each then yields no rows and the NOT IN test lets every
  // claim through.
  return nlohmann::json(ids).dump();
}

// Two updates in a fixed order: first the claims whose reply has a confirmed Sent copy become
// 'sent', then the hopeless ones become 'failed'. The other way round, a reply that was sent on
// its last attempt would be recorded as failed. What fits neither stays 'processing' for
// claim_history: with a limit of 3, an abandoned row at 2 attempts without a Sent copy can be
// taken over, while one at 3 fails here.
Result<std::vector<std::string>> settle_abandoned_claims(const Database& database, db::Connection& connection,
                                                         std::string_view run, std::int64_t attempt_limit) {
  constexpr std::string_view step = "settle interrupted auto replies";
  // Mostly there is no claim at all: one probe of the index then costs less than preparing the updates.
  auto claimed = connection.prepare(
      "SELECT 1 FROM auto_reply_history INDEXED BY idx_auto_reply_history_retry WHERE status = 'processing' LIMIT 1");
  if (!claimed) return db::unable(step, claimed.error());
  auto any = claimed->step();
  if (!any) return db::unable(step, any.error());
  if (!*any) return std::vector<std::string>{};
  // Ends the probe, which stopped at its first row, before the updates change the same table.
  claimed.value().reset();
  // Abandoned: claimed by another run, or by this one more than the stale age ago. Both updates run
  // after every account's pass: the claims are found through the status index, named because the
  // history's statistics rate its one common status badly (a plan without it reads every reply).
  const std::string abandoned =
      "status = 'processing' AND incoming_email_id NOT IN (SELECT value FROM json_each(?2)) AND "
      "(COALESCE(processing_started_at, created_at) <= datetime('now', ?3) OR (claim_run <> '' AND claim_run <> ?1))";
  auto sent = connection.prepare(
      "UPDATE auto_reply_history INDEXED BY idx_auto_reply_history_retry SET action = 'reply', status = 'sent', "
      "error_kind = '', next_attempt_at = NULL, "
      "processing_started_at = NULL, detail = 'Reply sent; the program was stopped before it could record this', "
      "sent_at = COALESCE(sent_at, CURRENT_TIMESTAMP) WHERE " + abandoned + " AND reply_message_id <> '' AND EXISTS ("
      "SELECT 1 FROM incoming_emails c WHERE c.smtp_account_id = auto_reply_history.smtp_account_id "
      "AND c.local_folder = 'sent' AND c.message_id = auto_reply_history.reply_message_id AND c.send_state = '')");
  if (!sent) return db::unable(step, sent.error());
  // Read once, so both updates leave out the same messages.
  const std::string held_ids = held_outcome_ids(database);
  sent->bind(1, run).bind(2, held_ids).bind(3, stale_claim_modifier());
  if (auto done = sent->run(); !done) return db::unable(step, done.error());
  auto failed = connection.prepare(
      "UPDATE auto_reply_history INDEXED BY idx_auto_reply_history_retry SET action = 'error', status = 'failed', "
      "error_kind = 'permanent', "
      "next_attempt_at = NULL, processing_started_at = NULL, "
      "detail = ?5 || CASE WHEN reply_message_id <> '' THEN ?6 ELSE '' END || '.' "
      // A copy whose data had started, never confirmed: the reply may have left, so it is not sent again (one
      // stopped before its data, still "prepared", is claimed again).
      "WHERE " + abandoned + " AND (attempt_count >= ?4 OR (reply_message_id <> '' AND EXISTS ("
      "SELECT 1 FROM incoming_emails c WHERE c.smtp_account_id = auto_reply_history.smtp_account_id "
      "AND c.local_folder = 'sent' AND c.message_id = auto_reply_history.reply_message_id AND c.send_state NOT IN ('', 'prepared')))) "
      "RETURNING sender_email, detail");
  if (!failed) return db::unable(step, failed.error());
  // Parameters 1 to 3 mean the same in both statements because they share the condition text; what
  // only this one needs starts at 4.
  failed->bind(1, run).bind(2, held_ids).bind(3, stale_claim_modifier()).bind(4, attempt_limit);
  // The second text is added only when a Message-ID is stored, because a row without one never got
  // as far as the send. The closing full stop comes from the statement, so neither constant has
  // one.
  failed->bind(5, kStoppedWhileSending).bind(6, kStoppedMayHaveReached);
  std::vector<std::string> lines;
  // The changed rows come back through step(), so the statement is stepped until none is left
  // instead of being run like the first one.
  for (;;) {
    auto row = failed->step();
    if (!row) return db::unable(step, row.error());
    if (!*row) break;
    // RETURNING gives values as they are after the update, so the line carries the same reason
    // that the history now shows.
    lines.push_back(failed->get_text_at(0) + ": " + failed->get_text_at(1));
  }
  return lines;
}

// Counts over a rolling window, not a calendar day, and compares the sender without regard to
// ASCII case. With off_hours_only false, ?3 is 0 and the last condition is true for every mode.
std::int64_t replies_in_last_24_hours(db::Connection& connection, const Candidate& candidate, bool off_hours_only) {
  auto statement = connection.prepare(
      "SELECT count(*) FROM auto_reply_history WHERE smtp_account_id = ?1 AND sender_email = ?2 COLLATE NOCASE "
      "AND status IN ('sent', 'sent_with_warning') AND sent_at >= datetime('now', '-24 hours') "
      "AND (?3 = 0 OR mode = 'off_hours')");
  if (!statement) return 0;
  statement->bind(1, candidate.smtp_account_id).bind(2, candidate.sender_email).bind(3, off_hours_only);
  auto row = statement->step();
  if (!row || !*row) return 0;
  return statement->get_int_at(0);
}

Result<std::vector<models::AutoReplyHistoryItem>> list_auto_reply_history(const Database& database,
                                                                          std::optional<std::int64_t> limit) {
  // No limit gives 500 rows; a limit of 0 or less becomes 1, and 5000 becomes 2000.
  const std::int64_t rows = limit ? std::clamp<std::int64_t>(*limit, 1, 2000) : 500;
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "SELECT h.id, h.incoming_email_id, s.name AS account_name, h.mode, "
      "COALESCE(g.name, r.name, '') AS worker_name, h.sender_email, h.subject, h.action, h.status, "
      "h.reply_subject, h.detail, h.attachment_names_json, h.created_at, h.sent_at "
      "FROM auto_reply_history h JOIN smtp_accounts s ON s.id = h.smtp_account_id "
      "LEFT JOIN auto_reply_agents g ON g.id = h.agent_id LEFT JOIN auto_reply_rules r ON r.id = h.rule_id "
      "ORDER BY h.id DESC LIMIT ?1");
  if (!statement) return db::unable("prepare auto-reply history", statement.error());
  // The inner join leaves out rows whose account no longer exists. The agent and the rule are left
  // joins, so a reply stays listed after its agent or rule is gone, with an empty worker name; if
  // both are found, the agent's name is taken.
  statement->bind(1, rows);
  std::vector<models::AutoReplyHistoryItem> items;
  // The flag only picks the error text: a failure at the first step concerns the whole query, a
  // later one a single item.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read auto-reply history" : "read an auto-reply history item", row.error());
    if (!*row) break;
    models::AutoReplyHistoryItem item;
    item.id = statement->get_int("id");
    item.incoming_email_id = statement->get_int("incoming_email_id");
    item.account_name = statement->get_text("account_name");
    item.mode = statement->get_text("mode");
    item.worker_name = statement->get_text("worker_name");
    item.sender_email = statement->get_text("sender_email");
    item.subject = statement->get_text("subject");
    item.action = statement->get_text("action");
    item.status = statement->get_text("status");
    item.reply_subject = statement->get_text("reply_subject");
    item.detail = statement->get_text("detail");
    // Reads back the JSON array that names_json wrote.
    item.attachment_names = models::read_text_list(statement->get_text("attachment_names_json"));
    item.created_at = statement->get_text("created_at");
    // Optional because the column stays NULL until the row first reaches a sent status.
    item.sent_at = statement->get_optional_text("sent_at");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quillmarsh::auto_reply
