#pragma once
// Addresses that campaigns must not mail, everywhere ("global") or for one list ("list").
// The sending engine consults the list; changing it touches no delivery by itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// How far a save of many addresses has come: (saved, total), at the start, now and then while the
// rows are written, and once the whole save is committed.
// The event under which the command table reports that progress: {"saved": n, "total": n}.
inline constexpr std::string_view kSuppressionProgressEvent = "quillmarsh-suppressions-progress";
using SaveProgress = std::function<void(std::int64_t saved, std::int64_t total)>;

// Every distinct address in one transaction: all are saved, or none (the first failure answers).
Result<std::vector<models::Suppression>> bulk_add_suppressions(const Database& database,
                                                               const models::BulkSuppressionInput& input,
                                                               const SaveProgress& progress = {});

// From CSV (first field the address, second the reason, header row skipped) or one address a line;
// one transaction, as the bulk add.
Result<std::vector<models::Suppression>> import_suppressions(const Database& database,
                                                             const models::ImportSuppressionsInput& input,
                                                             const SaveProgress& progress = {});

// A CSV of every entry; answers the written path.
Result<std::string> export_suppressions(const Database& database, const std::optional<std::string>& output_path);

}  // namespace quillmarsh::commands
