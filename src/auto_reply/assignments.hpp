#pragma once
// Per receive account: off, rules or AI agents, with the ordered list that serves it.
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

Status save_auto_reply_assignment(const Database& database, const models::SaveAutoReplyAssignmentInput& input);
Result<std::vector<models::AutoReplyAccountAssignment>> list_auto_reply_assignments(const Database& database);

}  // namespace quillmarsh::auto_reply
