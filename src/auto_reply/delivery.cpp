/*
 * Sends a prepared reply and records what became of it. Errors before or during the send are
 * returned as failures; once the send has succeeded, later trouble becomes a warning in the
 * history and no failure is returned, so the message is not reported as unsent. A contact note is
 * added after the first history write, and the row is written again if warnings were gathered. An
 * outcome that cannot be written goes through keep_outcome.
 */
#include "auto_reply/delivery.hpp"

#include <chrono>
#include <ctime>

#include "auto_reply/history.hpp"
#include "common/text.hpp"

namespace quillmarsh::auto_reply {

namespace {

// gmtime_r fills the local struct, so no static buffer is shared between threads. A result such as
// "2031-04-09 07:05 UTC" has 20 characters and fits the buffer with its terminator.
std::string utc_minute_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &parts);
  return buffer;
}

// The reply reached the server, so its outcome must be written: with the data folder's spare room
// when the disk is full, else held by this run and written by a later pass.
void keep_outcome(const Database& database, std::int64_t incoming_email_id, const HistoryEntry& entry) {
  if (update_history(database, incoming_email_id, entry)) return;
  if (database.release_space_reserve() && update_history(database, incoming_email_id, entry)) return;
  hold_outcome(database, incoming_email_id, entry);
}

}  // namespace

// A reply refers to its parent and to the chain before it, oldest first: earlier references "m1
// m2" and message id "m3" give "m1 m2 m3". Without a message id both fields stay unset, even when
// earlier references exist.
AutoReplyHeaders reply_headers(const Candidate& candidate) {
  AutoReplyHeaders headers;
  const std::string message_id = text::trim(candidate.message_id);
  if (message_id.empty()) return headers;
  headers.in_reply_to = message_id;
  const std::string earlier = text::trim(candidate.reference_ids);
  headers.references = earlier.empty() ? message_id : earlier + " " + message_id;
  return headers;
}

// True means a contact row was changed, which the caller uses to decide on a sync. A blank note or
// a sender with no matching active contact gives false, not an error. Notes holding just spaces
// are replaced; existing text is kept and the new line goes below it.
Result<bool> append_contact_note(const Database& database, std::string_view sender_email, std::string_view note) {
  const std::string trimmed = text::trim(note);
  if (trimmed.empty()) return false;
  const std::string line = "[Auto reply suggestion \xC2\xB7 " + utc_minute_now() + "] " + trimmed;
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // contacts.email compares without ASCII case (its NOCASE collation) and is indexed.
  auto statement = connection->prepare(
      "UPDATE contacts SET notes = CASE WHEN trim(notes, ' ') = '' THEN ?2 ELSE notes || char(10) || ?2 END, "
      "updated_at = CURRENT_TIMESTAMP "
      "WHERE email = ?1 AND status <> 'deleted' "
      "AND archived_at IS NULL");
  if (!statement) return db::unable("add the suggestion to the contact note", statement.error());
  statement->bind(1, sender_email).bind(2, line);
  auto changed = statement->run();
  if (!changed) return db::unable("add the suggestion to the contact note", changed.error());
  return *changed > 0;
}

runtime::Task<std::optional<AutoReplyFailure>> deliver_reply(Database database, Candidate candidate,
                                                           PreparedReply reply, PassSeams seams) {
  models::SendIndividualEmailInput input;
  input.smtp_account_id = candidate.smtp_account_id;
  input.to_email = candidate.sender_email;
  input.recipient_name = candidate.sender_name;
  input.subject = reply.subject;
  input.text_body = reply.body;
  input.attachments = std::move(reply.attachments);
  AutoReplyHeaders headers = reply_headers(candidate);
  // Obtained before the send, so a failure here ends the message with nothing sent.
  auto message_id = reply_message_id(database, candidate);
  if (!message_id) co_return AutoReplyFailure::classify(message_id.error());
  headers.message_id = std::move(*message_id);

  // Two statements, not a conditional over two co_awaits: GCC 12 destroys such temporaries twice.
  std::optional<ReplySendResult> sent_or;
  if (seams.send) {
    // A send function in the seams takes precedence over the runtime. database is not moved,
    // because the outcome is still to be written with it.
    sent_or = co_await seams.send(database, std::move(input), std::move(headers));
  } else if (seams.runtime) {
    sent_or = co_await send_reply(*seams.runtime, database, std::move(input), std::move(headers));
  } else {
    co_return AutoReplyFailure::with_flag("The individual email stopped unexpectedly: no runtime to send on", true);
  }
  ReplySendResult sent = std::move(*sent_or);
  if (!sent) co_return AutoReplyFailure::with_flag(sent.error().message, sent.error().transient);

  HistoryEntry entry;
  entry.agent_id = reply.agent_id;
  entry.rule_id = reply.rule_id;
  entry.mode = reply.mode;
  entry.action = "reply";
  entry.status = sent->warning ? "sent_with_warning" : "sent";
  entry.reply_subject = reply.subject;
  entry.reply_body = reply.body;
  entry.detail = reply.detail;
  entry.attachment_names = reply.attachment_names;

  // This form takes no contact note, so its outcome is final at once and goes straight to
  // keep_outcome. A local record warning replaces the prepared detail.
  if (reply.off_hours_form) {
    if (sent->warning) entry.detail = "Off-hours reply sent. Local record warning: " + *sent->warning;
    keep_outcome(database, candidate.id, entry);
    co_return std::nullopt;
  }

  std::vector<std::string> warnings;
  if (sent->warning) warnings.push_back("Local record warning: " + *sent->warning);
  // Tells whether the latest form of entry reached the history; the second write below sets it
  // again.
  bool written = true;
  // Written before the contact note is attempted, so the row already shows the reply as sent while
  // the remaining work runs.
  if (auto updated = update_history(database, candidate.id, entry); !updated) {
    written = false;
    warnings.push_back("History warning: " + updated.error());
  }
  auto appended = append_contact_note(database, candidate.sender_email, reply.contact_note);
  if (!appended) {
    warnings.push_back("Contact note warning: " + appended.error());
  } else if (*appended) {
    if (auto synced = database.sync_contacts(); !synced) {
      warnings.push_back("Contact sync warning: " + synced.error());
    }
  }
  // The second write carries the warnings and also serves as a retry. If the first write failed
  // and this one succeeds, the row ends as "sent_with_warning" with the history warning in its
  // detail, and keep_outcome is not needed.
  if (!warnings.empty()) {
    entry.status = "sent_with_warning";
    entry.detail = reply.warning_prefix;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i > 0) entry.detail += ' ';
      entry.detail += warnings[i];
    }
    written = update_history(database, candidate.id, entry).has_value();
  }
  if (!written) keep_outcome(database, candidate.id, entry);
  co_return std::nullopt;
}

}  // namespace quillmarsh::auto_reply
