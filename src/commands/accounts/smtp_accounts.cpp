/*
 * Lists, reads, edits and deletes the sending accounts, keeping the database rows and the
 * passwords in the credential store in step. Reads go through one shared query and add a
 * password_missing flag that comes from what the store already knows, not from the row. Input for
 * edits is checked before a connection is opened. A deletion commits the row's removal together
 * with queued removals of its two store entries and settles those entries only after that commit,
 * so a deletion refused by the database leaves the passwords in place.
 */
#include "commands/accounts/smtp_accounts.hpp"

#include "common/address.hpp"
#include "common/text.hpp"
#include "storage/account_rows.hpp"
#include "storage/secret_rows.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::commands {

namespace {

// The tail follows the table alias directly, so it must begin with a space; it can name columns
// through "a", as " WHERE a.id = ?1" does.
std::string account_query(std::string_view tail) {
  return "SELECT " + smtp_account_select_list() + " FROM smtp_accounts AS a" + std::string(tail);
}

// The row reader names the one account it reads; in a list the row is one of many.
std::string as_list_row_error(std::string message) {
  constexpr std::string_view kOne = "Unable to read the SMTP account: ";
  if (message.starts_with(kOne)) return "Unable to read an SMTP account: " + message.substr(kOne.size());
  return message;
}

// What the store answered when last asked (at the start, or by a send); it is not asked here.
bool password_missing(std::int64_t account_id) {
  return secrets::process_store()->known_missing(secrets::entry(account_id));
}

// In the transaction that deletes the account's row: its two entries go with it, also when a kill
// comes before they are removed (the next start removes them).
Status queue_password_removals(db::Connection& connection, std::int64_t account_id) {
  if (auto done = secret_rows::queue_removal(connection, secrets::imap_entry(account_id)); !done) return done;
  return secret_rows::queue_removal(connection, secrets::entry(account_id));
}

// After that commit.
Status remove_passwords(const Database& database, std::int64_t account_id) {
  if (auto removed = secret_rows::settle(database, secrets::imap_entry(account_id)); !removed) return removed;
  return secret_rows::settle(database, secrets::entry(account_id));
}

// Deletes the accounts' rows and queues their entries' removal in one commit.
Status delete_rows(db::Connection& connection, const std::string& sql, const std::vector<std::int64_t>& ids,
                   std::string_view refused) {
  // The transaction covers the delete and the queued removals, so neither is stored without the
  // other: an early return skips the commit.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(refused, transaction.error());
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable(refused, statement.error());
  // Parameters count from 1 and ids from 0, so ids[0] goes to ?1; the SQL must hold a placeholder
  // for each id.
  for (std::size_t i = 0; i < ids.size(); ++i) statement->bind(static_cast<int>(i + 1), ids[i]);
  if (auto done = statement->run(); !done) return db::unable(refused, done.error());
  // Reached only when the delete was accepted; an id that had no row still gets its removals
  // queued.
  for (const std::int64_t id : ids) {
    if (auto done = queue_password_removals(connection, id); !done) return done;
  }
  if (auto done = transaction->commit(); !done) return db::unable(refused, done.error());
  return {};
}

}  // namespace

// The security word must match exactly in lower case, so "SSL" is refused, and ports run from 1 to
// 65535. Host and username only have to be non-blank; they are not trimmed for the caller.
bool valid_smtp_settings(std::string_view host, std::string_view username, std::int64_t port,
                         std::string_view security) {
  return !text::is_blank(host) && !text::is_blank(username) && port >= 1 && port <= 65535 &&
         (security == "starttls" || security == "none" || security == "ssl" || security == "tls");
}

Result<std::vector<models::SmtpAccount>> list_smtp_accounts(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(account_query(" ORDER BY a.created_at DESC"));
  if (!statement) return db::unable("prepare the SMTP account list", statement.error());
  std::vector<models::SmtpAccount> accounts;
  // One failing read or row ends the whole list with an error; accounts gathered before it are not
  // returned.
  while (true) {
    auto row = statement->step();
    if (!row) {
      return db::unable(accounts.empty() ? "read SMTP accounts" : "read an SMTP account", row.error());
    }
    if (!*row) return accounts;
    auto account = smtp_account_from_row(*statement);
    if (!account) return fail(as_list_row_error(std::move(account.error())));
    account->password_missing = password_missing(account->id);
    accounts.push_back(std::move(*account));
  }
}

Result<models::SmtpAccount> get_smtp(const Database& database, std::int64_t account_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(account_query(" WHERE a.id = ?1"));
  if (!statement) return db::unable("read the SMTP account", statement.error());
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable("read the SMTP account", row.error());
  if (!*row) return unable("read the SMTP account", "Query returned no rows");
  auto account = smtp_account_from_row(*statement);
  if (account) account->password_missing = password_missing(account->id);
  return account;
}

// An empty result is a success, so Reply-To can be left out or cleared; only non-empty text has to
// pass the address check. Lower-casing comes before the check, so the form that is tested is the
// form that is returned.
Result<std::string> normalize_reply_to_email(std::string_view value) {
  std::string normalized = text::to_lower(text::trim(value));
  if (normalized.empty()) return normalized;
  if (!address::is_valid(normalized)) return fail("Enter a valid Reply-To email address.");
  return normalized;
}

