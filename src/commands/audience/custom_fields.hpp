#pragma once
// The user's own contact fields: definitions, the key rule, and the publish that follows any change.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/list.hpp"

namespace quillmarsh::commands {

// An ASCII letter, then ASCII letters, digits and underscores; tested exactly as given.
Status validate_custom_field_key(std::string_view key);

// The custom values of one contact as a user gives them (an object): every key valid, no value
// longer than a contact field may hold. The first fault in key order, for the user.
Status check_custom_values(const nlohmann::json& values);

// A row of id, label, field_key, field_type, options_json, archived_at, created_at, updated_at.
// Stored options that are not a JSON array of strings read as no options.
models::ContactCustomField custom_field_from_row(const db::Statement& row);

// Active definitions first, then archived ones (when asked for), each by lower-cased label, then id.
Result<std::vector<models::ContactCustomField>> list_contact_custom_fields(const Database& database,
                                                                          bool include_archived);

Result<models::ContactCustomField> save_contact_custom_field(const Database& database,
                                                             const models::SaveContactCustomFieldInput& input);

Status set_contact_custom_field_archived(const Database& database, std::int64_t field_id, bool archived);

// Removes the definition and its values from every contact, in one transaction.
Status delete_contact_custom_field(const Database& database, std::int64_t field_id);

// One automatic contact-sync pass after local contacts or definitions changed; its outcome is
// dropped, so a failed publish never fails the change that asked for it.
void publish_contact_mutation(const Database& database);

}  // namespace quillmarsh::commands
