#pragma once
// The single route by which the application submits mail: one MailContent, one SMTP account,
// one fresh connection per message.
#include <chrono>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sending/mime.hpp"
#include "storage/models/outgoing.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::mailer {

struct SendError {
  std::string message;     // shown to the user and stored by callers
  bool transient = false;  // the same message may succeed when sent again later
  // The whole message left but no answer to its final dot came (silence, or the connection broke):
  // the server may have delivered it, so no caller sends it again by itself. Never transient.
  bool unconfirmed = false;
};

inline constexpr std::string_view kUnconfirmedDelivery =
    "No answer from the server after the message was sent: it may have been delivered, so it was not sent again.";

using SendResult = std::expected<std::string, SendError>;

// How the connection is made. The defaults are the application's; tests trust their own CA and
// shorten the time-out.
struct TransportOptions {
  std::chrono::milliseconds timeout{30'000};  // connect, and each read and write
  std::string ca_file;                        // extra trust anchors (empty: the system's)
  // Asked once the server has accepted the envelope, before the first byte of the message: false
  // abandons the session there, so nothing is delivered ("SMTP delivery abandoned before the
  // message was sent"). It may wait.
  std::function<bool()> release_data;
  // Told the server's acceptance of the message (its final answer, as the send's success will name
  // it) as soon as it comes, while the session still ends with QUIT.
  std::function<void(const std::string& reply)> on_accepted;
  // The answer to the final dot: servers that scan what they receive answer late under load, and
  // the SMTP standard gives them 10 minutes.
  std::chrono::milliseconds final_reply_timeout{600'000};
};

inline constexpr std::string_view kAbandonedBeforeData = "SMTP delivery abandoned before the message was sent";

// The address parsed unchanged (not trimmed) with a display name when `name` is not blank.
// Error: "Invalid email address " + address + ": " + reason.
Result<mime::Mailbox> mailbox(std::string_view address, const std::optional<std::string>& name);

// Success: the server's final reply code by name, e.g.
// "Code { severity: PositiveCompletion, category: MailSystem, detail: Zero }".
SendResult send_mail(const models::SmtpAccount& account, const std::string& password,
                     const models::MailContent& message);
SendResult send_mail(const models::SmtpAccount& account, const std::string& password,
                     const models::MailContent& message, const TransportOptions& options);

SendResult send_verification_code(const models::SmtpAccount& account, const std::string& password,
                                  const std::string& recipient, const std::string& code);
SendResult send_verification_code(const models::SmtpAccount& account, const std::string& password,
                                  const std::string& recipient, const std::string& code,
                                  const TransportOptions& options);

// The name given in EHLO: this machine's name when it is fully qualified, else the sender
// address's domain (lower-cased), as servers that check the greeting want one of the two.
std::string greeting_name(std::string_view machine_name, std::string_view from_address);
std::string machine_host_name();

// "Code { severity: ..., category: ..., detail: ... }" for a three-digit reply code.
std::string describe_reply_code(int code);

// The bytes send_mail would submit and their envelope, for the same inputs (steps before the
// connection). Exposed so the message can be examined without a server.
struct PreparedMessage {
  std::string data;
  std::string envelope_from;
  std::vector<std::string> recipients;  // To, Cc, then Bcc
};
std::expected<PreparedMessage, SendError> prepare_message(const models::SmtpAccount& account,
                                                          const models::MailContent& message);
// The transport half of send_mail: a message prepare_message built (perhaps while another was sent).
SendResult send_prepared(const models::SmtpAccount& account, const std::string& password,
                         const PreparedMessage& prepared, const TransportOptions& options);

}  // namespace quillmarsh::mailer
