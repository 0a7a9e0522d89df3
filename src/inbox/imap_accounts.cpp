/*
 * Keeps the IMAP login that belongs to a sending account, with its settings in the imap_accounts
 * table and its password in a separate secret store. A form save and an import row take the same
 * path: choose the password, try it in a live session, stage a typed one, write the row and the
 * credential step it calls for in one commit, then settle the store. Deletion shares the second
 * half: row and queued removal first, settling after. That order matters because settling is
 * handed just the database and the account's entry, not the decision itself. Saving, reordering
 * and exporting all read their results back through the same listing query.
 */
#include "inbox/imap_accounts.hpp"

#include <array>
#include <exception>
#include <set>

#include "commands/audience/export_path.hpp"
#include "common/imap_utf7.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "inbox/imap_logins.hpp"
#include "inbox/imap_session_process.hpp"
#include "inbox/sync.hpp"
#include "storage/secret_rows.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::imap_client {

namespace {

// The export writes these names as its header and fills its cells by position, so a column added
// or moved here must be added or moved in the cell list of export_imap_accounts too.
constexpr std::array<std::string_view, 10> kColumns{"account_name", "account_email", "host",    "port",
                                                    "security",     "username",      "password", "mailbox",
                                                    "use_smtp_password", "enabled"};
// An import file without one of these columns is refused before its first row. The password column
// must exist, but its cells may be empty, as they are in an exported file. The other four columns
// may be absent.
constexpr std::array<std::string_view, 6> kRequired{"account_email", "host", "port", "security", "username", "password"};

// The comparison is exact and in lower case. The import lowers its cell before asking, while the
// form's value is checked as it comes, so "TLS" passes in a file and is refused from the form.
bool is_security(std::string_view security) {
  return security == "tls" || security == "ssl" || security == "starttls";
}

// The password the test uses, in the one order of every save: the SMTP password when chosen,
// else the one typed, else the stored IMAP password. `no_password` is the caller's sentence.
Result<std::string> password_for_test(const ImapConnectionSettings& settings, const std::string& typed,
                                      std::string_view no_password) {
  // With this flag set a typed password is ignored altogether, here as well as in stage_password
  // and write_settings; the three must agree, or the password tested would not be the one kept.
  if (settings.use_smtp_password) return secrets::get_smtp_password(settings.smtp_account_id);
  if (!typed.empty()) return typed;
  auto stored = secrets::get_imap_password(settings.smtp_account_id);
  // Whatever the lookup failed with, the user reads the caller's sentence, which asks for a
  // password to be entered.
  if (!stored) return fail(std::string(no_password));
  return stored;
}

// After a good test and before the row: a typed password is staged beside the one in use, so the
// user name and password change together whatever a kill interrupts.
Status stage_password(const Database& database, const ImapConnectionSettings& settings, const std::string& typed) {
  // Nothing to stage is a success: the account either logs in with its SMTP password or keeps the
  // IMAP password already stored, which is the one that was just tested.
  if (settings.use_smtp_password || typed.empty()) return {};
  return secret_rows::stage(database, secrets::imap_entry(settings.smtp_account_id), typed);
}

// After the row: no IMAP entry for an account that logs in with its SMTP password, the typed
// password put in place when there is one, else the stored one stays.
Status update_keyring(const Database& database, const ImapConnectionSettings& settings) {
  // Only the entry is passed on, neither the typed password nor the choice made. What has to
  // happen to it was queued by write_settings in the same commit as the row, so this must run
  // after save_row.
  return secret_rows::settle(database, secrets::imap_entry(settings.smtp_account_id));
}

// Declared ahead because write_settings calls it before its definition.
db::DbResult<void> write_row(db::Connection& connection, const ImapConnectionSettings& settings, bool enabled);

// The row and the credential step that follows it in one commit.
Status write_settings(db::Connection& connection, const ImapConnectionSettings& settings, const std::string& typed,
                      bool enabled, std::string_view step) {
  // An immediate transaction takes SQLite's write lock at the start, so a database busy with
  // another writer is noticed here and not halfway through the two writes.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(step, transaction.error());
  if (auto written = write_row(connection, settings, enabled); !written) return db::unable(step, written.error());
  const auto entry = secrets::imap_entry(settings.smtp_account_id);
  // Three cases: the SMTP password is used, so the IMAP entry is queued for removal; a password
  // was typed, so the staged one is queued to replace the old; neither, so nothing is queued and
  // the stored password stays. The flag is tested first, so a password typed alongside it is not
  // promoted.
  if (settings.use_smtp_password) {
    if (auto done = secret_rows::queue_removal(connection, entry); !done) return done;
  } else if (!typed.empty()) {
    if (auto done = secret_rows::queue_promotion(connection, entry); !done) return done;
  }
  // The in-memory error is forgotten only once the commit has succeeded; after a failed save the
  // account still shows its last error.
  if (auto done = transaction->commit(); !done) return db::unable(step, done.error());
  // New settings clear the account's error, the one kept in memory too.
  forget_unsaved_imap_error(settings.smtp_account_id);
  return {};
}

// The connection lives only for this call, so none is left open when the caller goes on to
// update_keyring.
Status save_row(const Database& database, const ImapConnectionSettings& settings, const std::string& typed,
                bool enabled, std::string_view step) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  return write_settings(*connection, settings, typed, enabled, step);
}

