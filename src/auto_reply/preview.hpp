#pragma once
// The dry run of an account's AI set-up with a sample message: which agent would answer, why, in
// which language and with which files. Asks no provider, sends and records nothing.
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

Result<models::PreviewAutoReplyAiResult> preview_auto_reply_ai(const Database& database,
                                                               const models::PreviewAutoReplyAiInput& input);

}  // namespace quillmarsh::auto_reply
