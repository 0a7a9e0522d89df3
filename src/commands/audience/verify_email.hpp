#pragma once
// Checks one address on demand; saves nothing and changes no contact.
#include <string>

#include "storage/models/suppression.hpp"

namespace quillmarsh::commands {

// The DNS check's result unchanged. Blocks for at most the resolver's time-outs; registered as an
// asynchronous command, so it runs on a worker thread, never the interface's.
models::EmailVerificationResult verify_email(std::string email);

}  // namespace quillmarsh::commands