// One statement: a new row goes last in the user's order; an existing one keeps its place, its
// history and its new-mail cursor.
db::DbResult<void> write_row(db::Connection& connection, const ImapConnectionSettings& settings, bool enabled) {
  // The subquery gives 1 in an empty table and 5 when the highest position is 4. On a conflict the
  // update leaves out sort_order and last_synced_at, which is how an existing account keeps them,
  // while last_error is cleared because it described the old settings. The conflict target also
  // means that a sending account has at most one IMAP row.
  auto statement = connection.prepare(
      "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, mailbox, use_smtp_password, "
      "enabled, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "(SELECT COALESCE(MAX(sort_order), 0) + 1 FROM imap_accounts)) "
      "ON CONFLICT (smtp_account_id) DO UPDATE SET host = excluded.host, port = excluded.port, "
      "security = excluded.security, username = excluded.username, mailbox = excluded.mailbox, "
      "use_smtp_password = excluded.use_smtp_password, enabled = excluded.enabled, last_error = NULL, "
      "updated_at = CURRENT_TIMESTAMP");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, settings.smtp_account_id)
      .bind(2, settings.host)
      .bind(3, settings.port)
      .bind(4, settings.security)
      .bind(5, settings.username)
      .bind(6, settings.mailbox)
      .bind(7, settings.use_smtp_password)
      .bind(8, enabled);
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// The inner join leaves out an IMAP row whose sending account is gone, so callers must not take
// this list for every row of imap_accounts; reorder_imap_accounts reads the table itself for its
// check.
Result<std::vector<models::ImapAccount>> list_imap_accounts(const Database& database) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // Both counts look at the local inbox folder alone: with five messages there, two of them
  // unread, and three more in another folder, unread_count is 2 and total_count is 5. The account
  // id breaks ties in sort_order, so the order is stable.
  auto statement = connection->prepare(
      "SELECT i.smtp_account_id AS smtp_account_id, s.name AS account_name, s.from_email AS email, i.host AS host, "
      "i.port AS port, i.security AS security, i.username AS username, i.mailbox AS mailbox, "
      "i.use_smtp_password AS use_smtp_password, i.enabled AS enabled, i.last_synced_at AS last_synced_at, "
      "i.last_error AS last_error, "
      "(SELECT COUNT(*) FROM incoming_emails e WHERE e.smtp_account_id = i.smtp_account_id "
      "AND e.local_folder = 'inbox' AND e.is_read = 0) AS unread_count, "
      "(SELECT COUNT(*) FROM incoming_emails e WHERE e.smtp_account_id = i.smtp_account_id "
      "AND e.local_folder = 'inbox') AS total_count "
      "FROM imap_accounts i JOIN smtp_accounts s ON s.id = i.smtp_account_id ORDER BY i.sort_order, i.smtp_account_id");
  if (!statement) return db::unable("prepare the IMAP account list", statement.error());
  std::vector<models::ImapAccount> accounts;
  // The flag only picks the wording of an error: a failure on the first step means the query could
  // not be read at all, a later one that a single row could not.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read IMAP accounts" : "read an IMAP account", row.error());
    if (!*row) break;
    models::ImapAccount a;
    a.smtp_account_id = statement->get_int("smtp_account_id");
    a.account_name = statement->get_text("account_name");
    a.email = statement->get_text("email");
    a.host = statement->get_text("host");
    a.port = statement->get_int("port");
    a.security = statement->get_text("security");
    a.username = statement->get_text("username");
    a.mailbox = statement->get_text("mailbox");
    a.use_smtp_password = statement->get_int("use_smtp_password") != 0;
    a.enabled = statement->get_int("enabled") != 0;
    // Both texts are optional: an account that has not synchronized yet has no time, and one
    // without a stored failure has no error.
    a.last_synced_at = statement->get_optional_text("last_synced_at");
    a.last_error = statement->get_optional_text("last_error");
    // One that could not be stored (a full disk) is newer than the stored one.
    if (auto unsaved = unsaved_imap_error(a.smtp_account_id)) a.last_error = std::move(unsaved);
    a.unread_count = statement->get_int("unread_count");
    a.total_count = statement->get_int("total_count");
    // What the store answered when last asked; it is not asked here.
    a.password_missing = !a.use_smtp_password &&
                         secrets::process_store()->known_missing(secrets::imap_entry(a.smtp_account_id));
    accounts.push_back(std::move(a));
  }
  return accounts;
}

