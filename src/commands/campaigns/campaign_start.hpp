#pragma once
// Sending a campaign now or at a chosen time: the capacity preview, the queueing transaction and
// the two commands built on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

// Compares the campaign's recipients with what its usable accounts may still send today. Reads only.
Result<models::CampaignStartCheck> check_campaign_start(AppState& state, std::int64_t campaign_id);

// Queues the campaign as "running" (refused beyond capacity unless the user overrides the daily
// limits), launches its worker after the commit and announces the start.
Result<models::Campaign> start_campaign(AppState& state, const models::StartCampaignInput& input);

// Queues the campaign as "scheduled" for an RFC 3339 moment more than 5 seconds ahead; the
// scheduler starts it. "Now" is the workers' clock seam when one is set.
Result<models::Campaign> schedule_campaign(AppState& state, const models::ScheduleCampaignInput& input);

// One transaction: refuses finished, unreviewed and account-less campaigns, adds a delivery for
// every newly eligible contact, requires unsent work, sets the status and records the event.
// `target_status` is "running" or "scheduled".
Status queue_campaign(AppState& state, std::int64_t campaign_id, std::string_view target_status,
                      const std::optional<std::string>& scheduled_at, bool ignore_daily_limit);

}  // namespace quillmarsh::commands
