/*
 * Finds the mail that is due for an automatic reply and takes each message down the off-hours,
 * agent or rule path. A pass loads its settings, writes held outcomes, settles abandoned claims
 * and selects candidates on one kept connection, which it gives back before the first reply is
 * processed. The messages are then handled one after another, with the mode and the limits read
 * afresh for each. Failures are written to the history and gathered as lines, whose number the
 * monitor's notice reports. The attempt limit from the settings is shared by selection, claims and
 * failure records.
 */
#include "auto_reply/pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "auto_reply/ai_path.hpp"
#include "auto_reply/history.hpp"
#include "auto_reply/off_hours.hpp"
#include "auto_reply/rules.hpp"
#include "sending/stop_replies.hpp"
#include "storage/reply_senders.hpp"

namespace quillmarsh::auto_reply {

namespace {

// Pending: a retry that is due, an abandoned claim (a stale one, or one of an earlier run) whose
// outcome this run does not hold, or mail without a row that is new since the start of the run
// that stored it (`stored_run`, that run's start) and since the
// account's activation (or any, with process-existing on). Each branch runs on an
// index (named: the history's statistics may rate its one common status badly, and the mailbox's
// may not know how little of it is still open), so an idle pass reads neither the mailbox nor the
// history: mail with a history row has left the index of open mail. A message whose Message-ID the account
// already answered (a copy of it stored again) is never answered twice.
constexpr std::string_view kSelection = R"(
WITH pending(id) AS (
  SELECT h.incoming_email_id FROM auto_reply_history h INDEXED BY idx_auto_reply_history_retry
   WHERE h.status = 'failed' AND h.error_kind = 'transient' AND h.attempt_count < ?3
     AND (h.next_attempt_at IS NULL OR h.next_attempt_at = '' OR h.next_attempt_at <= CURRENT_TIMESTAMP)
  UNION ALL
  SELECT h.incoming_email_id FROM auto_reply_history h INDEXED BY idx_auto_reply_history_retry
   WHERE h.status = 'processing' AND h.attempt_count < ?3
     AND (COALESCE(h.processing_started_at, h.created_at) <= datetime('now', ?4)
          OR (h.claim_run <> '' AND h.claim_run <> ?2))
     AND h.incoming_email_id NOT IN (SELECT value FROM json_each(?5))
  UNION ALL
  SELECT e.id FROM auto_reply_account_settings a
    JOIN incoming_emails e INDEXED BY idx_incoming_email_auto_reply_open ON e.smtp_account_id = a.smtp_account_id
   WHERE ?1 <> 1 AND a.enabled = 1 AND a.mode <> 'off'
     AND e.auto_reply_recorded = 0 AND e.local_folder NOT IN ('sent', 'drafts', 'spam', 'trash')
     AND e.received_at >= ?2 AND e.cached_at >= a.activated_at
     AND NOT EXISTS (SELECT 1 FROM auto_reply_history x WHERE x.incoming_email_id = e.id)
  UNION ALL
  SELECT e.id FROM auto_reply_account_settings a
    JOIN incoming_emails e INDEXED BY idx_incoming_email_auto_reply_open ON e.smtp_account_id = a.smtp_account_id
   WHERE ?1 <> 1 AND a.enabled = 1 AND a.mode <> 'off'
     AND e.auto_reply_recorded = 0 AND e.local_folder NOT IN ('sent', 'drafts', 'spam', 'trash')
     AND e.received_at >= (SELECT min(started_at) FROM program_runs) AND e.received_at < ?2
     AND e.cached_at >= a.activated_at
     AND e.stored_run <> '' AND e.stored_run <> ?2 AND e.received_at >= e.stored_run
     AND NOT EXISTS (SELECT 1 FROM auto_reply_history x WHERE x.incoming_email_id = e.id)
  UNION ALL
  SELECT e.id FROM incoming_emails e INDEXED BY idx_incoming_email_auto_reply_open
   WHERE ?1 = 1 AND e.auto_reply_recorded = 0 AND e.local_folder NOT IN ('sent', 'drafts', 'spam', 'trash')
     AND NOT EXISTS (SELECT 1 FROM auto_reply_history x WHERE x.incoming_email_id = e.id)
)
SELECT e.id, e.smtp_account_id, e.sender_name, e.sender_email, e.subject, e.text_body, e.html_body,
       e.auto_submitted, e.precedence,
       COALESCE((SELECT c.language_code FROM contacts c
                  WHERE c.email = e.sender_email AND c.status <> 'deleted' AND c.archived_at IS NULL
                  ORDER BY c.updated_at DESC LIMIT 1), '') AS contact_language,
       e.message_id, e.reference_ids, e.in_reply_to, h.attempt_count AS history_attempts
  FROM pending p
  JOIN incoming_emails e ON e.id = p.id
  JOIN auto_reply_account_settings a ON a.smtp_account_id = e.smtp_account_id AND a.enabled = 1 AND a.mode <> 'off'
  LEFT JOIN auto_reply_history h ON h.incoming_email_id = e.id
 WHERE e.local_folder NOT IN ('sent', 'drafts', 'spam', 'trash')
   AND NOT EXISTS (SELECT 1 FROM blocked_inbox_senders b WHERE b.email = e.sender_email)
   AND (e.message_id = '' OR NOT EXISTS (
        SELECT 1 FROM auto_reply_history hx JOIN incoming_emails ex ON ex.id = hx.incoming_email_id
         WHERE hx.smtp_account_id = e.smtp_account_id AND hx.status IN ('sent', 'sent_with_warning')
           AND ex.id <> e.id AND ex.message_id = e.message_id))
   AND NOT EXISTS (SELECT 1 FROM smtp_accounts s
                    WHERE s.from_email = e.sender_email COLLATE NOCASE OR s.username = e.sender_email COLLATE NOCASE)
 ORDER BY e.received_at ASC, e.id ASC
 LIMIT 25)";

struct PassSettings {
  bool process_existing = false;
  std::int64_t attempt_limit = 1;
};

// Any trouble, be it a failed read, a missing row or a NULL, gives the defaults: mail from before
// the run is left alone and one attempt is allowed. The pass goes on with these rather than
// stopping.
PassSettings read_pass_settings(db::Connection& connection) {
  PassSettings settings;
  auto statement = connection.prepare(
      "SELECT auto_reply_process_existing_on_startup, max_retry_attempts FROM settings WHERE id = 1");
  if (!statement) return settings;
  auto row = statement->step();
  if (!row || !*row) return settings;
  if (statement->is_null_at(0) || statement->is_null_at(1)) return settings;
  settings.process_existing = statement->get_int_at(0) == 1;
  // The stored number counts retries, so the first attempt is added: 3 gives a limit of 4, and 0
  // or a negative number gives 1. The selection takes rows with attempt_count below the limit, so
  // with 4 a row that has 3 attempts is still picked.
  settings.attempt_limit = std::max<std::int64_t>(statement->get_int_at(1), 0) + 1;
  return settings;
}

// The account's mode when its setting is enabled; none without such a row.
Result<std::optional<std::string>> account_mode(db::Connection& connection, std::int64_t account_id) {
  auto statement =
      connection.prepare("SELECT mode FROM auto_reply_account_settings WHERE smtp_account_id = ?1 AND enabled = 1");
  if (!statement) return fail(statement.error().message);
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{statement->get_text("mode")};
}

// The connection a pass reads its settings, claims and selection on, kept for the next pass over the
// same database file: opening one (and reading the schema into it) costs more than all an idle pass
// reads. One per file; a pass that finds it taken (two at once) opens its own.
class KeptConnections {
 public:
  // The entry leaves the map under the lock, so two passes cannot hold the same connection.
  Result<db::Connection> take(const Database& database) {
    // If the file cannot be looked up, a kept connection is not trusted to match it; it is
    // dropped, and a fresh connect gives the result or the error.
    const auto file = identity(database.path());
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.find(database.path());
      if (found != idle_.end()) {
        auto kept = std::move(found->second);
        idle_.erase(found);
        // The same file still: one removed and made again at the path is a new database.
        if (file && kept.file == *file) return std::move(kept.connection);
      }
    }
    return database.connect();
  }

