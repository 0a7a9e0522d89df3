#pragma once
// Pausing, cancelling and the repeat interval. They only change rows: the campaign's worker
// re-reads the campaign before each delivery and stops once it is no longer running.
#include <cstdint>

#include "common/result.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

inline constexpr std::int64_t kLongestRepeatSeconds = 31'536'000;  // 365 days

// Only a running campaign is paused; the delivery in transit goes back to pending.
Result<models::Campaign> pause_campaign(AppState& state, std::int64_t campaign_id);

// Ends the campaign for good: every unsent delivery, the one in transit included, is cancelled.
Result<models::Campaign> cancel_campaign(AppState& state, std::int64_t campaign_id);

// 0, or from one minute to 365 days; used when the campaign's next run finishes.
Result<models::Campaign> set_campaign_repeat(AppState& state, const models::SetCampaignRepeatInput& input);

}  // namespace quillmarsh::commands
