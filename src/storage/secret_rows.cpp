/*
 * Keeps a queue of credential-store operations in the `secret_steps` table and carries them out,
 * because the store cannot take part in a database transaction. Callers queue a step through their
 * own connection, commit, and then call `settle` or `store_new`, which do the store operation
 * first and delete the step second. A kill in between leaves a step that can simply be done again.
 * `settle_all` works off what is left at a start, and `look_up_account_secrets` only fills the
 * caches behind `known_missing`.
 */
#include "storage/secret_rows.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmarsh::secret_rows {

namespace {

constexpr std::string_view kStep = "record the credential change";

// The crash tests' kill point: the process ends at once, as a kill would, on reaching the step that
// QUILLMARSH_KILL_AT_SECRET_STEP names ("staged", "committed", "stored", "promoted", "removed").
void reached(std::string_view step) {
  static const std::string chosen = [] {
    const char* value = std::getenv("QUILLMARSH_KILL_AT_SECRET_STEP");
    return std::string(value ? value : "");
  }();
  if (chosen == step) std::raise(SIGKILL);
}

struct Step {
  secrets::Entry entry;
  std::string action;
  // Set for `new_account` steps, where it is the `smtp_accounts` id to delete; the other actions
  // keep 0.
  std::int64_t row_id = 0;
};

// Opens no transaction of its own: inside the caller's it commits or rolls back with the row
// change, while `stage` calls it outside one so that the step is committed before the store is
// written.
Status put_step(db::Connection& connection, const secrets::Entry& entry, std::string_view action,
                std::int64_t row_id = 0) {
  auto statement = connection.prepare_cached(
      "INSERT OR REPLACE INTO secret_steps (service, account, label, action, row_id) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!statement) return db::unable(kStep, statement.error());
  statement->bind(1, entry.service).bind(2, entry.account).bind(3, entry.label).bind(4, action).bind(5, row_id);
  if (auto done = statement->run(); !done) return db::unable(kStep, done.error());
  return {};
}

Status drop_step(db::Connection& connection, const secrets::Entry& entry, std::string_view action) {
  auto statement =
      connection.prepare_cached("DELETE FROM secret_steps WHERE service = ?1 AND account = ?2 AND action = ?3");
  if (!statement) return db::unable(kStep, statement.error());
  statement->bind(1, entry.service).bind(2, entry.account).bind(3, action);
  if (auto done = statement->run(); !done) return db::unable(kStep, done.error());
  return {};
}

// The queued steps of `service`, of the names in `accounts` (all when empty); promotions first,
// so a staged value is put in place before its removal step clears it.
Result<std::vector<Step>> queued(db::Connection& connection, std::string_view service,
                                 const std::vector<std::string>& accounts) {
  // After a password change for account 7 the queue holds `promote` for `smtp-account-7` and
  // `remove` for `smtp-account-7.staged`; the CASE ranks them 0 and 2, so the copy comes before
  // the deletion.
  auto statement = connection.prepare(
      "SELECT service, account, label, action, row_id FROM secret_steps WHERE ?1 = '' OR service = ?1 "
      "ORDER BY CASE action WHEN 'promote' THEN 0 WHEN 'new_account' THEN 1 ELSE 2 END, service, account");
  if (!statement) return db::unable("read the credential changes", statement.error());
  statement->bind(1, service);
  std::vector<Step> steps;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read the credential changes", row.error());
    if (!*row) break;
    Step step{{statement->get_text_at(0), statement->get_text_at(1), statement->get_text_at(2)},
              statement->get_text_at(3), statement->get_int_at(4)};
    if (!accounts.empty() && std::find(accounts.begin(), accounts.end(), step.entry.account) == accounts.end()) continue;
    steps.push_back(std::move(step));
  }
  return steps;
}

// A new account row whose entry was never known to be stored goes, and its entries with it.
Status discard_new_account(db::Connection& connection, const Step& step) {
  // The row's deletion and both removal steps commit together: a row gone without its steps would
  // leave passwords that nothing removes. The store is not touched here; `settle_steps` carries
  // the removals out.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("remove an unfinished SMTP account", transaction.error());
  auto remove = connection.prepare("DELETE FROM smtp_accounts WHERE id = ?1");
  if (!remove) return db::unable("remove an unfinished SMTP account", remove.error());
  remove->bind(1, step.row_id);
  if (auto done = remove->run(); !done) return db::unable("remove an unfinished SMTP account", done.error());
  if (auto done = put_step(connection, step.entry, "remove"); !done) return done;
  if (auto done = put_step(connection, secrets::imap_entry(step.row_id), "remove"); !done) return done;
  if (auto done = transaction->commit(); !done) return db::unable("remove an unfinished SMTP account", done.error());
  return {};
}

// The step is dropped last, once the store has done its part. A kill before the drop repeats it at
// the next start: a promotion writes the same value again or finds the staged entry gone, and
// removing a missing entry succeeds.
Status carry_out(db::Connection& connection, secrets::CredentialStore& store, const Step& step) {
  if (step.action == "promote") {
    // A failed read is told apart through the cache: `get_entry` remembers an absence only when
    // the store reported no such entry, so `known_missing` then lets the step be dropped, while
    // any other failure returns its error and leaves the step queued.
    auto value = store.get_entry(staged(step.entry));
    if (value) {
      if (auto done = store.set_entry(step.entry, *value); !done) return done;
      reached("promoted");
    } else if (!store.known_missing(staged(step.entry))) {
      return fail(value.error());
    }
    // A staged entry already gone was put in place before a kill: nothing is left to do.
  } else if (step.action == "remove") {
    if (auto done = store.delete_entry(step.entry); !done) return done;
    reached("removed");
  } else {
    return {};  // a new account's entry: its own flow writes it, a start discards the row
  }
  return drop_step(connection, step.entry, step.action);
}

Status settle_steps(const Database& database, std::string_view service, const std::vector<std::string>& accounts) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto steps = queued(*connection, service, accounts);
  if (!steps) return std::unexpected(steps.error());
  auto store = secrets::process_store();
  Status first;
  for (const auto& step : *steps) {
    if (auto done = carry_out(*connection, *store, step); !done && first) first = done;
  }
  return first;
}

}  // namespace