  // A connection with an open transaction is not kept, as the next pass would start inside that
  // transaction and could hold its locks.
  void give_back(const Database& database, db::Connection connection) {
    const auto file = identity(database.path());
    if (!file || connection.in_transaction()) return;
    std::lock_guard lock(mutex_);
    // If another pass has already given one back for this path, that one stays and this one is
    // closed with the temporary.
    idle_.try_emplace(database.path(), Kept{std::move(connection), *file});
  }

 private:
  // Device and inode together identify a file whatever its path, which is how a database replaced
  // at the same path is told apart.
  struct File {
    dev_t device;
    ino_t inode;
    bool operator==(const File&) const = default;
  };
  struct Kept {
    db::Connection connection;
    File file;
  };
  static std::optional<File> identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return File{info.st_dev, info.st_ino};
  }
  std::mutex mutex_;
  std::map<std::filesystem::path, Kept> idle_;
};

// A local static is set up once, even with several threads, so passes in this process share one
// store.
KeptConnections& kept_connections() {
  static KeptConnections connections;
  return connections;
}

// Runs of more than a week ago are forgotten as a new one is kept.
Status keep_program_run(db::Connection& connection, std::string_view started_at) {
  constexpr std::string_view step = "record this run of Quillmarsh";
  auto noted = connection.prepare("SELECT 1 FROM program_runs WHERE started_at = ?1");
  if (!noted) return db::unable(step, noted.error());
  noted->bind(1, started_at);
  auto row = noted->step();
  if (!row) return db::unable(step, row.error());
  // An already recorded run returns before the immediate transaction, so repeated passes of one
  // run do not take the write lock here.
  if (*row) return {};
  noted.value().reset();
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  // The deletion and the insert share a transaction, so they take effect together. What stays in
  // this table matters to the selection: its oldest started_at bounds how far back mail stored by
  // an earlier run is still considered.
  if (auto done = connection.execute("DELETE FROM program_runs WHERE started_second < datetime('now', '-7 days')");
      !done) {
    return db::unable(step, done.error());
  }
  // A start time SQLite cannot read as a date makes datetime(?1) NULL, so no row is inserted and
  // the call still succeeds. OR IGNORE covers a second writer that stored the same start between
  // the check above and the transaction.
  auto insert = connection.prepare(
      "INSERT OR IGNORE INTO program_runs (started_at, started_second) SELECT ?1, datetime(?1) "
      "WHERE datetime(?1) IS NOT NULL");
  if (!insert) return db::unable(step, insert.error());
  insert->bind(1, started_at);
  if (auto done = insert->run(); !done) return db::unable(step, done.error());
  if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  return {};
}

}  // namespace

