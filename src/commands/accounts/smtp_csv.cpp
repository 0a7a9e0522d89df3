/*
 * Moves sending accounts between CSV text and the smtp_accounts table. Import checks the header,
 * then takes each record through parsing, a committed insert and the storing of its password
 * before it reads the next one. A record that does not parse or insert is counted as invalid and
 * the loop goes on, while a failed transaction or password store ends the import with an error and
 * leaves the accounts of earlier rows in place. Export reads the account list first and then
 * writes it out in one fixed column order.
 */
#include "commands/accounts/smtp_csv.hpp"

#include <array>

#include "commands/accounts/smtp_accounts.hpp"
#include "commands/audience/export_path.hpp"
#include "common/address.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "storage/secret_rows.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::commands {

namespace {

// The header line of the export is written from this array, and the cells in export_smtp_accounts
// are listed by hand in the same order, so a column added or moved here must change there too.
// Import finds its columns by name and does not read is_verified.
constexpr std::array<std::string_view, 13> kColumns{
    "name",      "provider",       "host",      "port",
    "security",  "username",       "password",  "from_email",
    "reply_to_email", "from_name", "verification_recipient", "default_limit",
    "is_verified"};
// These names are looked up in the header only. Most of the columns left out have a fallback in
// the row parser: provider becomes custom, security starttls, the recipient the From address and
// the limit 500.
constexpr std::array<std::string_view, 6> kRequired{"name", "host", "port", "username", "password", "from_email"};

using csv::field;
using csv::raw_field;
constexpr auto parse_integer = csv::integer;

// A new unverified account with no pending code; its id.
db::DbResult<std::int64_t> insert_imported(db::Connection& connection, const SmtpImportRow& row) {
  auto statement = connection.prepare(
      "INSERT INTO smtp_accounts (name, provider, host, port, security, username, from_email, reply_to_email, "
      "from_name, verification_recipient, default_limit, is_verified) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0)");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, row.name)
      .bind(2, row.provider)
      .bind(3, row.host)
      .bind(4, row.port)
      .bind(5, row.security)
      .bind(6, row.username)
      .bind(7, row.from_email)
      .bind(8, row.reply_to_email)
      .bind(9, row.from_name)
      .bind(10, row.verification_recipient)
      .bind(11, row.default_limit);
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  // Read on the inserting connection before anything else is inserted there, because SQLite keeps
  // the last row id per connection.
  return connection.last_insert_rowid();
}

}  // namespace

Result<SmtpImportRow> parse_smtp_import_row(const csv::Record& record, const SmtpColumns& columns) {
  SmtpImportRow row;
  auto port = parse_integer(field(record, columns, "port"));
  if (!port) return fail("Enter a valid SMTP port.");
  row.port = *port;
  row.from_email = text::to_lower(field(record, columns, "from_email"));
  if (!address::is_valid(row.from_email)) return fail("Enter a valid From email address.");
  auto reply_to = normalize_reply_to_email(field(record, columns, "reply_to_email"));
  if (!reply_to) return std::unexpected(reply_to.error());
  row.reply_to_email = std::move(*reply_to);
  row.name = field(record, columns, "name");
  row.provider = field(record, columns, "provider");
  if (row.provider.empty()) row.provider = "custom";
  row.host = field(record, columns, "host");
  row.security = field(record, columns, "security");
  if (row.security.empty()) row.security = "starttls";
  row.username = field(record, columns, "username");
  // Passwords are taken exactly as typed, here as in every other flow.
  if (const std::string* password = raw_field(record, columns, "password")) row.password = *password;
  row.from_name = field(record, columns, "from_name");
  row.verification_recipient = text::to_lower(field(record, columns, "verification_recipient"));
  if (row.verification_recipient.empty()) row.verification_recipient = row.from_email;
  // A limit that does not parse gives 500, and the floor of 1 is applied after that: "abc" ends as
  // 500, while "0" and "-5" end as 1.
  row.default_limit = std::max<std::int64_t>(parse_integer(field(record, columns, "default_limit")).value_or(500), 1);
  return row;
}

