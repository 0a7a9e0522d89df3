#pragma once
// The check that comes before adding contacts to a list chosen in the interface.
#include <cstdint>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::commands {

// Fails with "Create or select a contact list first." when no list has this id.
Status require_email_list(db::Connection& connection, std::int64_t list_id);

}  // namespace quillmarsh::commands
