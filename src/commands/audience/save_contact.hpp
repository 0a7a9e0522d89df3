#pragma once
// Creating or editing one contact from the contact form.
//
// The save runs in two halves around the settings read and the optional DNS check of the address,
// which the command awaits on the async runtime: `check_contact_save` validates and normalises
// everything that needs neither, `store_contact` writes the contact and reads it back.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::commands {

// A contact ready to be written: every value trimmed and canonical.
struct CheckedContact {
  std::optional<std::int64_t> id;
  std::int64_t list_id = 0;
  models::Contact values;       // id, verification, consent time and creation time not yet known
};

// Every check of the save up to the settings read, in the order the user is told about them.
Result<CheckedContact> check_contact_save(const Database& database, const models::SaveContactInput& input);

// What the address check said, or the fixed outcome when the setting is off.
struct VerificationOutcome {
  std::string status;
  std::string detail;
};
VerificationOutcome verification_disabled();

// Refuses an invalid address and a duplicate, writes the contact and its list membership in one
// transaction, stops its queued mail when it is no longer eligible, and answers the stored contact.
Result<models::Contact> store_contact(const Database& database, const CheckedContact& contact,
                                      const VerificationOutcome& verification);

// The command: the checks, the settings, the DNS check when the settings ask for it (both on the
// blocking pool, which the credential store and DNS need), then the write.
runtime::Task<Result<models::Contact>> save_contact(AppState& state, models::SaveContactInput input);

}  // namespace quillmarsh::commands