Result<models::SmtpAccount> update_smtp_account_metadata(const Database& database,
                                                         const models::UpdateSmtpAccountMetadataInput& input) {
  const std::string name = text::trim(input.name);
  if (name.empty()) return fail("Enter an SMTP account name.");
  const std::string from = text::trim(input.from_email);
  if (!address::is_valid(from)) return fail("Enter a valid From email address.");
  auto reply_to = normalize_reply_to_email(input.reply_to_email);
  if (!reply_to) return std::unexpected(reply_to.error());
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto statement = connection->prepare(
        "UPDATE smtp_accounts SET name = ?2, from_email = ?3, reply_to_email = ?4, from_name = ?5, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!statement) return db::unable("update the SMTP account", statement.error());
    statement->bind(1, input.account_id)
        .bind(2, name)
        .bind(3, text::to_lower(from))
        .bind(4, *reply_to)
        .bind(5, text::trim(input.from_name));
    auto changed = statement->run();
    if (!changed) return db::unable("update the SMTP account", changed.error());
    // The update succeeds even when it matches nothing, so the row count is what tells a deleted
    // account from a saved change.
    if (*changed == 0) return fail("The SMTP account no longer exists.");
  }
  return get_smtp(database, input.account_id);
}

Result<std::vector<models::SmtpAccount>> bulk_update_smtp_accounts(const Database& database,
                                                                   const models::BulkUpdateSmtpAccountsInput& input) {
  if (input.account_ids.empty()) return fail("Select at least one SMTP account.");
  // An update with neither setting would only change updated_at, so it is refused.
  if (!input.default_limit && !input.is_active) return fail("Choose at least one setting to update.");
  if (input.default_limit && *input.default_limit < 1) return fail("The daily sending limit must be at least 1.");
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
    if (!transaction) return db::unable("start the SMTP bulk update", transaction.error());
    // COALESCE keeps a column's value when its parameter is null. With default_limit 50 and
    // is_active left out, the limit becomes 50 and is_active stays as it was.
    auto statement = connection->prepare(
        "UPDATE smtp_accounts SET default_limit = COALESCE(?2, default_limit), "
        "is_active = COALESCE(?3, is_active), updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
    if (!statement) return db::unable("start the SMTP bulk update", statement.error());
    for (const std::int64_t id : input.account_ids) {
      // A statement that has run must be reset before it takes new values; on the first pass there
      // is nothing to reset yet.
      statement->reset();
      statement->bind(1, id).bind(2, input.default_limit).bind(3, input.is_active);
      auto changed = statement->run();
      if (!changed) return db::unable("update SMTP account " + std::to_string(id), changed.error());
      // A missing account stops the loop before the commit, so accounts updated earlier in the
      // list are not saved either.
      if (*changed == 0) return fail("SMTP account " + std::to_string(id) + " no longer exists.");
    }
    if (auto committed = transaction->commit(); !committed) {
      return db::unable("save the SMTP bulk update", committed.error());
    }
  }
  return list_smtp_accounts(database);
}

// The inner block ends the connection before the passwords are handled, and a refused delete
// returns from inside it, so an account that could not be deleted keeps its passwords.
Status delete_smtp_account(const Database& database, std::int64_t account_id) {
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    constexpr std::string_view kRefused = "delete this SMTP account. It may be used by a campaign";
    if (auto done = delete_rows(*connection, "DELETE FROM smtp_accounts WHERE id = ?1", {account_id}, kRefused); !done) {
      return done;
    }
  }
  return remove_passwords(database, account_id);
}

Status delete_smtp_accounts(const Database& database, const std::vector<std::int64_t>& account_ids) {
  if (account_ids.empty()) return fail("Select at least one SMTP account.");
  {
    auto connection = database.connect();
    if (!connection) return std::unexpected(connection.error());
    constexpr std::string_view kRefused = "delete the selected SMTP accounts. An account may be used by a campaign";
    std::string placeholders;
    // Three ids give "?1,?2,?3", in the order in which delete_rows binds them.
    for (std::size_t i = 1; i <= account_ids.size(); ++i) {
      if (i > 1) placeholders += ",";
      placeholders += "?" + std::to_string(i);
    }
    // One statement deletes the whole selection, so a single refused account leaves the others in
    // place too.
    if (auto done = delete_rows(*connection, "DELETE FROM smtp_accounts WHERE id IN (" + placeholders + ")",
                                account_ids, kRefused);
        !done) {
      return done;
    }
  }
  for (const std::int64_t id : account_ids) {
    if (auto removed = remove_passwords(database, id); !removed) return removed;
  }
  return {};
}

// Gives no result: a failure to connect or to delete ends it quietly. The passwords are touched
// only once the row's deletion has been committed.
void remove_account_row(const Database& database, std::int64_t account_id) {
  {
    auto connection = database.connect();
    if (!connection) return;
    if (!delete_rows(*connection, "DELETE FROM smtp_accounts WHERE id = ?1", {account_id}, "remove the SMTP account")) {
      return;
    }
  }
  (void)remove_passwords(database, account_id);
}

}  // namespace quillmarsh::commands
