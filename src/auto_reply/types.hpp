#pragma once
// What every step of the auto-reply pass hands to the next: the pending message, the history
// values of one write, a path's failure and the seams tests replace.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/reply_text.hpp"
#include "sending/mailer.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::auto_reply {

// One pending incoming message, read by the selection and handed read-only to a path.
struct Candidate {
  std::int64_t id = 0;
  std::int64_t smtp_account_id = 0;
  std::string sender_name;
  std::string sender_email;
  std::string subject;
  std::string text_body;
  std::string html_body;
  std::string auto_submitted;
  std::string precedence;
  std::string contact_language;  // the sender's live contact, newest first; empty when none
  // Who sent what the message may answer: the receiving account and those sharing its mailbox.
  reply::Senders senders;
  // For the reply's In-Reply-To and References (as stored, angle brackets included).
  std::string message_id;
  std::string reference_ids;
  // The history row's attempt count when the message was selected; none without a row. A failure
  // that comes before this pass's own claim is counted against it.
  std::optional<std::int64_t> history_attempts;
  // The start of this run of the program (RFC 3339), kept with each claim: a claim of another run
  // was left by a run that stopped, and is taken over at once.
  std::string run_started_at;
};

// A path's failure for one message: shown unchanged, retried only when transient.
struct AutoReplyFailure {
  std::string message;
  bool transient = false;

  // Classified by the words of the message (see is_transient_message).
  static AutoReplyFailure classify(std::string message);
  static AutoReplyFailure with_flag(std::string message, bool transient) { return {std::move(message), transient}; }
};

// The values of one write to a history row.
struct HistoryEntry {
  std::optional<std::int64_t> agent_id;
  std::optional<std::int64_t> rule_id;
  std::string mode;
  std::string action;
  std::string status;
  std::string reply_subject;
  std::string reply_body;
  std::string detail;
  std::vector<std::string> attachment_names;
};

// A sent reply: the server's answer and, when the local records failed, the warning sentence.
struct SentReply {
  std::string reply;
  std::optional<std::string> warning;
};
using ReplySendResult = std::expected<SentReply, mailer::SendError>;

// How an automatic reply leaves, beyond the individual-send input: verbatim (no placeholders or
// spintax filled), marked Auto-Submitted and threaded to the message it answers.
struct AutoReplyHeaders {
  std::string in_reply_to;  // the incoming Message-ID, empty when it had none
  std::string references;   // its References followed by its Message-ID
  // The reply's own Message-ID (no angle brackets), made once per history row: a reply sent again
  // after a crash is the same message to the recipient, and its Sent copy is kept once.
  std::string message_id;
};

using ReplySender =
    std::function<runtime::Task<ReplySendResult>(Database, models::SendIndividualEmailInput, AutoReplyHeaders)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// What a pass runs with besides the database. The callers give the runtime whose blocking pool
// sends the replies; tests replace the sender and the clock (empty members mean the real ones).
struct PassSeams {
  runtime::Runtime* runtime = nullptr;
  ReplySender send;  // the individual-send routine
  Clock now;         // the local business-hours clock (read through the process's time zone)
};

}  // namespace quillmarsh::auto_reply
