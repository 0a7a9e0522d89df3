#include "inbox/store.hpp"

#include "common/body_digest.hpp"
#include "common/reply_text.hpp"
#include "common/text.hpp"
#include "sending/stop_replies.hpp"
#include "storage/reply_senders.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::imap_client {

namespace {

std::optional<std::int64_t> stored_validity(std::optional<std::uint32_t> validity) {
  if (!validity) return std::nullopt;
  return static_cast<std::int64_t>(*validity);
}

bool cache_is_current(std::string_view attachments_json) {
  return text::trim(attachments_json) == "[]" || attachments_json.find("\"isAvailable\"") != std::string_view::npos;
}

// The body is chosen from the stored texts alone, as the auto-reply stop test chooses it, so a new
// message, a catch-up pass and the safeguard always read the same words.
unsubscribe::StopReplyMessage stop_reply(const ParsedIncomingMessage& m, std::int64_t id, std::int64_t account_id,
                                         const reply::Senders& senders) {
  return unsubscribe::StopReplyMessage{m.sender_email, m.message_id, m.in_reply_to, m.reference_ids,
                                       m.auto_submitted, m.precedence, m.text_body, m.html_body,
                                       id, account_id, reply::reads_plain_text(m.text_body, m.html_body),
                                       m.subject, &senders, std::nullopt};
}

// What a reading of a stop reply depends on besides the message itself: this version of the reading
// and who the receiving account and its rotation partners send as. A reading kept under another key
// does not count.
std::string reading_key(const reply::Senders& senders) {
  std::string key = QUILLMARSH_VERSION;
  key.append("\x1e").append(reply::kReadingVersion);
  for (const auto* list : {&senders.addresses, &senders.names}) {
    key += '\x1e';
    for (const auto& item : *list) key.append(item).push_back('\x1f');
  }
  return key;
}

struct CatchUpRow {
  std::int64_t id = 0;
  std::string sender_email, message_id, in_reply_to, reference_ids, auto_submitted, precedence, text_body, html_body;
  std::string subject;
  std::optional<bool> is_stop;
};

// Stored mail of the last 180 days not yet turned into an unsubscribe. Only a message whose sender
// received a campaign delivery can be attributed to one, so only those are read, and none that a
// reading under the same key already found to be no STOP reply.
Result<std::vector<CatchUpRow>> catch_up_rows(db::Connection& connection, std::int64_t account_id,
                                              const std::string& key) {
  auto statement = connection.prepare(
      "SELECT e.id, e.sender_email, e.message_id, e.in_reply_to, e.reference_ids, e.auto_submitted, e.precedence, "
      "e.text_body, e.html_body, e.subject, r.is_stop FROM incoming_emails e "
      "LEFT JOIN stop_reply_readings r ON r.incoming_email_id = e.id AND r.reading_key = ?2 "
      "WHERE e.smtp_account_id = ?1 AND datetime(e.received_at) >= datetime('now', '-180 days') "
      "AND (r.is_stop IS NULL OR r.is_stop <> 0) "
      "AND NOT EXISTS (SELECT 1 FROM unsubscribe_events u WHERE u.incoming_email_id = e.id) "
      "AND EXISTS (SELECT 1 FROM contacts c JOIN deliveries d ON d.contact_id = c.id "
      "WHERE lower(trim(c.email)) = lower(trim(e.sender_email))) "
      "ORDER BY e.received_at ASC, e.id ASC");
  if (!statement) return db::unable("prepare unsubscribe catch-up", statement.error());
  statement->bind(1, account_id).bind(2, key);
  std::vector<CatchUpRow> rows;
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read unsubscribe replies" : "read an unsubscribe reply", row.error());
    if (!*row) break;
    rows.push_back(CatchUpRow{statement->get_int("id"), statement->get_text("sender_email"),
                              statement->get_text("message_id"), statement->get_text("in_reply_to"),
                              statement->get_text("reference_ids"), statement->get_text("auto_submitted"),
                              statement->get_text("precedence"), statement->get_text("text_body"),
                              statement->get_text("html_body"), statement->get_text("subject"), std::nullopt});
    if (auto known = statement->get_optional_int("is_stop")) rows.back().is_stop = *known != 0;
  }
  return rows;
}

