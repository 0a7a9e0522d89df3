#pragma once
// The AI path of the auto-reply pass: an account in mode "ai" answers through its agents.
#include <cstdint>
#include <optional>

#include "auto_reply/types.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"

namespace quillmarsh::auto_reply {

// Like the other paths: safeguards once the agent is chosen, the claim, then deliver_reply.
// Nothing when answered, skipped or not claimed; otherwise the failure of the message.
runtime::Task<std::optional<AutoReplyFailure>> process_ai(Database database, Candidate candidate,
                                                        std::int64_t attempt_limit, PassSeams seams);

}  // namespace quillmarsh::auto_reply
