/*
 * Decides whether a stored incoming message is a STOP reply to a campaign delivery and, if so,
 * writes the unsubscribe. Control runs from cheap to costly: header checks, two settings queries,
 * the search for the answered delivery, the reading of the text, then four writes. The delivery
 * found supplies the text hashes that help tell the sender's own words from the quoted original,
 * and the ids stored with the event. No transaction is opened here, so after a failed write the
 * earlier ones stand until the caller rolls back.
 */
#include "sending/stop_replies.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "common/address.hpp"
#include "common/reply_text.hpp"
#include "common/text.hpp"

namespace quillmarsh::unsubscribe {

namespace {

// The views point into `text`, which must outlive them. Blank input gives an empty list.
std::vector<std::string_view> words(std::string_view text) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // With trailing white space the last round starts at the end of the text, so `i == start` and
    // no empty word is added.
    if (i > start) found.push_back(text.substr(start, i - start));
  }
  return found;
}

// `kind` is a view, which works because both lookups pass string literals. The hashes are an owned
// copy, so they stay usable once the statement is gone.
struct Attribution {
  std::int64_t delivery_id = 0;
  std::int64_t campaign_id = 0;
  std::int64_t contact_id = 0;
  std::string_view kind;
  std::string text_hashes;  // of the message the delivery sent, see reply::original_text_hashes
};

using Found = Result<std::optional<Attribution>>;

// Three results must be kept apart: an error when the step failed, an empty optional when no row
// matched, and a filled one for a hit. Callers go on to another lookup only after the empty one.
Found attribution_row(db::Statement& statement, std::string_view step, std::string_view kind) {
  auto row = statement.step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return std::optional<Attribution>();
  const auto hashes = statement.get_blob("text_hashes");
  return std::optional<Attribution>(Attribution{statement.get_int("delivery_id"), statement.get_int("campaign_id"),
                                                statement.get_int("contact_id"), kind,
                                                std::string(hashes.begin(), hashes.end())});
}

// Ids are tried in the order given, so the message named in In-Reply-To wins over older ones in
// References. The contact's address must match as well: an id quoted by somebody else attributes
// nothing.
Found by_message_id(db::Connection& connection, const std::vector<std::string>& ids, const std::string& sender) {
  constexpr std::string_view step = "match the unsubscribe reply";
  for (const auto& id : ids) {
    auto statement = connection.prepare_cached(
        "SELECT d.id AS delivery_id, d.campaign_id, d.contact_id, d.text_hashes FROM deliveries d "
        "JOIN contacts c ON c.id = d.contact_id "
        "WHERE lower(d.outbound_message_id) = ?1 AND lower(trim(c.email)) = ?2 ORDER BY d.id DESC LIMIT 1");
    if (!statement) return db::unable(step, statement.error());
    // Only the column side is folded in the SQL, so both values must arrive trimmed and
    // lower-cased.
    statement->bind(1, id).bind(2, sender);
    auto found = attribution_row(*statement, step, "message_id");
    // A failure ends the search just as a hit does; only a clean miss moves on to the next id.
    if (!found || *found) return found;
  }
  return std::optional<Attribution>();
}

// The sender's latest delivery through the receiving account or, failing that, through any account of
// the rotation that sends from the same address (and so shares its mailbox).
Found by_sender(db::Connection& connection, std::int64_t smtp_account_id, const std::string& sender) {
  constexpr std::string_view step = "attribute the unsubscribe reply";
  // The first sort key is 1 for the receiving account and 0 for its partners, so it outranks the
  // date: for a reply received by account 7, a delivery sent on day 1 through 7 beats one sent on
  // day 3 through partner 9. An account with a blank from_email has no partners, and only
  // successful deliveries of the last 180 days count.
  auto statement = connection.prepare_cached(
      "SELECT d.id AS delivery_id, d.campaign_id, d.contact_id, d.text_hashes FROM deliveries d "
        "JOIN contacts c ON c.id = d.contact_id "
      "WHERE (d.smtp_account_id = ?1 OR d.smtp_account_id IN (SELECT s.id FROM smtp_accounts s "
      "JOIN smtp_accounts r ON r.id = ?1 AND trim(r.from_email) <> '' "
      "WHERE lower(trim(s.from_email)) = lower(trim(r.from_email)))) "
      "AND lower(trim(c.email)) = ?2 AND d.status = 'successful' AND d.sent_at >= datetime('now', '-180 days') "
      "ORDER BY d.smtp_account_id = ?1 DESC, d.sent_at DESC, d.id DESC LIMIT 1");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, smtp_account_id).bind(2, sender);
  return attribution_row(*statement, step, "sender_fallback");
}

