#pragma once
// Whether the user accepted a given version of the user agreement, and recording an acceptance.
#include <string>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "storage/models/agreement.hpp"

namespace quillmarsh::commands {

Result<models::AgreementStatus> get_agreement_status(AppState& state, const std::string& version);
// Stores the trimmed version with the current time and answers the status for it.
Result<models::AgreementStatus> accept_agreement(AppState& state, const std::string& version);

}  // namespace quillmarsh::commands
