/*
 * Keeps the suppression entries: adding one, adding many, importing from a file, listing, deleting
 * and exporting to CSV. The three adding commands turn their input into Entry rows and end in
 * save_all, which normalises every address, then writes through one EntryWriter inside a single
 * immediate transaction. A batch is therefore saved whole or not at all. The export writes what
 * list_suppressions returns.
 */
#include "commands/audience/suppressions.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "commands/audience/export_path.hpp"
#include "common/address.hpp"
#include "common/csv.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::commands {

namespace {

// The reason for imported rows that bring none: the lines of a text file, and CSV records with a
// single column.
constexpr std::string_view kImportedReason = "Imported suppression";

// Saves addresses on one connection: one row each, inserted or (for an address that already has an
// entry of that scope and list) given the new reason. The statements are prepared once.
class EntryWriter {
 public:
  // The scope is fixed here for the life of the writer: a list id selects the lookup within that
  // list, its absence the global one. Taking the lowest id means that, where an address has
  // several global rows, the same one is updated each time.
  static db::DbResult<EntryWriter> prepare(db::Connection& connection, const std::optional<std::int64_t>& list_id) {
    auto existing = connection.prepare(
        list_id ? "SELECT id FROM suppressions WHERE email = ?1 AND scope = 'list' AND list_id = ?2 ORDER BY id LIMIT 1"
                : "SELECT id FROM suppressions WHERE email = ?1 AND scope = 'global' ORDER BY id LIMIT 1");
    if (!existing) return std::unexpected(existing.error());
    auto update = connection.prepare("UPDATE suppressions SET reason = ?2 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    auto insert = connection.prepare("INSERT INTO suppressions (email, scope, list_id, reason) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    return EntryWriter(connection, list_id, std::move(*existing), std::move(*update), std::move(*insert));
  }

  // The table's uniqueness over (email, scope, list_id) lets two global rows of one address through
  // (their list is null), so the row to replace is looked up first, in the same write transaction.
  db::DbResult<std::int64_t> save(std::string_view email, std::string_view reason) {
    // SQLite refuses new bindings on a statement that is still being stepped, so each reuse starts
    // with a reset.
    existing_.reset();
    existing_.bind_view(1, email);
    // The global lookup has no ?2, so the list id is bound only when there is one.
    if (list_id_) existing_.bind(2, *list_id_);
    auto row = existing_.step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      // The id is read before the reset, which ends the row, and the lookup is finished before its
      // table is updated.
      const std::int64_t id = existing_.get_int_at(0);
      existing_.reset();
      update_.reset();
      update_.bind(1, id).bind_view(2, reason);
      if (auto done = update_.run(); !done) return std::unexpected(done.error());
      return id;
    }
    insert_.reset();
    // Without a list id the scope is "global" and the list column is null, which is the form the
    // global lookup finds again.
    insert_.bind_view(1, email).bind(2, list_id_ ? "list" : "global").bind(3, list_id_).bind_view(4, reason);
    if (auto done = insert_.run(); !done) return std::unexpected(done.error());
    return connection_->last_insert_rowid();
  }

 private:
  // Private, so a writer comes from prepare() and has all three statements ready.
  EntryWriter(db::Connection& connection, std::optional<std::int64_t> list_id, db::Statement existing,
              db::Statement update, db::Statement insert)
      : connection_(&connection),
        list_id_(list_id),
        existing_(std::move(existing)),
        update_(std::move(update)),
        insert_(std::move(insert)) {}