// A single integer of a one-row query; a missing row is a failure with `missing` as its cause.
Result<std::int64_t> read_flag(db::Connection& connection, std::string_view sql, std::int64_t key,
                               std::string_view step, std::string_view missing) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return db::unable(step, statement.error());
  // Key 0 marks a query without a parameter, such as the one on the settings row.
  if (key != 0) statement->bind(1, key);
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return unable(step, missing);
  return statement->get_int_at(0);
}

// Returns the number of rows changed. Zero rows is a success, so callers for whom that matters
// must look at the count.
Result<std::int64_t> run(db::Connection& connection, std::string_view sql, std::string_view step,
                         const std::function<void(db::Statement&)>& bind) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return db::unable(step, statement.error());
  bind(*statement);
  auto changed = statement->run();
  if (!changed) return db::unable(step, changed.error());
  return *changed;
}

// The campaign delivery a reply answers: the one whose Message-ID it names, else the sender's latest.
Found answered_delivery(db::Connection& connection, std::int64_t smtp_account_id, const std::string& sender,
                        std::string_view in_reply_to, std::string_view reference_ids) {
  auto found = by_message_id(connection, referenced_message_ids(in_reply_to, reference_ids), sender);
  // The sender fallback runs only after a clean miss; a database error is passed up and not hidden
  // behind a weaker match.
  if (!found || *found) return found;
  return by_sender(connection, smtp_account_id, sender);
}

}  // namespace

// Works on a copy of the senders because the hashes have to be added and the message holds them as
// const. Without senders a default set is used.
std::string reply_text(const StopReplyMessage& message, std::string_view text_hashes) {
  reply::Senders senders = message.senders ? *message.senders : reply::Senders{};
  senders.original = text_hashes;
  // The flag decides, not the content: a message flagged as having plain text is read from
  // text_body even when that is empty.
  return message.has_plain_text ? reply::from_plain(message.text_body, senders, message.subject)
                                : reply::from_html(message.html_body, senders, message.subject);
}

Result<std::string> answered_text_hashes(db::Connection& connection, std::int64_t smtp_account_id,
                                         std::string_view sender_email, std::string_view in_reply_to,
                                         std::string_view reference_ids) {
  const std::string sender = text::ascii_lower(text::trim(sender_email));
  // An address that is not valid can match no delivery, so the answer is "no hashes" and not an
  // error.
  if (!address::is_valid(sender)) return std::string();
  auto found = answered_delivery(connection, smtp_account_id, sender, in_reply_to, reference_ids);
  if (!found) return fail(found.error());
  return *found ? std::move((*found)->text_hashes) : std::string();
}

