#pragma once
// Files owned by rules and agents, kept as copies in managed storage beside the database.
#include <cstdint>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::auto_reply {

// Deletes one managed file: its row (and its id from its rule's attachment selection) in one
// transaction, then the stored copy. An id without a row is no error.
Status delete_auto_reply_resource(const Database& database, std::int64_t resource_id);

}  // namespace quillmarsh::auto_reply