// Deleting an account that has no IMAP row is not an error: the statement changes nothing, and the
// removal of its password is still queued and settled.
Status delete_imap_account(const Database& database, std::int64_t account_id) {
  {
    // The inner block closes the transaction and the connection before the secret store is
    // touched, so no write lock is held while that store answers.
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    // The row and the step that removes its password in one commit; the password after it.
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("remove IMAP settings", transaction.error());
    auto statement = connection->prepare("DELETE FROM imap_accounts WHERE smtp_account_id = ?1");
    if (!statement) return db::unable("remove IMAP settings", statement.error());
    statement->bind(1, account_id);
    if (auto done = statement->run(); !done) return db::unable("remove IMAP settings", done.error());
    if (auto done = secret_rows::queue_removal(*connection, secrets::imap_entry(account_id)); !done) return done;
    if (auto done = transaction->commit(); !done) return db::unable("remove IMAP settings", done.error());
  }
  // The row is already gone at this point; an error returned from here concerns the password
  // alone.
  return secret_rows::settle(database, secrets::imap_entry(account_id));
}

// Takes the complete new order, not a move of one account, and answers with the list as read back
// from the database.
Result<std::vector<models::ImapAccount>> reorder_imap_accounts(const Database& database,
                                                               std::vector<std::int64_t> account_ids) {
  {
    auto connection = database.connect();
    if (!connection) return fail(connection.error());
    std::set<std::int64_t> stored;
    {
      // This block ends the reading statement before the write transaction begins on the same
      // connection.
      auto statement = connection->prepare("SELECT smtp_account_id FROM imap_accounts");
      if (!statement) return db::unable("prepare the IMAP account order", statement.error());
      for (bool first = true;; first = false) {
        auto row = statement->step();
        if (!row) return db::unable(first ? "read the IMAP account order" : "read an IMAP account order entry", row.error());
        if (!*row) break;
        stored.insert(statement->get_int_at(0));
      }
    }
    // The set drops duplicates, so a shorter set than the list betrays one: 3, 3, 5 gives two ids
    // for three entries. Comparing with the stored ids then catches an account missing from the
    // list or unknown to the table, as when one was added or deleted while the user was dragging.
    const std::set<std::int64_t> given(account_ids.begin(), account_ids.end());
    if (given.size() != account_ids.size() || given != stored) {
      return fail("The account order is outdated. Refresh Accounts and try again.");
    }
    // One transaction for all positions: a failure partway must not leave two accounts sharing a
    // place.
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("start the IMAP account reorder", transaction.error());
    auto update = connection->prepare(
        "UPDATE imap_accounts SET sort_order = ?1, updated_at = CURRENT_TIMESTAMP WHERE smtp_account_id = ?2");
    if (!update) return db::unable("reorder an IMAP account", update.error());
    for (std::size_t i = 0; i < account_ids.size(); ++i) {
      // A SQLite statement that has run must be reset before new values can be bound to it.
      update->reset();
      // Positions count from 1: the list 7, 3, 9 stores 1 for account 7, 2 for 3 and 3 for 9. A
      // new account would then get 4 from write_row.
      update->bind(1, static_cast<std::int64_t>(i + 1)).bind(2, account_ids[i]);
      if (auto done = update->run(); !done) return db::unable("reorder an IMAP account", done.error());
    }
    if (auto committed = transaction->commit(); !committed) {
      return db::unable("save the IMAP account order", committed.error());
    }
  }
  return list_imap_accounts(database);
}

