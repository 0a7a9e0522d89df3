#pragma once
// Every automatic reply leaves through deliver_reply: the send, the history row, the sender's
// contact note and its contact-sync run, with bookkeeping failures after the send kept as warnings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh::auto_reply {

// What a path hands over once it has claimed the message and prepared the answer.
struct PreparedReply {
  std::string mode;  // "off_hours", "rule" or "ai"
  std::optional<std::int64_t> agent_id;
  std::optional<std::int64_t> rule_id;
  std::string subject;
  std::string body;
  std::vector<models::CampaignAttachmentInput> attachments;
  std::vector<std::string> attachment_names;
  std::string detail;  // of the first history update
  // The off-hours form: no contact note, no contact sync, and a failed history update fails the message.
  bool off_hours_form = false;
  std::string warning_prefix;  // full form: "Rule-based reply sent. ", "AI reply sent. "
  std::string contact_note;    // full form; blank writes nothing
};

// Sends the reply and completes its history; nothing, or the failure of the message.
runtime::Task<std::optional<AutoReplyFailure>> deliver_reply(Database database, Candidate candidate,
                                                           PreparedReply reply, PassSeams seams);

// Appends "[Auto reply suggestion · <UTC time>] <note>" to the sender's live contacts; true when
// a row changed. A blank note changes nothing.
Result<bool> append_contact_note(const Database& database, std::string_view sender_email, std::string_view note);

// The threading values of a reply to the candidate.
AutoReplyHeaders reply_headers(const Candidate& candidate);

// The individual-send routine of the inbox as automatic replies use it: verbatim, Auto-Submitted,
// threaded to the message answered.
runtime::Task<ReplySendResult> send_reply(runtime::Runtime& runtime, Database database,
                                        models::SendIndividualEmailInput input, AutoReplyHeaders headers);

}  // namespace quillmarsh::auto_reply