// Decides one stored message and keeps what a first reading of its text found, so later passes
// need not read it again.
Result<bool> decide_stop_reply(db::Connection& connection, const unsubscribe::StopReplyMessage& message,
                               const std::string& key) {
  std::optional<bool> is_stop;
  auto changed = unsubscribe::process_stop_reply(connection, message, &is_stop);
  if (!changed) return changed;
  if (is_stop && !message.is_stop) {
    auto keep = connection.prepare_cached(
        "INSERT OR REPLACE INTO stop_reply_readings (incoming_email_id, is_stop, reading_key) VALUES (?1, ?2, ?3)");
    if (!keep) return db::unable("remember the unsubscribe reading", keep.error());
    keep->bind(1, message.incoming_email_id).bind(2, *is_stop).bind(3, key);
    if (auto done = keep->run(); !done) return db::unable("remember the unsubscribe reading", done.error());
  }
  return changed;
}

// Whether any stored message of the mailbox carries another UIDVALIDITY: only then can a new one be
// an earlier message come back.
Result<bool> has_other_validity(db::Connection& connection, const StoreInput& input) {
  auto statement = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM incoming_emails WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity < ?3) "
      "OR EXISTS (SELECT 1 FROM incoming_emails WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity > ?3)");
  if (!statement) return db::unable("check the incoming message cache", statement.error());
  statement->bind(1, input.account_id).bind(2, input.mailbox).bind(3, uid_validity_key(input.uid_validity));
  auto row = statement->step();
  if (!row) return db::unable("check the incoming message cache", row.error());
  return *row && statement->get_int_at(0) != 0;
}

// Stores the bytes of every attachment up to the size limit and writes the list that says which.
Status refresh_attachments(db::Connection& connection, std::int64_t email_id, const ParsedIncomingMessage& message) {
  auto remove = connection.prepare_cached("DELETE FROM incoming_attachments WHERE incoming_email_id = ?1");
  if (!remove) return db::unable("refresh cached attachments", remove.error());
  remove->bind(1, email_id);
  if (auto done = remove->run(); !done) return db::unable("refresh cached attachments", done.error());
  std::vector<models::IncomingAttachment> described;
  std::int64_t part_index = 0;
  for (const auto& attachment : message.attachments) {
    std::optional<std::int64_t> row_id;
    if (attachment.data.size() <= kMaxCachedAttachmentBytes) {
      auto insert = connection.prepare_cached(
          "INSERT INTO incoming_attachments (incoming_email_id, part_index, filename, content_type, size_bytes, "
          "content_id, is_inline, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      if (!insert) return db::unable("cache an incoming attachment", insert.error());
      insert->bind(1, email_id).bind(2, part_index).bind(3, attachment.filename).bind(4, attachment.content_type);
      insert->bind(5, static_cast<std::int64_t>(attachment.data.size())).bind(6, attachment.content_id);
      insert->bind(7, attachment.is_inline).bind_blob(8, attachment.data.data(), attachment.data.size());
      if (auto done = insert->run(); !done) return db::unable("cache an incoming attachment", done.error());
      row_id = connection.last_insert_rowid();
    }
    described.push_back(attachment_metadata(attachment, row_id));
    ++part_index;
  }
  auto link = connection.prepare_cached("UPDATE incoming_emails SET attachments_json = ?1 WHERE id = ?2");
  if (!link) return db::unable("link cached attachments", link.error());
  link->bind(1, models::to_json_text(described)).bind(2, email_id);
  if (auto done = link->run(); !done) return db::unable("link cached attachments", done.error());
  return {};
}

// A message that reappears after the server renumbered the mailbox (a new UIDVALIDITY) takes over
// its earlier row, so that row keeps the user's choices, labels, cached attachments and everything
// pointing at it. It is the same Message-ID in the same mailbox or, without one, the same sender,
// subject and bodies; never the receive time, which is "now" for mail without a readable date.
// The oldest such row of an earlier UIDVALIDITY is taken; none when none is left.
struct EarlierCopy {
  std::int64_t id = 0;
  bool attachments_current = false;
};

Result<std::optional<EarlierCopy>> take_earlier_copy(db::Connection& connection, const StoreInput& input,
                                                     const ParsedIncomingMessage& m, const std::string& digest) {
  auto find = connection.prepare_cached(
      "SELECT id, attachments_json FROM incoming_emails "
      "WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity <> ?3 AND CASE WHEN ?4 <> '' THEN message_id = ?4 "
      "ELSE message_id = '' AND sender_email = ?5 AND subject = ?6 AND ?7 <> '' AND body_digest = ?7 END "
      "ORDER BY id LIMIT 1");
  if (!find) return db::unable("check the incoming message cache", find.error());
  find->bind(1, input.account_id).bind(2, input.mailbox).bind(3, uid_validity_key(input.uid_validity)).bind(4, m.message_id);
  find->bind(5, m.sender_email).bind(6, m.subject).bind(7, digest);
  auto row = find->step();
  if (!row) return db::unable("check the incoming message cache", row.error());
  if (!*row) return std::optional<EarlierCopy>{};
  EarlierCopy copy{find->get_int_at(0), cache_is_current(find->get_text_at(1))};
  find->reset();
  auto rekey = connection.prepare_cached("UPDATE incoming_emails SET uid_validity = ?1, uid = ?2 WHERE id = ?3");
  if (!rekey) return db::unable("cache an incoming message", rekey.error());
  rekey->bind(1, uid_validity_key(input.uid_validity)).bind(2, static_cast<std::int64_t>(m.uid)).bind(3, copy.id);
  if (auto done = rekey->run(); !done) return db::unable("cache an incoming message", done.error());
  return std::optional<EarlierCopy>{copy};
}

// New mail to announce: every unread message of the inbox stored above the cursor, whichever pass
// stored it (one killed after some batches announced none of them). Counted in the transaction that
// moves the cursor past them, so each is announced once.
Result<std::int64_t> unannounced(db::Connection& connection, const StoreInput& input) {
  const auto& cursor = input.cursor;
  if (!cursor.matches(input.mailbox, input.uid_validity) || !cursor.last_uid) return std::int64_t{0};
  auto statement = connection.prepare(
      "SELECT count(*) FROM incoming_emails WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity = ?3 "
      "AND uid > ?4 AND uid <= ?5 AND is_read = 0 AND local_folder = 'inbox'");
  if (!statement) return db::unable("count new incoming messages", statement.error());
  statement->bind(1, input.account_id).bind(2, input.mailbox).bind(3, uid_validity_key(input.uid_validity));
  statement->bind(4, *cursor.last_uid).bind(5, input.uid_to_save);
  auto row = statement->step();
  if (!row) return db::unable("count new incoming messages", row.error());
  return *row ? statement->get_int_at(0) : 0;
}

}  // namespace

