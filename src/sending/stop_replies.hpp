#pragma once
// Replies that say STOP: recognised, attributed to the campaign delivery they answer, and turned
// into an unsubscribe, all inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/reply_text.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::unsubscribe {

// One stored incoming message, borrowed from the caller.
struct StopReplyMessage {
  std::string_view sender_email;
  std::string_view message_id;
  std::string_view in_reply_to;
  std::string_view reference_ids;
  std::string_view auto_submitted;
  std::string_view precedence;
  std::string_view text_body;
  std::string_view html_body;
  std::int64_t incoming_email_id = 0;
  std::int64_t smtp_account_id = 0;
  bool has_plain_text = false;  // read text_body; otherwise the text comes from html_body
  // What anchors the quote in any language: the message's subject and who sent what it answers.
  std::string_view subject;
  const reply::Senders* senders = nullptr;
  // What an earlier reading of the message with the same senders found (a STOP reply or not): its
  // text is not read again.
  std::optional<bool> is_stop;
};

// The reply's own words: quoted lines, signatures and the quoted original left out; `text_hashes`
// are those of the message it answers (`reply::original_text_hashes`), when known.
std::string reply_text(const StopReplyMessage& message, std::string_view text_hashes = {});

// The text hashes of the campaign message a reply from `sender_email` answers, found as a STOP
// reply's delivery is (by the Message-IDs it names, else the sender's latest delivery through the
// account or its rotation partners); empty when none is known.
Result<std::string> answered_text_hashes(db::Connection& connection, std::int64_t smtp_account_id,
                                         std::string_view sender_email, std::string_view in_reply_to,
                                         std::string_view reference_ids);

// The Message-IDs of In-Reply-To then References, cleaned, lower-cased, first appearance kept.
std::vector<std::string> referenced_message_ids(std::string_view in_reply_to, std::string_view reference_ids);

// On a connection whose transaction the caller holds. True when a contact became unsubscribed.
// The text is read only once a delivery it may answer is found; `is_stop`, when given, receives what
// the message's own fields say, or stays empty when they were not read.
Result<bool> process_stop_reply(db::Connection& connection, const StopReplyMessage& message,
                                std::optional<bool>* is_stop = nullptr);

}  // namespace quillmarsh::unsubscribe
