#pragma once
// Trying server settings with one real e-mail before they are saved, and the explanation with a
// hint that a failed test or verification e-mail gets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sending/mailer.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::commands {

// What the account flows take from the outside world, so tests can fix the clock and the code and
// trust their own certificate authority. The defaults are the real ones.
struct SmtpSeams {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::uint32_t()> draw_code;  // uniform over 0 to 999,999
  mailer::TransportOptions transport;
};
const SmtpSeams& real_smtp_seams();

// "Verification email was not sent. " + the failure as given + " " + a hint chosen from its words.
std::string smtp_verification_error(std::string_view message, std::string_view provider);

// The send of a test or code e-mail. An exception escaping the send (the task did not run to its
// end) comes back as the outer error with its text, so it never takes a pool thread down.
Result<mailer::SendResult> send_code_mail(const models::SmtpAccount& account, const std::string& password,
                                          const std::string& recipient, const std::string& code,
                                          const mailer::TransportOptions& transport);

// Stores nothing. Blocks for the send (at most the SMTP time-out); registered as an asynchronous
// command, so it runs on a worker thread, never the interface's.
Result<models::SmtpTestResult> test_smtp_credentials(const models::TestSmtpCredentialsInput& input);
Result<models::SmtpTestResult> test_smtp_credentials(const models::TestSmtpCredentialsInput& input,
                                                     const SmtpSeams& seams);

}  // namespace quillmarsh::commands
