#pragma once
// The agent commands: save (create or edit), list and delete with every file the agent owns.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

Result<models::AutoReplyAgent> save_auto_reply_agent(const Database& database,
                                                     const models::SaveAutoReplyAgentInput& input);
Result<std::vector<models::AutoReplyAgent>> list_auto_reply_agents(const Database& database);
Status delete_auto_reply_agent(const Database& database, std::int64_t agent_id);

}  // namespace quillmarsh::auto_reply
