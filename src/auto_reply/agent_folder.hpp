#pragma once
// Creating an agent from a folder: agent.md becomes the prompt, readable text files knowledge, and
// other files under a folder named attachments its attachments.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::auto_reply {

inline constexpr int kAgentFolderDepthLimit = 8;
inline constexpr std::size_t kAgentFolderFileLimit = 250;
inline constexpr std::uintmax_t kAgentFolderTextCap = 524'288;

using AgentFolderFile = std::pair<std::filesystem::path, std::string>;  // path, "knowledge" or "attachment"

// Walks `folder` (depth 0 for the chosen folder) depth first into `files`, at most 250 of them.
// Entries whose real path leaves `chosen` are skipped, so a link cannot pull in outside files;
// "attachments" is looked for only among the components below `chosen`.
void collect_agent_folder_files(const std::filesystem::path& chosen, const std::filesystem::path& folder, int depth,
                                std::vector<AgentFolderFile>& files);

Result<models::AutoReplyAgent> import_auto_reply_agent_folder(const Database& database, const std::string& folder_path);

}  // namespace quillmarsh::auto_reply
