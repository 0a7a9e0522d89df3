#pragma once
// The domains the sending accounts send from, each proven by a TXT record at "_quillmarsh." + domain
// that contains "quillmarsh-verification=" + the domain's token.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::commands {

// Trimmed, "https://" and then "http://" prefixes removed (case-sensitively, as often as they repeat),
// trailing "/" removed, lower-cased; refused when empty or holding "@" or a space.
Result<std::string> normalize_sender_domain(std::string_view input);

// One row of "SELECT id, domain, verification_token, status, checked_at, created_at".
Result<models::SenderDomain> sender_domain_from_row(const db::Statement& row);

Result<models::SenderDomain> add_sender_domain(AppState& state, const std::string& domain);
Result<std::vector<models::SenderDomain>> list_sender_domains(AppState& state);
Status delete_sender_domain(AppState& state, std::int64_t domain_id);

// The TXT test, blocking; tests put their own in place of the resolver's.
using TxtLookup = std::function<Result<bool>(std::string_view name, std::string_view expected)>;

// Looks the record up on the blocking pool and stores "verified" or, for no match and for any
// lookup failure, "pending", with a fresh check time.
runtime::Task<Result<models::SenderDomain>> check_sender_domain(AppState& state, std::int64_t domain_id);
runtime::Task<Result<models::SenderDomain>> check_sender_domain_using(AppState& state, std::int64_t domain_id,
                                                                    TxtLookup lookup);

}  // namespace quillmarsh::commands
