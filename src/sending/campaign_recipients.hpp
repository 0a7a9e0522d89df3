#pragma once
// Which contacts a campaign reaches, decided in one place: one fixed clause over the contact and
// the campaign's two recipient filters, and the statements built from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::campaign_recipients {

// True for a contact `c` that may receive campaign `campaign` (a row of campaigns), lists and
// suppressions aside: filters pass, not archived, not deleted, an address, a usable verification.
extern const std::string_view kEligibleContact;

// Distinct eligible contacts of the campaign's lists that no suppression matches.
db::DbResult<std::int64_t> eligible_count(db::Connection& connection, std::int64_t campaign_id);

// One delivery per eligible contact of the campaign's lists that has none yet ("suppressed" when
// a suppression matches, else "pending"); run inside the caller's transaction. Rows inserted.
db::DbResult<std::int64_t> insert_deliveries(db::Connection& connection, std::int64_t campaign_id);

// The message for the user when a filter value is not one of the known ones.
std::optional<std::string> validate_filters(std::string_view consent_filter, std::string_view status_filter);

}  // namespace quillmarsh::campaign_recipients
