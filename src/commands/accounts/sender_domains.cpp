/*
 * Keeps the sending domains and decides whether one is verified by a lookup for its token. Input
 * is normalized before it is stored, so the conflict rule on the domain column compares one common
 * form. Adding stores a domain with a fresh token and reads the row back; a check reads that
 * token, runs the lookup on the blocking pool, writes the outcome and reads the row again. Rows
 * become models through one shared reader that expects the six columns of the common SELECT.
 */
#include "commands/accounts/sender_domains.hpp"

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "sending/verification.hpp"

namespace quillmarsh::commands {
namespace {

constexpr std::string_view kSelect = "SELECT id, domain, verification_token, status, checked_at, created_at FROM sender_domains";

// The column name in `where` is pasted into the SQL text, so it must be a fixed name from the
// code, such as "id" or "domain"; the key itself is bound as ?1. A missing row is an error here,
// not an empty answer.
Result<models::SenderDomain> read_one(db::Connection& connection, std::string_view where, std::string_view step,
                                      const auto& key) {
  auto statement = connection.prepare(std::string(kSelect) + " WHERE " + std::string(where) + " = ?1");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, key);
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return quillmarsh::unable(step, "query returned no rows");
  return sender_domain_from_row(*statement);
}

}  // namespace

Result<std::string> normalize_sender_domain(std::string_view input) {
  std::string value = text::trim(input);
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    while (value.starts_with(prefix)) value.erase(0, prefix.size());
  }
  while (value.ends_with('/')) value.pop_back();
  value = text::to_lower(value);
  if (value.empty() || value.find('@') != std::string::npos || value.find(' ') != std::string::npos) {
    return fail("Enter a valid sending domain.");
  }
  return value;
}

// Columns are read by name, so a query passed here must select the six under these names. Only
// checked_at is optional; the insert in add_sender_domain gives it no value.
Result<models::SenderDomain> sender_domain_from_row(const db::Statement& row) {
  return models::make_sender_domain(row.get_int("id"), row.get_text("domain"), row.get_text("verification_token"),
                                    row.get_text("status"), row.get_optional_text("checked_at"),
                                    row.get_text("created_at"));
}

Result<models::SenderDomain> add_sender_domain(AppState& state, const std::string& input) {
  auto domain = normalize_sender_domain(input);
  if (!domain) return std::unexpected(domain.error());
  const std::string token = uuid::v4_hex();
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // A domain already stored keeps its row and its token: the insert then does nothing, the new
  // token is dropped, and the read by domain returns the old row. A TXT record already published
  // for that token therefore still matches.
  auto insert = connection->prepare(
      "INSERT INTO sender_domains (domain, verification_token) VALUES (?1, ?2) ON CONFLICT(domain) DO NOTHING");
  if (!insert) return db::unable("add the sender domain", insert.error());
  insert->bind(1, *domain).bind(2, token);
  if (auto ran = insert->run(); !ran) return db::unable("add the sender domain", ran.error());
  return read_one(*connection, "domain", "read the sender domain", *domain);
}

Result<std::vector<models::SenderDomain>> list_sender_domains(AppState& state) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(std::string(kSelect) + " ORDER BY created_at DESC");
  if (!statement) return db::unable("prepare sender domains", statement.error());
  std::vector<models::SenderDomain> domains;
  while (true) {
    auto row = statement->step();
    if (!row) {
      return db::unable(domains.empty() ? "read sender domains" : "read a sender domain", row.error());
    }
    if (!*row) break;
    auto domain = sender_domain_from_row(*statement);
    if (!domain) return quillmarsh::unable("read a sender domain", domain.error());
    domains.push_back(std::move(*domain));
  }
  return domains;
}

Status delete_sender_domain(AppState& state, std::int64_t domain_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare("DELETE FROM sender_domains WHERE id = ?1");
  if (!statement) return db::unable("delete the sending domain", statement.error());
  statement->bind(1, domain_id);
  // An id that matches no row still counts as success, since the number of deleted rows is not
  // looked at.
  if (auto ran = statement->run(); !ran) return db::unable("delete the sending domain", ran.error());
  return {};
}

runtime::Task<Result<models::SenderDomain>> check_sender_domain(AppState& state, std::int64_t domain_id) {
  TxtLookup lookup = [](std::string_view name, std::string_view expected) {
    return verification::txt_record_contains(name, expected);
  };
  co_return co_await check_sender_domain_using(state, domain_id, std::move(lookup));
}

runtime::Task<Result<models::SenderDomain>> check_sender_domain_using(AppState& state, std::int64_t domain_id,
                                                                    TxtLookup lookup) {
  // The connection stays open across the lookup; only this task uses it, one step at a time.
  auto connection = state.database.connect();
  if (!connection) co_return std::unexpected(connection.error());
  // Declared outside the block so that they outlive the statement, which is destroyed before the
  // task suspends for the lookup.
  std::string name, expected;
  {
    auto statement = connection->prepare("SELECT domain, verification_token FROM sender_domains WHERE id = ?1");
    if (!statement) co_return db::unable("read the sender domain", statement.error());
    statement->bind(1, domain_id);
    auto row = statement->step();
    if (!row) co_return db::unable("read the sender domain", row.error());
    if (!*row) co_return fail("Unable to read the sender domain: query returned no rows");
    name = "_quillmarsh." + statement->get_text("domain");
    expected = "quillmarsh-verification=" + statement->get_text("verification_token");
  }
  auto work = [lookup = std::move(lookup), name, expected] { return lookup(name, expected); };
  Result<bool> found = co_await state.app_handle.runtime().blocking(std::move(work));
  const std::string status = found && *found ? "verified" : "pending";
  auto update = connection->prepare("UPDATE sender_domains SET status = ?2, checked_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!update) co_return db::unable("update domain verification", update.error());
  update->bind(1, domain_id).bind(2, status);
  if (auto ran = update->run(); !ran) co_return db::unable("update domain verification", ran.error());
  // If the domain was deleted during the lookup, the update matches nothing and this read reports
  // that no row was returned.
  co_return read_one(*connection, "id", "read the updated sender domain", domain_id);
}

}  // namespace quillmarsh::commands
