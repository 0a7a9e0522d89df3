#pragma once
// The rule commands: save (checked in a fixed order before anything is written), list and delete.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

Result<models::AutoReplyRule> save_auto_reply_rule(const Database& database, const models::SaveAutoReplyRuleInput& input);
Result<std::vector<models::AutoReplyRule>> list_auto_reply_rules(const Database& database);
Status delete_auto_reply_rule(const Database& database, std::int64_t rule_id);

// Switches off every rule-mode account left without an enabled rule, inside the caller's transaction.
Status disable_rule_accounts_without_enabled_rules(db::Connection& transaction);

}  // namespace quillmarsh::auto_reply