bool ImapNotificationCursor::matches(const std::string& name, std::optional<std::uint32_t> validity) const {
  return mailbox && *mailbox == name && uid_validity == stored_validity(validity);
}

bool ImapNotificationCursor::should_notify(const std::string& name, std::optional<std::uint32_t> validity,
                                           std::uint32_t uid) const {
  return matches(name, validity) && last_uid && *last_uid < static_cast<std::int64_t>(uid);
}

std::int64_t ImapNotificationCursor::next_uid(const std::string& name, std::optional<std::uint32_t> validity,
                                              std::int64_t highest_uid) const {
  if (!matches(name, validity) || !last_uid) return highest_uid;
  return std::max(highest_uid, *last_uid);
}

Result<ImapNotificationCursor> read_notification_cursor(db::Connection& connection, std::int64_t account_id) {
  constexpr std::string_view step = "read incoming email notification state";
  auto statement = connection.prepare(
      "SELECT notification_mailbox, notification_uid_validity, notification_last_uid FROM imap_accounts "
      "WHERE smtp_account_id = ?1");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  ImapNotificationCursor cursor;
  if (*row) {
    cursor.mailbox = statement->get_optional_text("notification_mailbox");
    cursor.uid_validity = statement->get_optional_int("notification_uid_validity");
    cursor.last_uid = statement->get_optional_int("notification_last_uid");
  }
  return cursor;
}

Status save_notification_cursor(db::Connection& connection, std::int64_t account_id, const std::string& mailbox,
                                std::optional<std::uint32_t> uid_validity, std::int64_t uid) {
  auto statement = connection.prepare(
      "UPDATE imap_accounts SET notification_mailbox = ?1, notification_uid_validity = ?2, notification_last_uid = ?3 "
      "WHERE smtp_account_id = ?4");
  if (!statement) return db::unable("save incoming email notification state", statement.error());
  statement->bind(1, mailbox).bind(2, stored_validity(uid_validity)).bind(3, uid).bind(4, account_id);
  if (auto done = statement->run(); !done) return db::unable("save incoming email notification state", done.error());
  return {};
}