Status test_imap_connection(const ImapConnectionSettings& settings, const std::string& password,
                            const ConnectSeams& seams) {
  // A pass reading this login ends within its budget; the test waits for it rather than take a
  // session the server may refuse, and goes ahead past that.
  const auto lease = ImapLoginLease::take(login_of(settings), std::chrono::steady_clock::now() + seams.pass_budget());
  // The lease is a local of this function, so the login stays reserved until the session has been
  // closed or has failed.
  auto session = connect_in_child(settings, password, seams);
  if (!session && session.error() == kNoMoreConnections) {
    return fail("The server allows no more connections for this login; close another mail program that reads it, "
                "or try again later.");
  }
  if (!session) return fail(session.error());
  // An error from select is only a cause, without a sentence around it, so the mailbox name is
  // added here; connection errors are passed on as they are.
  if (auto selected = session->select(settings.mailbox); !selected) {
    return fail("Unable to open mailbox " + settings.mailbox + ": " + selected.error());
  }
  // A failed logout fails the whole test, even though login and mailbox were good, and nothing is
  // saved.
  if (auto closed = session->logout(); !closed) return fail("Unable to close the IMAP test: " + closed.error());
  return {};
}

// The inputs are taken by value so that they live in the coroutine's frame across its suspensions;
// the runtime is only referred to and must outlive the task.
runtime::Task<Result<models::ImapAccount>> save_imap_account_for_database(runtime::Runtime& runtime, Database database,
                                                                        models::SaveImapAccountInput input,
                                                                        ConnectSeams seams) {
  // 1. The form, before anything is opened.
  if (text::is_blank(input.host) || text::is_blank(input.username) || text::is_blank(input.mailbox) ||
      input.port < 1 || input.port > 65535 || !is_security(input.security)) {
    co_return fail("Enter a complete and valid IMAP configuration.");
  }
  // 2. The sending account.
  {
    // The connection is confined to this block and so is closed before the live test, which may
    // wait long on the network.
    auto connection = database.connect();
    if (!connection) co_return fail(connection.error());
    auto statement = connection->prepare("SELECT 1 FROM smtp_accounts WHERE id = ?1");
    if (!statement) co_return db::unable("verify the sending account", statement.error());
    statement->bind(1, input.smtp_account_id);
    auto row = statement->step();
    if (!row) co_return db::unable("verify the sending account", row.error());
    if (!*row) co_return fail("The selected sending account no longer exists.");
  }
  // 3. The connection settings.
  ImapConnectionSettings settings;
  settings.smtp_account_id = input.smtp_account_id;
  // Host, user name and mailbox lose their outer blanks; the password is passed on untouched,
  // since a blank may belong to it.
  settings.host = text::trim(input.host);
  settings.port = input.port;
  settings.security = input.security;
  settings.username = text::trim(input.username);
  // A name typed in its encoded form is kept as the Unicode name it stands for.
  settings.mailbox = imap_utf7::to_unicode(text::trim(input.mailbox));
  settings.use_smtp_password = input.use_smtp_password;
  // 4-6. Password, live test and keyring, off the runtime's own threads; no connection held meanwhile.
  const ImapConnectionSettings* tested = &settings;
  // Plain pointers into this coroutine's frame are enough: the frame stays alive while it awaits
  // the blocking work, and neither the settings nor the input change in the meantime.
  const std::string* typed = &input.password;
  const ConnectSeams* connect_seams = &seams;
  // Exceptions are turned into an ordinary failure, so a test that stops halfway ends the save
  // before the row is written.
  auto test = [&database, tested, typed, connect_seams]() -> Status {
    try {
      auto password = password_for_test(*tested, *typed, "Enter the IMAP password before saving this account.");
      if (!password) return fail(password.error());
      if (auto ok = test_imap_connection(*tested, *password, *connect_seams); !ok) return ok;
      // Staging comes last, so a password the server refused never reaches the secret store.
      return stage_password(database, *tested, *typed);
    } catch (const std::exception& error) {
      return fail("The IMAP test stopped unexpectedly: " + std::string(error.what()));
    } catch (...) {
      return fail("The IMAP test stopped unexpectedly: unknown failure");
    }
  };
  auto tested_ok = co_await runtime.blocking(std::move(test));
  if (!tested_ok) co_return fail(tested_ok.error());
  // 7. The row, then the keyring as the row says.
  const Status written = save_row(database, settings, input.password, input.enabled, "save IMAP settings");
  // Settling runs even when the row could not be saved, because a password may already be staged
  // and must not be left undecided. The errors are looked at only afterwards, the row's first, as
  // it is the cause the user can act on.
  auto settle = [&database, tested] { return update_keyring(database, *tested); };
  const Status settled = co_await runtime.blocking(std::move(settle));
  if (!written) co_return fail(written.error());
  if (!settled) co_return fail(settled.error());
  // 8. The saved entry as the list shows it.
  auto accounts = list_imap_accounts(database);
  if (!accounts) co_return fail(accounts.error());
  // The loop variable refers into the list, so the entry is moved out and not copied.
  for (auto& account : *accounts) {
    if (account.smtp_account_id == settings.smtp_account_id) co_return std::move(account);
  }
  // Reached when the account left the list between the commit and this reading, for example by
  // being deleted.
  co_return fail("The IMAP account could not be reloaded.");
}

