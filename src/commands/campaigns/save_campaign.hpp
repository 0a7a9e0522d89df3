#pragma once
// Creating a campaign, or editing one that was never queued.
#include "common/result.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

inline constexpr std::int64_t kAttachmentFileLimit = 20'971'520;   // 20 MiB
inline constexpr std::int64_t kAttachmentTotalLimit = 26'214'400;  // 25 MiB, one save's files together

// Validates the whole input before the store is touched, then writes the campaign, its rotation,
// audience and new attachments in one transaction; answers the campaign as stored.
Result<models::Campaign> save_campaign(AppState& state, const models::SaveCampaignInput& input);

}  // namespace quillmarsh::commands