Result<KnownMessages> known_messages(const Database& database, std::int64_t account_id, const std::string& mailbox,
                                     std::optional<std::uint32_t> uid_validity) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare(
      "SELECT id, uid, is_read, is_starred, read_override, starred_override, attachments_json FROM incoming_emails "
      "WHERE smtp_account_id = ?1 AND mailbox = ?2 AND uid_validity = ?3");
  if (!statement) return db::unable("check the incoming message cache", statement.error());
  statement->bind(1, account_id).bind(2, mailbox).bind(3, uid_validity_key(uid_validity));
  KnownMessages known;
  for (;;) {
    auto row = statement->step();
    if (!row) return db::unable("check the incoming message cache", row.error());
    if (!*row) break;
    known[static_cast<std::uint32_t>(statement->get_int("uid"))] =
        KnownMessage{statement->get_int("id"), statement->get_bool("is_read"), statement->get_bool("is_starred"),
                     statement->get_optional_int("read_override"), statement->get_optional_int("starred_override"),
                     cache_is_current(statement->get_text("attachments_json"))};
  }
  return known;
}

Result<StoreOutcome> store_messages(const Database& database, const StoreInput& input) {
  // Everything that needs no database is made before the transaction, so it stays short.
  std::vector<std::string> attachment_lists, digests;
  attachment_lists.reserve(input.messages.size());
  digests.reserve(input.messages.size());
  for (const auto& message : input.messages) {
    digests.push_back(body_digest(message.text_body, message.html_body));
    std::vector<models::IncomingAttachment> described;
    for (const auto& attachment : message.attachments) described.push_back(attachment_metadata(attachment));
    attachment_lists.push_back(models::to_json_text(described));
  }
  struct FlagWrite {
    std::int64_t id;
    bool is_read, is_starred;
  };
  std::vector<FlagWrite> flag_writes;
  for (const auto& update : input.flag_updates) {
    auto found = input.known.find(update.uid);
    if (found == input.known.end()) continue;
    const KnownMessage& known = found->second;
    const bool is_read = known.read_override ? *known.read_override != 0 : update.seen;
    const bool is_starred = known.starred_override ? *known.starred_override != 0 : update.flagged;
    if (is_read != known.is_read || is_starred != known.is_starred) flag_writes.push_back({known.id, is_read, is_starred});
  }

  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // Immediate: this writer waits for the write lock up front instead of failing on an upgrade.
  const auto began = std::chrono::steady_clock::now();
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("save incoming messages", transaction.error());

  StoreOutcome outcome;
  reply::Senders senders;
  if (input.monitoring && input.any_uid_chosen) {
    auto read = reply_senders(*connection, input.account_id);
    if (!read) return std::unexpected(read.error());
    senders = std::move(*read);
  }
  const std::string key = reading_key(senders);
  if (input.any_uid_chosen && input.last) {
    for (const auto& write : flag_writes) {
      auto update = connection->prepare_cached(
          "UPDATE incoming_emails SET is_read = ?1, is_starred = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3");
      if (!update) return db::unable("cache an incoming message", update.error());
      update->bind(1, write.is_read).bind(2, write.is_starred).bind(3, write.id);
      if (auto done = update->run(); !done) return db::unable("cache an incoming message", done.error());
    }
  }
  if (input.any_uid_chosen) {
    const std::int64_t validity = uid_validity_key(input.uid_validity);
    auto renumbered = has_other_validity(*connection, input);
    if (!renumbered) return std::unexpected(renumbered.error());
    for (std::size_t i = 0; i < input.messages.size(); ++i) {
      const ParsedIncomingMessage& m = input.messages[i];
      auto known = input.known.find(m.uid);
      bool is_new = known == input.known.end();
      bool cache_current = !is_new && known->second.attachments_current;
      if (is_new && *renumbered) {
        auto earlier = take_earlier_copy(*connection, input, m, digests[i]);
        if (!earlier) return std::unexpected(earlier.error());
        if (*earlier) {
          is_new = false;
          cache_current = (*earlier)->attachments_current;
        }
      }
      auto upsert = connection->prepare_cached(
          "INSERT INTO incoming_emails (smtp_account_id, mailbox, uid_validity, uid, message_id, in_reply_to, "
          "reference_ids, auto_submitted, precedence, sender_name, sender_email, to_line, cc_line, subject, "
          "received_at, snippet, text_body, html_body, attachments_json, is_read, is_starred, body_digest, local_folder, "
          "stored_run) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
          "CASE WHEN EXISTS (SELECT 1 FROM blocked_inbox_senders WHERE email = lower(?11)) THEN 'spam' ELSE 'inbox' END, "
          // The run that stores the row, named here so the insert needs no second write by the trigger.
          "COALESCE((SELECT started_at FROM program_runs ORDER BY rowid DESC LIMIT 1), '')) "
          "ON CONFLICT (smtp_account_id, mailbox, uid_validity, uid) DO UPDATE SET "
          "message_id = excluded.message_id, in_reply_to = excluded.in_reply_to, "
          "reference_ids = excluded.reference_ids, auto_submitted = excluded.auto_submitted, "
          "precedence = excluded.precedence, sender_name = excluded.sender_name, "
          "sender_email = excluded.sender_email, to_line = excluded.to_line, cc_line = excluded.cc_line, "
          "subject = excluded.subject, received_at = excluded.received_at, snippet = excluded.snippet, "
          "text_body = excluded.text_body, html_body = excluded.html_body, body_digest = excluded.body_digest, "
          "attachments_json = CASE WHEN instr(attachments_json, '\"isAvailable\"') > 0 THEN attachments_json "
          "ELSE excluded.attachments_json END, "
          "is_read = COALESCE(read_override, excluded.is_read), "
          "is_starred = COALESCE(starred_override, excluded.is_starred), updated_at = CURRENT_TIMESTAMP "
          "RETURNING id");
      if (!upsert) return db::unable("cache an incoming message", upsert.error());
      upsert->bind(1, input.account_id).bind(2, input.mailbox).bind(3, validity).bind(4, static_cast<std::int64_t>(m.uid));
      upsert->bind(5, m.message_id).bind(6, m.in_reply_to).bind(7, m.reference_ids).bind(8, m.auto_submitted);
      upsert->bind(9, m.precedence).bind(10, m.sender_name).bind(11, m.sender_email).bind(12, m.to_line);
      upsert->bind(13, m.cc_line).bind(14, m.subject).bind(15, m.received_at).bind(16, m.snippet);
      upsert->bind(17, m.text_body).bind(18, m.html_body).bind(19, attachment_lists[i]);
      upsert->bind(20, m.is_read).bind(21, m.is_starred).bind(22, digests[i]);
      auto row = upsert->step();
      if (!row) return db::unable("cache an incoming message", row.error());
      if (!*row) return unable("locate the cached incoming message", "the stored row was not returned");
      const std::int64_t id = upsert->get_int_at(0);
      upsert->reset();

      if (!is_new) {
        auto forget = connection->prepare_cached("DELETE FROM stop_reply_readings WHERE incoming_email_id = ?1");
        if (!forget) return db::unable("cache an incoming message", forget.error());
        forget->bind(1, id);
        if (auto done = forget->run(); !done) return db::unable("cache an incoming message", done.error());
      }
      if (!cache_current) {
        if (auto done = refresh_attachments(*connection, id, m); !done) return std::unexpected(done.error());
      }
      if (is_new) {
        ++outcome.new_messages;
        if (input.monitoring) {
          auto changed = decide_stop_reply(*connection, stop_reply(m, id, input.account_id, senders), key);
          if (!changed) return std::unexpected(changed.error());
          if (*changed) outcome.contacts_changed = true;
        }
      }
    }
    if (input.monitoring && input.last) {
      auto rows = catch_up_rows(*connection, input.account_id, key);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows) {
        unsubscribe::StopReplyMessage message{r.sender_email,   r.message_id, r.in_reply_to, r.reference_ids,
                                              r.auto_submitted, r.precedence, r.text_body,   r.html_body,
                                              r.id,             input.account_id,
                                              reply::reads_plain_text(r.text_body, r.html_body),
                                              r.subject,        &senders,
                                              r.is_stop};
        auto changed = decide_stop_reply(*connection, message, key);
        if (!changed) return std::unexpected(changed.error());
        if (*changed) outcome.contacts_changed = true;
      }
    }
  }

  if (!input.last) {
    if (auto committed = transaction->commit(); !committed) {
      return db::unable("commit incoming messages", committed.error());
    }
    outcome.transaction_time = std::chrono::steady_clock::now() - began;
    return outcome;
  }
  auto mark = connection->prepare(
      "UPDATE imap_accounts SET last_synced_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, last_error = ?1 "
      "WHERE smtp_account_id = ?2");
  if (!mark) return db::unable("save IMAP sync status", mark.error());
  mark->bind(1, input.note).bind(2, input.account_id);
  if (auto done = mark->run(); !done) return db::unable("save IMAP sync status", done.error());
  auto announced = unannounced(*connection, input);
  if (!announced) return std::unexpected(announced.error());
  outcome.notification_count = *announced;
  if (auto saved = save_notification_cursor(*connection, input.account_id, input.mailbox, input.uid_validity,
                                            input.uid_to_save);
      !saved) {
    return std::unexpected(saved.error());
  }
  if (auto committed = transaction->commit(); !committed) return db::unable("commit incoming messages", committed.error());
  outcome.transaction_time = std::chrono::steady_clock::now() - began;
  return outcome;
}

}  // namespace quillmarsh::imap_client