runtime::Task<Result<models::ImapAccount>> save_imap_account(AppState& state_ref, models::SaveImapAccountInput input) {
  // The copy keeps the runtime and database handles in this coroutine's frame for as long as it is
  // suspended.
  AppState state = state_ref;
  ConnectSeams seams;  // named: GCC 12 destroys temporaries inside a co_await expression twice
  auto task = save_imap_account_for_database(state.app_handle.runtime(), state.database, std::move(input),
                                             std::move(seams));
  co_return co_await std::move(task);
}

// An empty cell therefore counts as true: " No " becomes "no" and is false, while "" and "off" are
// both true.
bool parse_import_bool(std::string_view value) {
  const std::string flag = text::to_lower(text::trim(value));
  return !(flag == "0" || flag == "no" || flag == "false" || flag == "disabled");
}

// The checks run in a fixed order, port, security, then the required texts, and the first failure
// is the only one reported for the row.
Result<ImapImportRow> parse_imap_import_row(const csv::Record& record, const csv::Columns& columns) {
  ImapImportRow row;
  auto port = csv::integer(csv::field(record, columns, "port"));
  if (!port || *port < 1 || *port > 65535) return fail("Enter a valid IMAP port.");
  row.port = *port;
  // Lowered before the check, so "STARTTLS" is accepted and is stored in the form the connection
  // code compares with.
  row.security = text::to_lower(csv::field(record, columns, "security"));
  if (!is_security(row.security)) return fail("Choose TLS, SSL, or STARTTLS for IMAP security.");
  row.account_email = text::to_lower(csv::field(record, columns, "account_email"));
  row.host = csv::field(record, columns, "host");
  row.username = csv::field(record, columns, "username");
  if (row.account_email.empty() || row.host.empty() || row.username.empty()) {
    return fail("Account email, host, and username are required.");
  }
  row.account_name = csv::field(record, columns, "account_name");
  // The password is taken exactly as read: a blank at either end may be part of it.
  if (const std::string* password = csv::raw_field(record, columns, "password")) row.password = *password;
  row.mailbox = imap_utf7::to_unicode(csv::field(record, columns, "mailbox"));
  // The one text with a default: a row that names no mailbox reads the standard inbox.
  if (row.mailbox.empty()) row.mailbox = "INBOX";
  // Left blank, this switches the SMTP password on, and a password given in the same row is then
  // ignored. A file that brings its own IMAP passwords has to say false here.
  row.use_smtp_password = parse_import_bool(csv::field(record, columns, "use_smtp_password"));
  row.enabled = parse_import_bool(csv::field(record, columns, "enabled"));
  return row;
}

