#include "auto_reply/ai_path.hpp"

namespace quillmarsh::auto_reply {

// Until the agents arrive, a message of an account in AI mode is left pending without a row.
shell::Task<std::optional<AutoReplyFailure>> process_ai(Database, Candidate, std::int64_t, PassSeams) {
  co_return std::nullopt;
}

}  // namespace quillmarsh::auto_reply
