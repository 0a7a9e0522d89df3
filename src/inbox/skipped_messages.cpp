#include "inbox/skipped_messages.hpp"

#include <algorithm>

#include "inbox/store.hpp"

namespace quillmarsh::imap_client {

namespace {

constexpr std::string_view kStep = "remember the messages left on the server";

}  // namespace

Result<SkippedMessages> skipped_messages(const Database& database, std::int64_t account_id, const std::string& mailbox,
                                         std::optional<std::uint32_t> uid_validity) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "SELECT uid, limits, sender, subject, size, reason FROM imap_skipped_messages "
      "WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity = ?3");
  if (!statement) return db::unable("read the messages left on the server", statement.error());
  statement->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity));
  SkippedMessages found;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("read the messages left on the server", row.error());
    if (!*row) break;
    SkippedMessage message;
    message.uid = static_cast<std::uint32_t>(statement->get_int("uid"));
    message.limits = statement->get_text("limits");
    message.sender = statement->get_text("sender");
    message.subject = statement->get_text("subject");
    if (auto size = statement->get_optional_int("size"); size && *size >= 0) message.size = static_cast<std::uint64_t>(*size);
    message.reason = statement->get_text("reason");
    found[message.uid] = std::move(message);
  }
  return found;
}

Status remember_skipped(const Database& database, std::int64_t account_id, const std::string& mailbox,
                        std::optional<std::uint32_t> uid_validity, const SkippedMessage& message) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "INSERT OR REPLACE INTO imap_skipped_messages (smtp_account_id, mailbox, uid_validity, uid, limits, sender, "
      "subject, size, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!statement) return db::unable(kStep, statement.error());
  statement->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity));
  statement->bind(4, static_cast<std::int64_t>(message.uid)).bind(5, message.limits).bind(6, message.sender);
  statement->bind(7, message.subject);
  if (message.size) statement->bind(8, static_cast<std::int64_t>(std::min<std::uint64_t>(*message.size, INT64_MAX)));
  else statement->bind_null(8);
  statement->bind(9, message.reason);
  if (auto done = statement->run(); !done) return db::unable(kStep, done.error());
  return {};
}

Status keep_only_skipped(const Database& database, std::int64_t account_id, const std::string& mailbox,
                         std::optional<std::uint32_t> uid_validity, const std::vector<std::uint32_t>& still_skipped) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable(kStep, transaction.error());
  auto others = connection->prepare(
      "DELETE FROM imap_skipped_messages WHERE smtp_account_id = ?1 AND (mailbox <> ?2 OR uid_validity <> ?3)");
  if (!others) return db::unable(kStep, others.error());
  others->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity));
  if (auto done = others->run(); !done) return db::unable(kStep, done.error());
  auto read = connection->prepare(
      "SELECT uid FROM imap_skipped_messages WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity = ?3");
  if (!read) return db::unable(kStep, read.error());
  read->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity));
  std::vector<std::int64_t> gone;
  for (;;) {
    auto row = read->step();
    if (!row) return db::unable(kStep, row.error());
    if (!*row) break;
    const auto uid = static_cast<std::uint32_t>(read->get_int_at(0));
    if (std::ranges::find(still_skipped, uid) == still_skipped.end()) gone.push_back(uid);
  }
  read->reset();
  auto forget = connection->prepare(
      "DELETE FROM imap_skipped_messages WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 AND uid = ?4");
  if (!forget) return db::unable(kStep, forget.error());
  for (std::int64_t uid : gone) {
    forget->reset();
    forget->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity)).bind(4, uid);
    if (auto done = forget->run(); !done) return db::unable(kStep, done.error());
  }
  if (auto done = transaction->commit(); !done) return db::unable(kStep, done.error());
  return {};
}

}  // namespace quillmarsh::imap_client