// Two kinds of failure: a bad row is counted, explained in the messages and skipped, while a
// database or secret store failure ends the import with an error. Rows are committed one at a
// time, so those saved before such an end stay saved.
Result<models::ImportResult> import_imap_accounts_for_database(const Database& database,
                                                               const models::ImportSmtpInput& input,
                                                               const ConnectSeams& seams) {
  // The extension alone decides the separator, in any case: "accounts.TXT" is read with bars,
  // everything else with commas.
  const char separator = text::ascii_lower(input.filename).ends_with(".txt") ? '|' : ',';
  csv::Reader reader(input.content, separator);
  csv::Record header;
  auto first = reader.next(header);
  if (!first) return unable("read IMAP import headers", first.error());
  const csv::Columns columns = csv::columns_of(header);
  for (auto required : kRequired) {
    if (!columns.contains(std::string(required))) {
      return fail("The IMAP import is missing the " + std::string(required) + " column.");
    }
  }

  models::ImportResult result;
  result.messages.push_back(
      "IMAP passwords are never included in exported files. Imported accounts are connection-tested before they are "
      "saved.");
  csv::Record record;
  for (std::size_t count = 0;; ++count) {
    // The header is row 1, so the first data record, with count 0, is reported as row 2. Records
    // are counted, not text lines, so a quoted line break does not shift the number.
    const std::string prefix = "Row " + std::to_string(count + 2) + ": ";
    auto more = reader.next(record);
    if (!more) {
      // An unclosed quote runs to the end of the text: nothing readable follows it.
      ++result.invalid;
      result.messages.push_back(prefix + more.error());
      break;
    }
    if (!*more) break;
    auto refuse = [&result](std::string message) {
      ++result.invalid;
      result.messages.push_back(std::move(message));
    };
    auto row = parse_imap_import_row(record, columns);
    if (!row) {
      refuse(prefix + row.error());
      continue;
    }
    // The sending account: by address first, then by name.
    std::optional<std::int64_t> account_id;
    {
      auto connection = database.connect();
      if (!connection) return fail(connection.error());
      // The comparison in ORDER BY yields 1 for an address match and 0 for a match by name;
      // descending order with LIMIT 1 therefore prefers the address when two different accounts
      // match. The test for an empty ?2 keeps a row without a name from matching an account
      // without one.
      auto statement = connection->prepare(
          "SELECT id FROM smtp_accounts WHERE lower(from_email) = lower(?1) OR (?2 <> '' AND lower(name) = lower(?2)) "
          "ORDER BY lower(from_email) = lower(?1) DESC LIMIT 1");
      if (!statement) return db::unable("match an IMAP import account", statement.error());
      statement->bind(1, row->account_email).bind(2, row->account_name);
      auto found = statement->step();
      if (!found) return db::unable("match an IMAP import account", found.error());
      if (*found) account_id = statement->get_int_at(0);
    }
    if (!account_id) {
      refuse(prefix + "No sending account matches " + row->account_email + ". Import or create that SMTP account first.");
      continue;
    }
    ImapConnectionSettings settings;
    settings.smtp_account_id = *account_id;
    settings.host = row->host;
    settings.port = row->port;
    settings.security = row->security;
    settings.username = row->username;
    settings.mailbox = row->mailbox;
    settings.use_smtp_password = row->use_smtp_password;
    // The row prefix is put in here because the sentence for a missing password is returned word
    // for word.
    auto password = password_for_test(settings, row->password,
                                      prefix + "Enter the IMAP password in the import file, or enable use_smtp_password.");
    if (!password) {
      // The SMTP password's own text stands alone; the missing IMAP password already carries the row.
      refuse(password.error());
      continue;
    }
    // The test runs with no database connection open, and its failure costs only this row.
    if (auto tested = test_imap_connection(settings, *password, seams); !tested) {
      refuse(prefix + tested.error());
      continue;
    }
    bool existed = false;
    {
      // Asked before the save, because write_row inserts or updates in one statement and the row
      // would exist in either case afterwards. A second row for the same account in one file thus
      // counts as updated.
      auto connection = database.connect();
      if (!connection) return fail(connection.error());
      auto statement = connection->prepare("SELECT 1 FROM imap_accounts WHERE smtp_account_id = ?1");
      if (!statement) return db::unable("inspect existing IMAP settings", statement.error());
      statement->bind(1, *account_id);
      auto found = statement->step();
      if (!found) return db::unable("inspect existing IMAP settings", found.error());
      existed = *found;
    }
    // The same sequence as the form's save: stage, write the row, then settle whatever became of
    // the row, and only then look at the errors.
    if (auto staged = stage_password(database, settings, row->password); !staged) return std::unexpected(staged.error());
    const Status written = save_row(database, settings, row->password, row->enabled, "save an imported IMAP account");
    auto settled = update_keyring(database, settings);
    if (!written) return std::unexpected(written.error());
    if (!settled) return std::unexpected(settled.error());
    ++(existed ? result.updated : result.imported);
  }
  return result;
}

