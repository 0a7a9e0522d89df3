#pragma once
// Addresses that campaigns must not mail, everywhere ("global") or for one list ("list").
// The sending engine consults the list; changing it touches no delivery by itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::commands {

// Adds the address, or replaces the reason of its entry with the same scope and list.
Result<models::Suppression> add_suppression(const Database& database, const models::SuppressionInput& input);

// Newest first.
Result<std::vector<models::Suppression>> list_suppressions(const Database& database);

Status delete_suppression(const Database& database, std::int64_t suppression_id);

// Each distinct address saved on its own; the first failure stops the rest, earlier ones stay.
Result<std::vector<models::Suppression>> bulk_add_suppressions(const Database& database,
                                                               const models::BulkSuppressionInput& input);

// From CSV (first field the address, second the reason, header row skipped) or one address a line.
Result<std::vector<models::Suppression>> import_suppressions(const Database& database,
                                                             const models::ImportSuppressionsInput& input);

// A CSV of every entry; answers the written path.
Result<std::string> export_suppressions(const Database& database, const std::optional<std::string>& output_path);

}  // namespace quillmarsh::commands
