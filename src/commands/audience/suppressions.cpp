#include "commands/audience/suppressions.hpp"

#include <set>
#include <utility>

#include "commands/audience/export_path.hpp"
#include "common/address.hpp"
#include "common/csv.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::commands {

namespace {

constexpr std::string_view kImportedReason = "Imported suppression";

// The table's uniqueness over (email, scope, list_id) lets two global rows of one address through
// (their list is null), so the row to replace is looked up first, in the same write transaction.
db::DbResult<std::optional<std::int64_t>> existing_entry(db::Connection& connection, std::string_view email,
                                                         const std::optional<std::int64_t>& list_id) {
  auto statement = connection.prepare(
      list_id ? "SELECT id FROM suppressions WHERE email = ?1 AND scope = 'list' AND list_id = ?2 ORDER BY id LIMIT 1"
              : "SELECT id FROM suppressions WHERE email = ?1 AND scope = 'global' ORDER BY id LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, email);
  if (list_id) statement->bind(2, *list_id);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{statement->get_int("id")};
}

db::DbResult<std::int64_t> save_entry(db::Connection& connection, const std::string& email,
                                      const std::optional<std::int64_t>& list_id, const std::string& reason) {
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return std::unexpected(transaction.error());
  auto existing = existing_entry(connection, email, list_id);
  if (!existing) return std::unexpected(existing.error());
  std::int64_t id = 0;
  if (*existing) {
    auto update = connection.prepare("UPDATE suppressions SET reason = ?2 WHERE id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, **existing).bind(2, reason);
    if (auto done = update->run(); !done) return std::unexpected(done.error());
    id = **existing;
  } else {
    auto insert = connection.prepare("INSERT INTO suppressions (email, scope, list_id, reason) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, email).bind(2, list_id ? "list" : "global").bind(3, list_id).bind(4, reason);
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
    id = connection.last_insert_rowid();
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return id;
}

Result<models::Suppression> add_one(const Database& database, std::string_view raw_email,
                                    const std::optional<std::int64_t>& list_id, std::string_view raw_reason) {
  const std::string email = text::to_lower(text::trim(raw_email));
  if (!address::is_valid(email)) return fail("Enter a valid email address to suppress.");
  const std::string reason = text::trim(raw_reason);
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto id = save_entry(*connection, email, list_id, reason);
  if (!id) return db::unable("save the suppression", id.error());
  return models::Suppression{
      .id = *id,
      .email = email,
      .scope = list_id ? "list" : "global",
      .list_id = list_id,
      .reason = reason,
      .created_at = time::rfc3339_now(),
  };
}

Result<std::vector<models::Suppression>> add_all(const Database& database,
                                                 const std::vector<std::pair<std::string, std::string>>& entries,
                                                 const std::optional<std::int64_t>& list_id) {
  std::vector<models::Suppression> saved;
  saved.reserve(entries.size());
  for (const auto& [email, reason] : entries) {
    auto one = add_one(database, email, list_id, reason);
    if (!one) return std::unexpected(one.error());
    saved.push_back(std::move(*one));
  }
  return saved;
}

}  // namespace

Result<models::Suppression> add_suppression(const Database& database, const models::SuppressionInput& input) {
  return add_one(database, input.email, input.list_id, input.reason);
}

Result<std::vector<models::Suppression>> list_suppressions(const Database& database) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT id, email, scope, list_id, reason, created_at FROM suppressions ORDER BY created_at DESC");
  if (!statement) return db::unable("prepare suppressions", statement.error());
  std::vector<models::Suppression> entries;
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
  if (auto done = statement->run(); !done) return db::unable("delete the suppression", done.error());
  return {};
}

Result<std::vector<models::Suppression>> bulk_add_suppressions(const Database& database,
                                                               const models::BulkSuppressionInput& input) {
  if (input.emails.empty()) return fail("Select at least one contact to suppress.");
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& raw : input.emails) {
    std::string email = text::to_lower(text::trim(raw));
    if (email.empty() || !seen.insert(email).second) continue;
    entries.emplace_back(std::move(email), input.reason);
  }
  return add_all(database, entries, input.list_id);
}

Result<std::vector<models::Suppression>> import_suppressions(const Database& database,
                                                             const models::ImportSuppressionsInput& input) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (text::ascii_lower(input.filename).ends_with(".csv")) {
    auto records = csv::read_all(input.content);
    if (!records) return fail("Unable to read suppression CSV: " + records.error());
    for (std::size_t i = 1; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      std::string email = text::trim(csv::unguard(record.empty() ? std::string() : record[0]));
      if (email.empty() || text::ascii_lower(email) == "email") continue;
      std::string reason = record.size() > 1 ? text::trim(csv::unguard(record[1])) : std::string(kImportedReason);
      entries.emplace_back(std::move(email), std::move(reason));
    }
  } else {
    std::string_view content = input.content;
    while (!content.empty()) {
      const std::size_t end = content.find('\n');
      std::string_view line = content.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (std::string email = text::trim(line); !email.empty()) entries.emplace_back(std::move(email), kImportedReason);
      if (end == std::string_view::npos) break;
      content.remove_prefix(end + 1);
    }
  }
  if (entries.empty()) return fail("The selected file contains no suppression email addresses.");
  return add_all(database, entries, input.list_id);
}

Result<std::string> export_suppressions(const Database& database, const std::optional<std::string>& output_path) {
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
    const std::string list_id = entry.list_id ? std::to_string(*entry.list_id) : std::string();
    if (auto done = file->write(csv::line({entry.email, entry.scope, list_id, entry.reason, entry.created_at}, ','));
        !done) {
      return unable("write a suppression", done.error());
    }
  }
  if (auto done = file->finish(); !done) return unable("save suppression export", done.error());
  return path->string();
}

}  // namespace quillmarsh::commands
