#pragma once
// A campaign as the interface sees it: its row, audience, account rotation, attachment list and
// delivery counts. Every reader of whole campaigns goes through here.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/campaign.hpp"
#include "storage/models/outgoing.hpp"

namespace quillmarsh {
struct AppState;
}

namespace quillmarsh::commands {

Result<models::Campaign> campaign_by_id(const Database& database, std::int64_t campaign_id);

// Ascending account id.
Result<std::vector<models::CampaignSmtpSelection>> campaign_selections(const Database& database, std::int64_t campaign_id);

// Without contents, ascending attachment id.
Result<std::vector<models::CampaignAttachment>> campaign_attachments(const Database& database, std::int64_t campaign_id);

// The stored files ready to attach, ascending attachment id.
Result<std::vector<models::MailAttachment>> load_mail_attachments(const Database& database, std::int64_t campaign_id);

// Every campaign, most recently updated first (ties: newest id first). The page polls this, so it
// costs five queries on one connection however many campaigns there are.
Result<std::vector<models::Campaign>> list_campaigns(AppState& state);

}  // namespace quillmarsh::commands
