#pragma once
// Managed copies of the files rules and agents own: `auto-reply/<owner>-<id>/<µs>-<name>` beside
// the database. Readers open only copies that resolve inside that folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

inline constexpr std::uintmax_t kKnowledgeCap = 2'097'152;
inline constexpr std::uintmax_t kAttachmentCap = 20'971'520;

// The storage root for this database file, created with its parents when missing.
Result<std::filesystem::path> storage_root(const std::filesystem::path& database_path);

// The stored copy when `stored_path` resolves (links followed) to a regular file inside the storage
// root; none otherwise, so a row pointing anywhere else reads as a missing file.
std::optional<std::filesystem::path> managed_copy(const Database& database, std::string_view stored_path);

// True when `candidate` lies strictly below `root`, both already resolved (component by component).
bool path_is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// Validates, copies and records one file.
Result<models::AutoReplyResource> import_resource(const Database& database, std::string_view owner_type,
                                                  std::int64_t owner_id, const std::filesystem::path& source,
                                                  std::string_view kind);

// At the start, before any command runs: copies whose row a kill kept from completing are completed,
// and every other file of the managed folders that no row names (a cut-short copy, a copy whose
// owner is gone) is removed.
void sweep_managed_files(const Database& database);

// The command: trims its three texts and imports.
Result<models::AutoReplyResource> add_auto_reply_resource(const Database& database, const std::string& owner_type,
                                                          std::int64_t owner_id, const std::string& file_path,
                                                          const std::string& kind);

}  // namespace quillmarsh::auto_reply
