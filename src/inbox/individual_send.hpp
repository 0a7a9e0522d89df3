#pragma once
// One e-mail outside any campaign (written in the inbox, or an automatic reply): checked, rendered
// for its recipient, sent through the account's own SMTP server, and only after the server accepted
// it recorded as one individual usage event plus a copy in the account's Sent folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "sending/mailer.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/inbox.hpp"
#include "storage/models/outgoing.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::imap_client {

// The server accepted the message and every local record was written.
struct Sent {
  std::string reply;  // the success text of mailer::send_mail, unchanged
  bool operator==(const Sent&) const = default;
};

// The server accepted the message, but none of the local records was written (one transaction);
// the warning says which step failed.
struct SentWithWarning {
  std::string reply;
  std::string warning;
  bool operator==(const SentWithWarning&) const = default;
};

using IndividualSendOutcome = std::variant<Sent, SentWithWarning>;
// A failure before the send has transient = false; the send's own SendError is passed on; a send
// task that stopped unexpectedly is transient.
using IndividualSendResult = std::expected<IndividualSendOutcome, mailer::SendError>;

// For automatic replies; the defaults are an interactive send.
struct IndividualSendOptions {
  // Subject and bodies (and signature blocks) go out as given: no placeholders, no spintax.
  bool verbatim = false;
  // Header values written as given (angle brackets included); empty writes no header.
  std::string in_reply_to;
  std::string references;
  bool auto_submitted = false;  // "Auto-Submitted: auto-replied"
  // A Message-ID the caller keeps (no angle brackets); empty makes a new one. A message sent again
  // under the same one keeps its one Sent copy.
  std::string message_id;
};

// Only tests change these.
struct IndividualSendSeams {
  mailer::TransportOptions transport;                                // a test CA, a shorter time-out
  std::function<std::chrono::system_clock::time_point()> now;       // null: the system clock
  std::function<Result<std::string>(std::int64_t account_id)> smtp_password;  // null: the keyring
};

// The whole routine; the input is consumed. From a coroutine, make the task first and then await it
// (`auto task = send_individual_email_for_database(...); auto result = co_await std::move(task);`):
// GCC 12 destroys the temporaries of arguments written inside a co_await expression twice.
runtime::Task<IndividualSendResult> send_individual_email_for_database(runtime::Runtime& runtime, Database database,
                                                                     models::SendIndividualEmailInput input,
                                                                     IndividualSendOptions options = {},
                                                                     IndividualSendSeams seams = {});

// The command `send_individual_email`: the reply text, or the reply text, one space and the warning.
runtime::Task<Result<std::string>> send_individual_email(AppState& state, models::SendIndividualEmailInput input);

// The single steps, each with its own connection where it reads the store.
Result<models::SmtpAccount> load_smtp_for_individual(const Database& database, std::int64_t account_id);
// The most recently updated live contact with that (lower-cased) address, else one made up for this send.
Result<models::Contact> recipient_contact(const Database& database, const std::string& recipient_address,
                                          const std::string& recipient_name,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct SignatureBlocks {
  std::string html;
  std::string text;
};
Result<SignatureBlocks> individual_signature(const Database& database, std::optional<std::int64_t> signature_id);

// `used` holds the addresses already taken (the recipient first) and grows with every address kept.
Result<std::vector<std::string>> normalize_copy_recipients(const std::vector<std::string>& entries,
                                                           std::string_view label, std::set<std::string>& used);

inline constexpr std::size_t kMaxIndividualAttachmentBytes = 20u * 1024u * 1024u;
inline constexpr std::size_t kMaxIndividualAttachmentsTotal = 25u * 1024u * 1024u;
Result<std::vector<models::MailAttachment>> decode_individual_attachments(
    const std::vector<models::CampaignAttachmentInput>& attachments);

// The Message-ID without angle brackets: "quillmarsh.individual.<account>.<uuid>@<sender domain>".
std::string individual_message_id(std::int64_t account_id, std::string_view from_email);

}  // namespace quillmarsh::imap_client