Result<models::ImportResult> import_smtp_accounts(const Database& database, const models::ImportSmtpInput& input) {
  const char separator = text::ascii_lower(input.filename).ends_with(".txt") ? '|' : ',';
  csv::Reader reader(input.content, separator);
  csv::Record header;
  auto first = reader.next(header);
  if (!first) return unable("read SMTP import headers", first.error());
  const SmtpColumns columns = csv::columns_of(header);
  for (auto required : kRequired) {
    if (!columns.contains(std::string(required))) {
      return fail("The SMTP import is missing the " + std::string(required) + " column.");
    }
  }

  models::ImportResult result;
  result.messages.push_back("Imported accounts remain unavailable for campaigns until verification is completed.");
  csv::Record record;
  for (std::size_t count = 0;; ++count) {
    auto more = reader.next(record);
    if (!more) {
      // An unclosed quote runs to the end of the text: nothing readable follows it.
      ++result.invalid;
      result.messages.push_back(more.error());
      break;
    }
    if (!*more) break;
    // The header is row 1 and count starts at 0, so the first data record is reported as row 2.
    // Refused records move the count on as well, which keeps the numbers in step with the file.
    const std::string row_prefix = "Row " + std::to_string(count + 2) + ": ";
    auto row = parse_smtp_import_row(record, columns);
    if (!row) {
      ++result.invalid;
      result.messages.push_back(row_prefix + row.error());
      continue;
    }
    // Declared outside the block because the password is stored under this id after the block's
    // connection and transaction are gone.
    std::int64_t id = 0;
    {
      auto connection = database.connect();
      if (!connection) return std::unexpected(connection.error());
      // The row and the step that removes it again unless its password is stored are one commit.
      auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
      if (!transaction) return db::unable("save the imported SMTP account", transaction.error());
      auto inserted = insert_imported(*connection, *row);
      if (!inserted) {
        // A refused insert costs only this row: the block is left without a commit, and the next
        // record opens its own connection.
        ++result.invalid;
        result.messages.push_back(inserted.error().message);
        continue;
      }
      id = *inserted;
      if (auto queued = secret_rows::queue_new_account(*connection, secrets::entry(id), id); !queued) {
        return std::unexpected(queued.error());
      }
      if (auto done = transaction->commit(); !done) return db::unable("save the imported SMTP account", done.error());
    }
    // Runs after the commit, since the entry's name is derived from the id of the new row. On
    // failure that row is removed and the import stops; rows imported before it stay, though their
    // count is not returned with the error.
    if (auto stored = secret_rows::store_new(database, secrets::entry(id), row->password); !stored) {
      remove_account_row(database, id);
      return std::unexpected(stored.error());
    }
    ++result.imported;
  }
  return result;
}

Result<std::string> export_smtp_accounts(const Database& database, const std::optional<std::string>& output_path) {
  // The list is read before the file is created, so a database error here leaves no half-written
  // export.
  auto accounts = list_smtp_accounts(database);
  if (!accounts) return std::unexpected(accounts.error());
  const std::string name = "smtp-accounts-" + time::file_stamp_now() + ".csv";
  auto path = export_path(database, output_path, name, "csv");
  if (!path) return std::unexpected(path.error());
  auto file = ExportFile::create(*path);
  if (!file) return unable("create the SMTP export", file.error());
  if (auto done = file->write(csv::line(std::vector<std::string>(kColumns.begin(), kColumns.end()), ',')); !done) {
    return unable("write SMTP export headers", done.error());
  }
  for (const auto& a : *accounts) {
    // The password column stays in the file although its cells are empty, because the import
    // refuses a header without it. The passwords have to be filled in before such a file is of use
    // there.
    const std::vector<std::string> cells{a.name,
                                         a.provider,
                                         a.host,
                                         std::to_string(a.port),
                                         a.security,
                                         a.username,
                                         std::string(),  // passwords are never exported
                                         a.from_email,
                                         a.reply_to_email,
                                         a.from_name,
                                         a.verification_recipient,
                                         std::to_string(a.default_limit),
                                         a.is_verified ? "true" : "false"};
    if (auto done = file->write(csv::line(cells, ',')); !done) return unable("write the SMTP export", done.error());
  }
  // The path is returned only once finish has succeeded, so a caller that gets a path has a
  // completed file.
  if (auto done = file->finish(); !done) return unable("finish the SMTP export", done.error());
  return path->string();
}

}  // namespace quillmarsh::commands