// Runs the selection, then fills in what the query does not return: the account's own senders and
// the texts of the campaign messages answered. It yields at most 25 messages, oldest received
// first, so with 40 pending, 15 wait for a later pass. A failure in either step gives up the whole
// list rather than returning candidates with parts missing.
Result<std::vector<Candidate>> select_pending(db::Connection& connection, std::string_view started_at,
                                              bool process_existing, std::int64_t attempt_limit,
                                              std::string_view held_ids) {
  // Cached with the connection, which outlives the pass, so the long statement need not be
  // prepared again each time.
  auto statement = connection.prepare_cached(kSelection);
  if (!statement) return db::unable("prepare pending auto replies", statement.error());
  // The order follows the numbered parameters. The started_at value serves two ends: as the
  // earliest receipt time for this run's new mail, and to tell this run's claims from those of
  // others. The last one is a JSON array of message ids, whose claims must not be taken as
  // abandoned.
  statement->bind(1, process_existing ? 1 : 0)
      .bind(2, started_at)
      .bind(3, attempt_limit)
      .bind(4, stale_claim_modifier())
      .bind(5, held_ids);
  std::vector<Candidate> candidates;
  std::vector<std::string> in_reply_to;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read pending auto replies" : "read a pending auto reply", row.error());
    if (!*row) break;
    Candidate c;
    c.id = statement->get_int("id");
    c.smtp_account_id = statement->get_int("smtp_account_id");
    c.sender_name = statement->get_text("sender_name");
    c.sender_email = statement->get_text("sender_email");
    c.subject = statement->get_text("subject");
    c.text_body = statement->get_text("text_body");
    c.html_body = statement->get_text("html_body");
    c.auto_submitted = statement->get_text("auto_submitted");
    c.precedence = statement->get_text("precedence");
    c.contact_language = statement->get_text("contact_language");
    c.message_id = statement->get_text("message_id");
    c.reference_ids = statement->get_text("reference_ids");
    // None for mail without a history row, because the history is left-joined; a retry brings its
    // earlier count along.
    c.history_attempts = statement->get_optional_int("history_attempts");
    c.run_started_at = std::string(started_at);
    candidates.push_back(std::move(c));
    // Kept beside the candidates at the same index, since it is needed just for the lookup below.
    in_reply_to.push_back(statement->get_text("in_reply_to"));
  }
  // Read once per receiving account.
  std::map<std::int64_t, reply::Senders> senders;
  for (auto& c : candidates) {
    auto found = senders.find(c.smtp_account_id);
    // With 25 messages on 2 accounts, the senders are read twice, not 25 times.
    if (found == senders.end()) {
      auto read = reply_senders(connection, c.smtp_account_id);
      if (!read) return std::unexpected(read.error());
      found = senders.emplace(c.smtp_account_id, std::move(*read)).first;
    }
    c.senders = found->second;
  }
  // Rules and agents read what the sender wrote above or below the quote of the campaign message answered.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    // Looked up per message, unlike the senders, because the result depends on who wrote and on
    // what the mail answers.
    auto hashes = unsubscribe::answered_text_hashes(connection, c.smtp_account_id, c.sender_email, in_reply_to[i],
                                                    c.reference_ids);
    if (!hashes) return std::unexpected(hashes.error());
    // Written to this candidate's own copy of the senders, so it does not reach other messages of
    // the account.
    c.senders.original = std::move(*hashes);
  }
  return candidates;
}

