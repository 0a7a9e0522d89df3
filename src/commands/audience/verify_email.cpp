/*
 * Forwards the address to the verification code, adding no database access or error handling.
 */
#include "commands/audience/verify_email.hpp"

#include "sending/verification.hpp"

namespace quillmarsh::commands {

models::EmailVerificationResult verify_email(std::string email) {
  return verification::verify_email_address(email);
}

}  // namespace quillmarsh::commands