  // Borrowed, not owned: the connection has to outlive the writer.
  db::Connection* connection_;
  std::optional<std::int64_t> list_id_;
  db::Statement existing_, update_, insert_;
};

struct Entry {
  std::string email, reason;
};

// The address as stored (trimmed, lower-cased), or the refusal every adding command gives.
Result<std::string> normalized_address(std::string_view raw) {
  std::string email = text::to_lower(text::trim(raw));
  if (!address::is_valid(email)) return fail("Enter a valid email address to suppress.");
  return email;
}

// Every entry in one write transaction: all are saved, or (at the first failure) none. Every address
// is checked before the write lock is taken. `progress` hears the rows saved now and then.
Result<std::vector<models::Suppression>> save_all(const Database& database, std::vector<Entry> entries,
                                                  const std::optional<std::int64_t>& list_id,
                                                  const SaveProgress& progress) {
  // One address that fails refuses the whole batch. Reasons are only trimmed; an empty one is
  // accepted.
  for (Entry& entry : entries) {
    auto email = normalized_address(entry.email);
    if (!email) return std::unexpected(email.error());
    entry.email = std::move(*email);
    entry.reason = text::trim(entry.reason);
  }
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("save the suppression", transaction.error());
  auto writer = EntryWriter::prepare(*connection, list_id);
  if (!writer) return db::unable("save the suppression", writer.error());

  const auto total = static_cast<std::int64_t>(entries.size());
  // About a hundred reports over the whole save, and the first at once.
  const std::int64_t every = std::max<std::int64_t>(1, total / 100);
  if (progress) progress(0, total);
  // One time for the whole save: every record was saved by the same commit.
  const std::string created_at = time::rfc3339_now();
  std::vector<models::Suppression> saved;
  saved.reserve(entries.size());
  for (Entry& entry : entries) {
    // An address that occurs twice in the batch finds the row its first entry made, so the later
    // reason wins and both returned records have the same id.
    auto id = writer->save(entry.email, entry.reason);
    if (!id) return db::unable("save the suppression", id.error());
    // The strings are moved out of the entry only now, after save() has used them.
    saved.push_back(models::Suppression{
        .id = *id,
        .email = std::move(entry.email),
        .scope = list_id ? "list" : "global",
        .list_id = list_id,
        .reason = std::move(entry.reason),
        .created_at = created_at,
    });
    const auto done = static_cast<std::int64_t>(saved.size());
    // The last row is left out here: the full count is reported only after the commit, so a
    // listener never hears of completion for a save that then fails.
    if (progress && done % every == 0 && done < total) progress(done, total);
  }
  if (auto committed = transaction->commit(); !committed) return db::unable("save the suppression", committed.error());
  if (progress) progress(total, total);
  return saved;
}

}  // namespace

Result<models::Suppression> add_suppression(const Database& database, const models::SuppressionInput& input) {
  std::vector<Entry> one;
  one.push_back({input.email, input.reason});
  // One entry in gives one record out, so front() below exists whenever the save succeeded. The
  // empty callback means no progress is reported.
  auto saved = save_all(database, std::move(one), input.list_id, {});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(saved->front());
}

Result<std::vector<models::Suppression>> list_suppressions(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT id, email, scope, list_id, reason, created_at FROM suppressions ORDER BY created_at DESC");
  if (!statement) return db::unable("prepare suppressions", statement.error());
  std::vector<models::Suppression> entries;
  // Each step gives one row, an error or the end; an error drops the rows read so far instead of
  // answering a partial list.
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read suppressions", row.error());
    if (!*row) break;
    entries.push_back(models::Suppression{
        .id = statement->get_int("id"),
        .email = statement->get_text("email"),
        .scope = statement->get_text("scope"),
        .list_id = statement->get_optional_int("list_id"),
        .reason = statement->get_text("reason"),
        .created_at = statement->get_text("created_at"),
    });
  }
  return entries;
}

Status delete_suppression(const Database& database, std::int64_t suppression_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("DELETE FROM suppressions WHERE id = ?1");
  if (!statement) return db::unable("delete the suppression", statement.error());
  statement->bind(1, suppression_id);
  // Deleting an id that does not exist changes no row and still succeeds.
  if (auto done = statement->run(); !done) return db::unable("delete the suppression", done.error());
  return {};
}