secrets::Entry staged(const secrets::Entry& entry) {
  return {entry.service, entry.account + ".staged", entry.label + " (being saved)"};
}

Status stage(const Database& database, const secrets::Entry& entry, std::string_view secret) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  const secrets::Entry waiting = staged(entry);
  // The removal is queued before the value is written. In the other order a kill between the two
  // would leave a staged password that no step names.
  if (auto done = put_step(*connection, waiting, "remove"); !done) return done;
  if (auto done = secrets::process_store()->set_entry(waiting, secret); !done) return done;
  reached("staged");
  return {};
}

Status queue_promotion(db::Connection& connection, const secrets::Entry& entry) {
  return put_step(connection, entry, "promote");
}

Status queue_removal(db::Connection& connection, const secrets::Entry& entry) {
  return put_step(connection, entry, "remove");
}

Status queue_new_account(db::Connection& connection, const secrets::Entry& entry, std::int64_t row_id) {
  return put_step(connection, entry, "new_account", row_id);
}

Status forget(db::Connection& connection, const secrets::Entry& entry) {
  return drop_step(connection, entry, "remove");
}

Status settle(const Database& database, const secrets::Entry& entry) {
  reached("committed");
  return settle_steps(database, entry.service, {entry.account, staged(entry).account});
}

// The entry is written before its `new_account` step is dropped. After a failed write, or a kill
// before the drop, the step is still there, and the next start discards the row and queues the
// removal of whatever was stored.
Status store_new(const Database& database, const secrets::Entry& entry, std::string_view secret) {
  reached("committed");
  if (auto done = secrets::process_store()->set_entry(entry, secret); !done) return done;
  reached("stored");
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  return drop_step(*connection, entry, "new_account");
}

// Has to finish before `store_new` can run: a `new_account` step still in progress looks the same
// here as one left by a kill, and its row would be deleted.
void settle_all(const Database& database) {
  auto connection = database.connect();
  if (!connection) return;
  auto steps = queued(*connection, "", {});
  if (!steps || steps->empty()) return;
  // Discarding comes first because it queues removals; `settle_steps` reads the queue afresh, so
  // they are taken up in this same start.
  for (const auto& step : *steps) {
    if (step.action == "new_account") (void)discard_new_account(*connection, step);
  }
  (void)settle_steps(database, "", {});
}

void look_up_account_secrets(const Database& database) {
  std::vector<secrets::Entry> entries;
  {
    auto connection = database.connect();
    if (!connection) return;
    // The second column is 1 only for an account whose IMAP row has its own password. Account 3
    // with its own IMAP password and account 4 sharing the SMTP one give three entries: SMTP 3,
    // IMAP 3 and SMTP 4.
    auto rows = connection->prepare(
        "SELECT s.id, i.smtp_account_id IS NOT NULL AND i.use_smtp_password = 0 FROM smtp_accounts s "
        "LEFT JOIN imap_accounts i ON i.smtp_account_id = s.id ORDER BY s.id");
    if (!rows) return;
    for (;;) {
      auto row = rows->step();
      if (!row || !*row) break;
      entries.push_back(secrets::entry(rows->get_int_at(0)));
      if (rows->get_int_at(1) != 0) entries.push_back(secrets::imap_entry(rows->get_int_at(0)));
    }
  }
  auto store = secrets::process_store();
  for (const auto& entry : entries) store->look_up(entry);
}

}  // namespace quillmarsh::secret_rows
