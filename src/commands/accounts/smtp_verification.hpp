#pragma once
// Proving a sending account: its settings are saved unverified, a six-digit code is mailed through
// the account itself, and only the code's digest and a ten-minute expiry are kept until the user
// types the code back.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/accounts/smtp_test.hpp"
#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::commands {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string hash_code(std::string_view code);
// Exactly six digits, zero-padded.
std::string format_code(std::uint32_t value);

// Saves the account (new or re-verified) unverified with a fresh code and mails the code through it.
// A new account whose password cannot be stored or whose code e-mail fails is removed again.
runtime::Task<Result<models::SmtpVerificationStarted>> begin_smtp_verification(
    AppState& state, models::BeginSmtpVerificationInput input);
runtime::Task<Result<models::SmtpVerificationStarted>> begin_smtp_verification(
    runtime::Runtime& runtime, Database database, models::BeginSmtpVerificationInput input, const SmtpSeams& seams);

// Marks the account verified when the trimmed code matches the pending one before its expiry.
// No attempt limit: a wrong code leaves the pending one in place.
Result<models::SmtpAccount> confirm_smtp_verification(const Database& database,
                                                      const models::ConfirmSmtpVerificationInput& input);
Result<models::SmtpAccount> confirm_smtp_verification(const Database& database,
                                                      const models::ConfirmSmtpVerificationInput& input,
                                                      const SmtpSeams& seams);

}  // namespace quillmarsh::commands
