#pragma once
// The auto-reply history: one row per incoming message taken up by the pass. The row is the lock
// against answering twice (the claim), the record the user reads, the input of the 24-hour limits
// and the schedule of retries. Every operation opens its own connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_reply/types.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

// A claim older than this counts as abandoned (a pass that stopped half-way).
inline constexpr int kStaleClaimMinutes = 5;
// The datetime() modifier of the stale-claim age, bound as a parameter.
std::string stale_claim_modifier();

// True when the message (ASCII-lowered) names a failure that may pass on its own.
bool is_transient_message(std::string_view message);

// Seconds until the next attempt after `attempts` attempts: 30 s doubling, at most one hour.
std::int64_t retry_delay_seconds(std::int64_t attempts);

// A skip record of a path: action "skip", status "skipped", the reason as detail.
HistoryEntry skip_entry(std::string mode, std::string detail, std::optional<std::int64_t> agent_id = std::nullopt);

// Takes the message for this pass: true when its row was created or taken over.
Result<bool> claim_history(const Database& database, const Candidate& candidate, const HistoryEntry& entry,
                           std::int64_t attempt_limit);
// The Message-ID of the row's reply: made and stored at its first send, read back at every later
// one. A reply is sent only once this is stored.
Result<std::string> reply_message_id(const Database& database, const Candidate& candidate);
// Records a skip (or any final state) unless the row is already final or freshly claimed.
Result<bool> record_history(const Database& database, const Candidate& candidate, const HistoryEntry& entry);
// The outcome after sending, on the row of the message.
Status update_history(const Database& database, std::int64_t incoming_email_id, const HistoryEntry& entry);
// Marks the row failed with its error kind and retry time; creates it when missing.
Status record_failure(const Database& database, const Candidate& candidate, std::string_view mode,
                      const AutoReplyFailure& failure, std::int64_t attempt_limit);

// What an abandoned claim (its run ended) whose attempts are used up becomes: "failed", with this
// reason, never "processing" for good. The second form is for a reply whose send had begun.
inline constexpr std::string_view kStoppedWhileSending =
    "The program was stopped while this reply was being sent; it was not sent again";
inline constexpr std::string_view kStoppedMayHaveReached =
    ", though it may already have reached the recipient's server";

// Settles abandoned claims before a pass selects: a row whose reply's Sent copy is kept was sent
// (it is recorded so, never sent again); one whose attempts are used up fails with the reason
// above. Rows whose outcome this run holds in memory are left alone. Returns one line
// ("<sender>: <reason>") per row that failed.
Result<std::vector<std::string>> settle_abandoned_claims(const Database& database, db::Connection& connection,
                                                         std::string_view run, std::int64_t attempt_limit);

// Outcomes of replies the server accepted that could not be written (a full disk), held by this
// run and written again by every later pass until they are. The claim of a held row is this
// run's, so no pass of it takes the message up again.
void hold_outcome(const Database& database, std::int64_t incoming_email_id, HistoryEntry entry);
// Writes the held outcomes, giving up the data folder's spare room when the disk is full; the ones
// that still cannot be written stay held.
void write_held_outcomes(const Database& database);
// The messages whose outcome is held, as a JSON array of ids.
std::string held_outcome_ids(const Database& database);

// Replies sent to the candidate's sender from its account in the last 24 hours (every mode, or
// off-hours replies only); 0 when they cannot be counted.
std::int64_t replies_in_last_24_hours(db::Connection& connection, const Candidate& candidate, bool off_hours_only);

// The command: newest first; 500 rows without a limit, else the limit held to 1 ... 2000.
Result<std::vector<models::AutoReplyHistoryItem>> list_auto_reply_history(const Database& database,
                                                                          std::optional<std::int64_t> limit);

}  // namespace quillmarsh::auto_reply
