/*
 * Sends one real message with settings typed by the user and turns a failure into a sentence with
 * a hint. The tester checks the input, builds an account in memory, sends through send_code_mail
 * and reads the result in two layers: the outer error means that the send threw, the inner one
 * that the mailer reported a failure. The seams, the guarded send and the hint text also serve the
 * verification flow, so a change to them shows in both.
 */
#include "commands/accounts/smtp_test.hpp"

#include <array>
#include <exception>
#include <random>

#include <openssl/rand.h>

#include "commands/accounts/smtp_accounts.hpp"
#include "common/address.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quillmarsh::commands {

namespace {

// The system's strong source; rejection sampling keeps every code equally likely (2^32 is no
// multiple of 10^6, so a plain modulo would favour the low codes).
std::uint32_t strong_code() {
  constexpr std::uint32_t kCodes = 1'000'000;
  // 4,294,967,295 % 1,000,000 is 967,295, so the limit is 4,294,000,000. Exactly 4,294 full runs
  // of the codes lie below it; a draw at or above it is thrown away and repeated.
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCodes);  // a multiple of kCodes
  while (true) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      // OpenSSL's generator failed: the kernel's source, read directly.
      std::random_device device;
      value = device();
    }
    if (value < kLimit) return value % kCodes;
  }
}

// The search is case-sensitive, so text and words must both be lower case already; the caller
// lowers the message first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A reply code stands alone: "535" in "port 54535" or "10.5.35.1" is not a refused login.
bool contains_code(std::string_view text, std::string_view code) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // After a hit that touches a digit the search goes on one character further: in "port 5350,
  // reply 535" the first hit is followed by 0 and skipped, while the second ends the text and
  // counts.
  for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const auto end = at + code.size();
    if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end]))) return true;
  }
  return false;
}

}  // namespace

const SmtpSeams& real_smtp_seams() {
  // Built on the first call and kept until the program ends, so the verification coroutine can
  // hold the reference across its suspensions.
  static const SmtpSeams seams{[] { return std::chrono::system_clock::now(); }, strong_code, {}};
  return seams;
}

std::string smtp_verification_error(std::string_view message, std::string_view provider) {
  const std::string lower = text::to_lower(message);
  std::string_view hint;
  // The first matching branch wins, so their order decides mixed messages: "TLS connection timed
  // out" gets the time-out hint and "TLS connection refused" the TLS one, although both contain
  // "connection".
  const bool login = contains_code(lower, "535") || contains_any(lower, {"authentication", "credentials"});
  if (login && provider == "google") {
    hint = "Google rejected the login. Enable 2-Step Verification and use a Google App Password, not the normal "
           "account password.";
  } else if (login) {
    hint = "The server rejected the username or password. Confirm whether the provider requires an app-specific "
           "password.";
  } else if (contains_any(lower, {"timed out", "timeout"})) {
    hint = "The server did not respond within 30 seconds. Check the host, port, firewall, VPN, and security mode.";
  } else if (contains_any(lower, {"tls", "certificate"})) {
    hint = "The TLS connection failed. Port 465 normally uses TLS; port 587 normally uses STARTTLS.";
  } else if (contains_any(lower, {"connection", "refused"})) {
    hint = "Quillmarsh could not connect to that host and port. Check the server address, port, firewall, and "
           "provider SMTP access.";
  } else {
    hint = "Check the SMTP host, port, security mode, credentials, From address, and provider SMTP permissions.";
  }
  std::string text = "Verification email was not sent. ";
  text.append(message).append(" ").append(hint);
  return text;
}

Result<mailer::SendResult> send_code_mail(const models::SmtpAccount& account, const std::string& password,
                                          const std::string& recipient, const std::string& code,
                                          const mailer::TransportOptions& transport) {
  try {
    return mailer::send_verification_code(account, password, recipient, code, transport);
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unknown error");
  }
}

Result<models::SmtpTestResult> test_smtp_credentials(const models::TestSmtpCredentialsInput& input) {
  return test_smtp_credentials(input, real_smtp_seams());
}

Result<models::SmtpTestResult> test_smtp_credentials(const models::TestSmtpCredentialsInput& input,
                                                     const SmtpSeams& seams) {
  if (input.password.empty() || !valid_smtp_settings(input.host, input.username, input.port, input.security)) {
    return fail("Enter complete and valid SMTP credentials.");
  }
  const std::string from = text::trim(input.from_email);
  const std::string recipient = text::trim(input.recipient);
  if (!address::is_valid(from) || !address::is_valid(recipient)) {
    return fail("Enter valid From and test recipient email addresses.");
  }
  models::SmtpAccount account;
  account.id = 0;
  account.name = "SMTP tester";
  account.provider = "custom";
  account.host = text::trim(input.host);
  account.port = input.port;
  account.security = input.security;
  account.username = text::trim(input.username);
  account.from_email = text::to_lower(from);
  account.from_name = "Quillmarsh SMTP Tester";
  account.default_limit = 1;
  account.is_active = true;
  account.verification_recipient = text::to_lower(recipient);
  account.created_at = time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(seams.now()));

  // The fixed text takes the place of a code. No digest of it is saved, so this message cannot
  // confirm an account.
  auto ran = send_code_mail(account, input.password, account.verification_recipient, "SMTP-TEST", seams.transport);
  if (!ran) return fail("The SMTP tester stopped unexpectedly: " + ran.error());
  // The provider is fixed to custom, so a refused login gets the general hint here and never the
  // Google one.
  if (!*ran) return fail(smtp_verification_error(ran->error().message, "custom"));
  return models::SmtpTestResult{true, std::move(**ran)};
}

}  // namespace quillmarsh::commands