// The hook that runs before the pass comes through here on a connection of its own.
// process_pending records the same start again on its kept connection, so a pass started without
// that hook is noted too.
Status note_program_run(const Database& database, std::string_view started_at) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  return keep_program_run(*connection, started_at);
}

// The line is added even if the history cannot be written, so the failure still counts towards the
// notice.
void fail_candidate(const Database& database, const Candidate& candidate, std::string_view mode,
                    const AutoReplyFailure& failure, std::int64_t attempt_limit, std::vector<std::string>& lines) {
  (void)record_failure(database, candidate, mode, failure, attempt_limit);
  lines.push_back(candidate.sender_email + ": " + failure.message);
}

std::pair<std::string, std::string> attention_notice(std::size_t failures) {
  return {"Quillmarsh auto reply needs attention",
          std::to_string(failures) + " message(s) could not be processed. Open Auto Reply History for details."};
}

// An error result means the pass could not go on; failures of single messages come back as lines
// in a successful result. The arguments are taken by value because the coroutine may be suspended
// while its caller's objects change or go away.
runtime::Task<Result<std::vector<std::string>>> process_pending(Database database, std::string started_at,
                                                              PassSeams seams) {
  std::vector<Candidate> candidates;
  PassSettings settings;
  std::vector<std::string> lines;
  std::optional<OffHoursConfig> config;
  {
    // The off-hours settings are loaded first, and an invalid one ends the pass before anything is
    // claimed or sent.
    auto connection = kept_connections().take(database);
    if (!connection) co_return fail(connection.error());
    auto loaded = load_off_hours_config(*connection);
    if (!loaded) co_return fail(loaded.error());
    config = std::move(*loaded);
    // Must come before the claims are settled and the selection runs. Both work from the history
    // rows, and an outcome not yet written there would still look like an unfinished claim.
    write_held_outcomes(database);
    settings = read_pass_settings(*connection);
    (void)keep_program_run(*connection, started_at);
    // A failure here only leaves the rows for the next pass; this one goes on.
    if (auto settled = settle_abandoned_claims(database, *connection, started_at, settings.attempt_limit)) {
      lines = std::move(*settled);
    }
    // Ids still held after the write are passed on, so a message whose outcome this run knows is
    // not picked up as abandoned and answered twice.
    auto selected = select_pending(*connection, started_at, settings.process_existing, settings.attempt_limit,
                                   held_outcome_ids(database));
    // Given back before the result is checked, so a failed selection does not cost the next pass
    // its connection.
    kept_connections().give_back(database, std::move(*connection));
    if (!selected) co_return fail(selected.error());
    candidates = std::move(*selected);
  }
  const std::int64_t attempt_limit = settings.attempt_limit;
  for (const Candidate& candidate : candidates) {
    std::optional<std::string> mode;
    {
      // The mode is read again for each message because earlier replies take time and the account
      // may have been changed meanwhile. The block closes the connection before any reply is
      // awaited.
      auto connection = database.connect();
      if (!connection) co_return fail(connection.error());
      auto read = account_mode(*connection, candidate.smtp_account_id);
      if (!read) co_return fail(read.error());
      mode = std::move(*read);
    }
    // Judged per message against the settings loaded at the start, so a pass that runs past
    // closing time changes to off-hours replies midway. seams.now, when set, replaces the system
    // clock.
    const bool off_hours = seams.now ? off_hours_active(*config, seams.now()) : off_hours_active(*config);
    if (off_hours) {
      auto failure = co_await process_off_hours(database, candidate, *config, attempt_limit, seams);
      if (failure) fail_candidate(database, candidate, "off_hours", *failure, attempt_limit, lines);
      // An off-hours message is finished here, whatever came of it; it does not go on to the agent
      // or the rules.
      continue;
    }
    {
      auto connection = database.connect();
      if (!connection) co_return fail(connection.error());
      // With 4 replies counted the message goes on; with 5 it is recorded as skipped. The count
      // covers replies of all kinds, while the off-hours path has a limit of one of its own.
      if (replies_in_last_24_hours(*connection, candidate, /*off_hours_only=*/false) > 4) {
        (void)record_history(database, candidate, skip_entry(mode.value_or("off"), "24-hour sender safety limit reached"));
        continue;
      }
    }
    // The account was disabled or its setting removed after the selection; the message is left
    // without a record from this pass.
    if (!mode) continue;
    std::optional<AutoReplyFailure> failure;
    if (*mode == "ai") {
      failure = co_await process_ai(database, candidate, attempt_limit, seams);
    } else if (*mode == "rule") {
      failure = co_await process_rule(database, candidate, attempt_limit, seams);
    } else {
      // Covers "off", set since the selection, and any mode not handled above.
      continue;
    }
    // A path that returns none has either dealt with the message or left it alone, so there is
    // nothing to record here.
    if (failure) fail_candidate(database, candidate, *mode, *failure, attempt_limit, lines);
  }
  co_return lines;
}

}  // namespace quillmarsh::auto_reply