runtime::Task<Result<models::ImportResult>> import_imap_accounts(AppState& state_ref, models::ImportSmtpInput input) {
  AppState state = state_ref;
  Database database = state.database;
  // A pointer avoids copying the file's whole text; the input belongs to this coroutine's frame,
  // which outlives the awaited work.
  const models::ImportSmtpInput* file = &input;
  auto work = [database, file]() -> Result<models::ImportResult> {
    try {
      return import_imap_accounts_for_database(database, *file);
    } catch (const std::exception& error) {
      return fail("The IMAP import stopped unexpectedly: " + std::string(error.what()));
    } catch (...) {
      return fail("The IMAP import stopped unexpectedly: unknown failure");
    }
  };
  co_return co_await state.app_handle.runtime().blocking(std::move(work));
}

// Rows come out in the user's order. On import new accounts are appended one by one, so a file
// brought into an empty table restores that order without a column for it.
Result<std::string> export_imap_accounts(const Database& database, const std::optional<std::string>& output_path) {
  auto accounts = list_imap_accounts(database);
  if (!accounts) return std::unexpected(accounts.error());
  const std::string name = "imap-accounts-" + time::file_stamp_now() + ".csv";
  auto path = commands::export_path(database, output_path, name, "csv");
  if (!path) return std::unexpected(path.error());
  auto file = commands::ExportFile::create(*path);
  if (!file) return unable("create the IMAP export", file.error());
  if (auto done = file->write(csv::line(std::vector<std::string>(kColumns.begin(), kColumns.end()), ',')); !done) {
    return unable("write IMAP export headers", done.error());
  }
  for (const auto& a : *accounts) {
    // One cell per name in kColumns, in the same order. The flags are written as words
    // parse_import_bool reads back. With the password cell empty, a re-import falls back on the
    // SMTP password or the stored IMAP password.
    const std::vector<std::string> cells{a.account_name,
                                         a.email,
                                         a.host,
                                         std::to_string(a.port),
                                         a.security,
                                         a.username,
                                         std::string(),  // passwords are never exported
                                         a.mailbox,
                                         a.use_smtp_password ? "true" : "false",
                                         a.enabled ? "true" : "false"};
    if (auto done = file->write(csv::line(cells, ',')); !done) return unable("write the IMAP export", done.error());
  }
  // The path is answered only after the file was finished without error, so a caller that gets one
  // can rely on every row having been written.
  if (auto done = file->finish(); !done) return unable("finish the IMAP export", done.error());
  return path->string();
}

}  // namespace quillmarsh::imap_client
