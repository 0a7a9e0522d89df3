#pragma once
// Copying a campaign into a new draft, and deleting one that is not sending.
#include <cstdint>

#include "common/result.hpp"
#include "storage/models/campaign.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

// A new draft with the source's content, audience, rotation and attachments; answers the copy.
Result<models::Campaign> reuse_campaign(AppState& state, std::int64_t campaign_id);

// Removes the campaign with its dependent rows; a running campaign must be paused first. Its
// successful sends of the day keep counting against their accounts' daily limits.
Status delete_campaign(AppState& state, std::int64_t campaign_id);

}  // namespace quillmarsh::commands
