#pragma once
// Where every export of the application goes, and the file it is written to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/replacing_file.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::commands {

// The user's path completed with `extension` (without the dot) when its name has none, or, for
// no path or a blank one, `default_name` in the folder "exports" beside the database (created,
// and refused when it is a link). The file itself is neither opened nor checked: the caller's
// writer replaces it.
Result<std::filesystem::path> export_path(const Database& database, const std::optional<std::string>& user_path,
                                          std::string_view default_name, std::string_view extension);

// The cause to give when a library that writes an export failed without saying why (an archive
// library answers a full disk with its own code): the disk named when the write found no room
// (`errno` as the library left it, or next to no space left in `folder` while the cut-short file
// is still there), else `library_cause`.
std::string export_failure_cause(const std::filesystem::path& folder, std::string_view library_cause);

// An export file being written: create, write in pieces, finish; each step answers the cause of a
// failure for the caller's sentence.
using ExportFile = ReplacingFile;

}  // namespace quillmarsh::commands
