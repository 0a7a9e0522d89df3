#pragma once
// Named contact lists with their membership counts.
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/list.hpp"

namespace quillmarsh::commands {

// Every list, newest first (ties by id, newest first).
Result<std::vector<models::EmailListSummary>> list_email_lists(const Database& database);

Result<models::EmailListSummary> create_email_list(const Database& database, const models::CreateEmailListInput& input);

}  // namespace quillmarsh::commands