Result<std::vector<models::Suppression>> bulk_add_suppressions(const Database& database,
                                                               const models::BulkSuppressionInput& input,
                                                               const SaveProgress& progress) {
  if (input.emails.empty()) return fail("Select at least one contact to suppress.");
  std::unordered_set<std::string> seen;
  std::vector<Entry> entries;
  for (const auto& raw : input.emails) {
    std::string email = text::to_lower(text::trim(raw));
    if (email.empty() || !seen.insert(email).second) continue;
    entries.push_back({std::move(email), input.reason});
  }
  seen.clear();
  return save_all(database, std::move(entries), input.list_id, progress);
}

Result<std::vector<models::Suppression>> import_suppressions(const Database& database,
                                                             const models::ImportSuppressionsInput& input,
                                                             const SaveProgress& progress) {
  std::vector<Entry> entries;
  // The name alone decides the format, in either letter case: "List.CSV" is read as CSV, other
  // names as one address per line.
  if (text::ascii_lower(input.filename).ends_with(".csv")) {
    auto records = csv::read_all(input.content);
    if (!records) return fail("Unable to read suppression CSV: " + records.error());
    // Starts at 1 because the first record is taken as the header row.
    for (std::size_t i = 1; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      std::string email = text::trim(csv::unguard(record.empty() ? std::string() : record[0]));
      // Also passes over a header that is repeated further down, as in files joined together.
      if (email.empty() || text::ascii_lower(email) == "email") continue;
      // The default reason is for a record without a second column; a second column that is blank
      // gives an empty reason.
      std::string reason = record.size() > 1 ? text::trim(csv::unguard(record[1])) : std::string(kImportedReason);
      entries.push_back({std::move(email), std::move(reason)});
    }
  } else {
    std::string_view content = input.content;
    while (!content.empty()) {
      const std::size_t end = content.find('\n');
      std::string_view line = content.substr(0, end);
      // Drops the carriage return of files with Windows line ends.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (std::string email = text::trim(line); !email.empty()) {
        entries.push_back({std::move(email), std::string(kImportedReason)});
      }
      // The last line has no newline. Without this exit `end + 1` would wrap to 0, nothing would
      // be removed, and the loop would read that line forever.
      if (end == std::string_view::npos) break;
      content.remove_prefix(end + 1);
    }
  }
  if (entries.empty()) return fail("The selected file contains no suppression email addresses.");
  return save_all(database, std::move(entries), input.list_id, progress);
}

Result<std::string> export_suppressions(const Database& database, const std::optional<std::string>& output_path) {
  // The entries are read in full before a path is chosen or a file created, so a failed read
  // leaves no export behind.
  auto entries = list_suppressions(database);
  if (!entries) return std::unexpected(entries.error());
  const std::string name = "quillmarsh-suppressions-" + time::file_stamp_now() + ".csv";
  auto path = export_path(database, output_path, name, "csv");
  if (!path) return std::unexpected(path.error());
  auto file = ExportFile::create(*path);
  if (!file) return unable("create suppression export", file.error());
  if (auto done = file->write(csv::line({"email", "scope", "list_id", "reason", "created_at"}, ',')); !done) {
    return unable("write suppression headers", done.error());
  }
  for (const auto& entry : *entries) {
    // A global entry has no list, so its list_id column stays empty. The values below have to keep
    // the order of the header line.
    const std::string list_id = entry.list_id ? std::to_string(*entry.list_id) : std::string();
    if (auto done = file->write(csv::line({entry.email, entry.scope, list_id, entry.reason, entry.created_at}, ','));
        !done) {
      return unable("write a suppression", done.error());
    }
  }
  // The path is answered only once finish() has succeeded, so the caller is not given the name of
  // an export that failed.
  if (auto done = file->finish(); !done) return unable("save suppression export", done.error());
  return path->string();
}

}  // namespace quillmarsh::commands
