#pragma once
// The two gates before a campaign may be queued: a test message through one of its own accounts,
// and the approval of the final review; and the recipient filters, which reset both.
#include <cstdint>

#include "common/result.hpp"
#include "sending/mailer.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/campaign.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

// Renders the campaign for the preview contact, sends it to the typed address and marks the campaign
// tested (back to draft, review cleared) while it is still draft, reviewed or paused. The send holds
// no database connection; a refused send records nothing.
runtime::Task<Result<models::Campaign>> test_send_campaign(AppState& state, models::TestSendInput input);
runtime::Task<Result<models::Campaign>> test_send_campaign(runtime::Runtime& runtime, Database database,
                                                         models::TestSendInput input,
                                                         mailer::TransportOptions transport);

// The contact a test message is rendered for; never stored. `now` is RFC 3339.
models::Contact preview_contact(const std::string& recipient, const std::string& now);

// Approves a tested draft (or renews the approval of a reviewed one) with at least one eligible recipient.
Result<models::Campaign> review_campaign(AppState& state, std::int64_t campaign_id);

// Changes the consent and status filters of a campaign that was never queued; a change clears the
// test send and the review.
Result<models::Campaign> set_campaign_recipient_filters(AppState& state,
                                                        const models::SetCampaignRecipientFiltersInput& input);

}  // namespace quillmarsh::commands