std::vector<std::string> referenced_message_ids(std::string_view in_reply_to, std::string_view reference_ids) {
  static constexpr std::string_view kStrip = "\"'(),;<>[]";
  std::vector<std::string> ids;
  for (std::string_view header : {in_reply_to, reference_ids}) {
    for (std::string_view raw : words(header)) {
      std::string token = text::trim(raw);
      std::string_view view(token);
      while (!view.empty() && kStrip.find(view.front()) != std::string_view::npos) view.remove_prefix(1);
      while (!view.empty() && kStrip.find(view.back()) != std::string_view::npos) view.remove_suffix(1);
      std::string id = text::ascii_lower(text::trim(view));
      // Words without an "@", such as stray comment text in the header, are not taken as ids.
      if (id.empty() || id.find('@') == std::string::npos) continue;
      // Replies often repeat the In-Reply-To id in References; dropping the repeat saves a query
      // and keeps the earlier position.
      if (std::ranges::find(ids, id) != ids.end()) continue;
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

// Returns true only when a contact row changed. False covers the other outcomes that are not
// errors, including a STOP from somebody already unsubscribed, whose event is still recorded.
Result<bool> process_stop_reply(db::Connection& connection, const StopReplyMessage& message,
                                std::optional<bool>* is_stop) {
  // The message's own fields decide whether it is a STOP reply at all; the reading of its text is the
  // costly part, so it waits until a delivery the message may answer is found.
  std::optional<bool> own = message.is_stop;
  // Keeps the verdict so a later says_stop does not read the text again, and passes it to the
  // caller. Returns that never come through here leave `is_stop` untouched.
  const auto settle = [&](bool verdict) {
    own = verdict;
    if (is_stop) *is_stop = verdict;
    return verdict;
  };
  // says_stop captures this view by reference, so it sees the hashes assigned further down. It
  // must be filled before the text is read for a found delivery.
  std::string_view text_hashes;
  const auto says_stop = [&] {
    return own ? settle(*own) : settle(reply::says_stop(reply_text(message, text_hashes)));
  };
  const std::string auto_submitted = text::trim(message.auto_submitted);
  const std::string precedence = text::ascii_lower(text::trim(message.precedence));
  const std::string trimmed_sender = text::trim(message.sender_email);
  // Automatic and bulk mail is settled as "not STOP", overriding even an earlier verdict in
  // message.is_stop. "Auto-Submitted: No" passes, while "auto-replied" does not.
  if ((!auto_submitted.empty() && text::ascii_lower(auto_submitted) != "no") || precedence == "bulk" ||
      precedence == "junk" || precedence == "list" || !address::is_valid(trimmed_sender)) {
    return settle(false);
  }
  const std::string sender = text::ascii_lower(trimmed_sender);

  auto monitoring = read_flag(connection, "SELECT unsubscribe_monitoring_enabled FROM settings WHERE id = 1", 0,
                              "read unsubscribe settings", "the settings row is missing");
  // Without the settings row a reply that does not say STOP is still no unsubscribe.
  if (!monitoring) return says_stop() ? fail(monitoring.error()) : Result<bool>(false);
  // With monitoring off nothing is settled, so the caller does not take this for a verdict on the
  // text.
  if (*monitoring == 0) return false;
  auto recorded = read_flag(connection, "SELECT COUNT(*) FROM unsubscribe_events WHERE incoming_email_id = ?1",
                            message.incoming_email_id, "inspect unsubscribe events", "no count");
  if (!recorded) return fail(recorded.error());
  // One event per incoming message: processing the same stored message again writes nothing more.
  if (*recorded > 0) return false;

  auto found = answered_delivery(connection, message.smtp_account_id, sender, message.in_reply_to, message.reference_ids);
  if (!found) return fail(found.error());
  if (!*found) return false;
  // Owns the hashes that `text_hashes` views next, so it has to live until says_stop has run.
  const Attribution attribution = std::move(**found);
  text_hashes = attribution.text_hashes;
  if (!says_stop()) return false;

  // The verdict is settled by now, so `is_stop` receives true even when the campaign's switch
  // turns the result into false.
  auto enabled = read_flag(connection, "SELECT unsubscribe_enabled FROM campaigns WHERE id = ?1", attribution.campaign_id,
                           "read campaign unsubscribe settings", "the campaign no longer exists");
  if (!enabled) return fail(enabled.error());
  if (*enabled == 0) return false;

  // Written before the contact is updated and whatever that update finds, so a repeated STOP in a
  // new message gets its own event.
  auto inserted = run(connection,
                      "INSERT INTO unsubscribe_events (incoming_email_id, contact_id, campaign_id, delivery_id, "
                      "smtp_account_id, sender_email, incoming_message_id, matched_keyword, attribution) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'STOP', ?8)",
                      "record the unsubscribe event", [&](db::Statement& s) {
                        s.bind(1, message.incoming_email_id).bind(2, attribution.contact_id);
                        s.bind(3, attribution.campaign_id).bind(4, attribution.delivery_id);
                        // A view that was never set has no data pointer, which would bind as null.
                        s.bind(5, message.smtp_account_id).bind(6, sender).bind(7, std::string(message.message_id));
                        s.bind(8, attribution.kind);
                      });
  if (!inserted) return fail(inserted.error());
  // Matches by address and not by contact_id, so each contact row sharing the address is
  // unsubscribed. Deleted rows keep their status.
  auto unsubscribed = run(connection,
                          "UPDATE contacts SET status = 'unsubscribed', updated_at = CURRENT_TIMESTAMP "
                          "WHERE lower(trim(email)) = ?1 AND status NOT IN ('deleted', 'unsubscribed')",
                          "update the unsubscribing contact", [&](db::Statement& s) { s.bind(1, sender); });
  if (!unsubscribed) return fail(unsubscribed.error());
  // Covers the address in all campaigns, not just the answered one. Only deliveries still waiting
  // are suppressed; clearing next_attempt_at leaves them no retry time.
  auto stopped = run(connection,
                     "UPDATE deliveries SET status = 'suppressed', provider_response = 'Contact unsubscribed by replying STOP', "
                     "error_category = 'unsubscribe', next_attempt_at = NULL, updated_at = CURRENT_TIMESTAMP "
                     "WHERE status IN ('pending', 'retrying') "
                     "AND contact_id IN (SELECT id FROM contacts WHERE lower(trim(email)) = ?1)",
                     "stop queued delivery to this contact", [&](db::Statement& s) { s.bind(1, sender); });
  if (!stopped) return fail(stopped.error());
  auto noted = run(connection,
                   "INSERT INTO campaign_events (campaign_id, delivery_id, event_type, detail) VALUES (?1, ?2, 'unsubscribed', ?3)",
                   "update the campaign unsubscribe report", [&](db::Statement& s) {
                     s.bind(1, attribution.campaign_id).bind(2, attribution.delivery_id);
                     s.bind(3, sender + " unsubscribed by replying STOP.");
                   });
  if (!noted) return fail(noted.error());
  // Zero when the matching contacts were already unsubscribed or deleted.
  return *unsubscribed > 0;
}

}  // namespace quillmarsh::unsubscribe
