#pragma once
// The campaign worker's store: every read and write of deliveries, campaign content and events
// the worker makes. Each operation runs one or two statements on the connection the worker keeps
// for its whole loop (opening a connection per step cost more than the SMTP exchange itself) and
// returns its value or the user's sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sending/unsubscribe.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/outgoing.hpp"

namespace quillmarsh::worker {

struct NextDelivery {
  std::int64_t delivery_id = 0;
  std::int64_t attempt_count = 0;  // earlier attempts, read before this one is marked
  models::Contact contact;
};

// The campaign as the worker sends it, with the settings it needs.
struct WorkerCampaign {
  std::string subject;
  std::string message_format;
  std::string html_body;
  std::string text_body;
  std::string signature_html;
  std::string signature_text;
  bool verify_before_send = false;
  std::int64_t delay_min_seconds = 0;
  std::int64_t delay_max_seconds = 0;
  std::int64_t max_retry_attempts = 3;
  std::int64_t repeat_after_seconds = 0;
  bool ignore_daily_limits = false;
  std::string status;
  unsubscribe::FooterPreferences footer;
};

inline constexpr std::string_view kIneligibleResponse = "Contact became ineligible before delivery";

// Suppresses every queued delivery of the campaign whose contact is no longer eligible.
Status suppress_ineligible(db::Connection& connection, std::int64_t campaign_id);

// The first pending or due retrying delivery by id, with its contact; `now` is the UTC time text
// ("YYYY-MM-DD HH:MM:SS") that decides which retries are due. A queued delivery met on the way
// whose contact became ineligible is suppressed and passed over, so no call reads every queued row.
Result<std::optional<NextDelivery>> pending_delivery(db::Connection& connection, std::int64_t campaign_id,
                                                     std::string_view now);

// Deliveries waiting for a retry, due or not.
Result<std::int64_t> retrying_count(db::Connection& connection, std::int64_t campaign_id);

Result<bool> is_suppressed(db::Connection& connection, std::int64_t campaign_id, std::string_view address);

// Takes the delivery for one attempt through the account. False when it was no longer pending or
// retrying (cancelled, suppressed or stopped meanwhile): then nothing may be sent.
Result<bool> mark_sending(db::Connection& connection, std::int64_t delivery_id, std::int64_t smtp_account_id);

// Marks a taken delivery whose message data is about to leave: from then on the server may have it,
// so a start that finds it still "sending" fails it as unconfirmed instead of queueing it again.
// The mark outlives a killed process at once and a stopped machine from the connection's next commit;
// a start after the machine stopped trusts no delivery left "sending" (see `note_sending_boot`).
Status mark_data_started(db::Connection& connection, std::int64_t delivery_id);

// Records the machine's boot as the campaign's sending boot, durably, before its worker takes anything.
Status note_sending_boot(db::Connection& connection, std::int64_t campaign_id);

// Records a final outcome; a cancelled delivery keeps its status, unless `server_outcome` says the
// server took or refused the message for good: what happened to a message in transit when its
// campaign was cancelled is then on record. Non-empty `text_hashes` replace the stored ones.
Status mark_delivery(db::Connection& connection, std::int64_t delivery_id, std::string_view status,
                     std::optional<std::int64_t> smtp_account_id, std::string_view provider_response,
                     std::string_view error_category, bool server_outcome = false,
                     std::string_view text_hashes = {});

// Puts the delivery back for another attempt `delay_seconds` after `now`; a cancelled one stays.
Status schedule_retry(db::Connection& connection, std::int64_t delivery_id, std::int64_t smtp_account_id,
                      std::string_view provider_response, std::int64_t delay_seconds, std::string_view now);

// The error category of a delivery whose message left without an answer to its final dot: it may
// have been delivered, so it is never sent again by itself.
inline constexpr std::string_view kUnconfirmedCategory = "unconfirmed";

// The outcome of one send as the worker decided it: a final status for `mark_delivery`, or
// "retrying" for `schedule_retry` with its "retry_scheduled" event.
struct DeliveryOutcome {
  std::int64_t delivery_id = 0;
  std::string status;
  std::int64_t smtp_account_id = 0;
  std::string provider_response;
  std::string error_category;
  std::int64_t retry_delay_seconds = 0;  // the rest only for "retrying"
  std::string retry_from;                // UTC time text the delay counts from
  std::string event_detail;
  // The message's `reply::original_text_hashes`, kept with a final outcome so replies can be read by it.
  std::string text_hashes;
};

// Writes one outcome, inside the caller's transaction when there is one.
Status record_outcome(db::Connection& connection, std::int64_t campaign_id, const DeliveryOutcome& outcome);

// `record_outcome` in a transaction of its own, so a retry and its event are stored together.
Status commit_outcome(db::Connection& connection, std::int64_t campaign_id, const DeliveryOutcome& outcome);

// One commit per message: the previous send's outcome (when given), `mark_sending` and, when a
// sender address is given, `delivery_message_id`. The Message-ID when the delivery was taken
// ("" without a sender), nothing when it was no longer queued (the previous outcome is stored all
// the same).
// With `planned_id`, that is the Message-ID stored when the delivery has none yet (see
// `planned_message_id`).
Result<std::optional<std::string>> take_delivery(db::Connection& connection, std::int64_t campaign_id,
                                                 std::int64_t delivery_id, std::int64_t smtp_account_id,
                                                 std::optional<std::string_view> sender_address,
                                                 const DeliveryOutcome* previous,
                                                 std::string_view planned_id = {});

Result<WorkerCampaign> campaign_template(db::Connection& connection, std::int64_t campaign_id);

// The delivery's one Message-ID (without angle brackets), created and stored on first use
// (`planned_id` when given, else a new one).
Result<std::string> delivery_message_id(db::Connection& connection, std::int64_t campaign_id,
                                        std::int64_t delivery_id, std::string_view sender_address,
                                        std::string_view planned_id = {});

// The Message-ID the delivery's next message will carry, written nowhere: the stored one, or a new
// one for `take_delivery` to store.
Result<std::string> planned_message_id(db::Connection& connection, std::int64_t campaign_id,
                                       std::int64_t delivery_id, std::string_view sender_address);

// The text after the sender address's last "@", trimmed and ASCII lower-cased; "quillmarsh.local"
// when there is none. The domain half of every Message-ID the application makes.
std::string message_id_domain(std::string_view sender_address);

// "quillmarsh.c<campaign>.d<delivery>.<uuid>@<domain of the sender>".
std::string build_message_id(std::int64_t campaign_id, std::int64_t delivery_id, std::string_view uuid,
                             std::string_view sender_address);

Result<std::vector<models::MailAttachment>> campaign_attachments(db::Connection& connection, std::int64_t campaign_id);

// A number that changes whenever another connection commits to the database (PRAGMA data_version):
// what this connection read stays current while it stands still.
Result<std::int64_t> outside_commits(db::Connection& connection);

Status event(db::Connection& connection, std::int64_t campaign_id, std::string_view event_type, std::string_view detail);

// Pauses a campaign that is still running and records why, with `unrecorded` (when given) in the
// same commit.
Status record_worker_failure(db::Connection& connection, std::int64_t campaign_id, std::string_view error,
                             const DeliveryOutcome* unrecorded = nullptr);

}  // namespace quillmarsh::worker
