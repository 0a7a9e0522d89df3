#pragma once
#include <filesystem>

#include "common/result.hpp"

namespace quillmarsh {

// The application's data folder, following the XDG base directories:
// $XDG_DATA_HOME/com.quillmarsh.desktop, else ~/.local/share/com.quillmarsh.desktop.
// Only locates it; Database::initialize creates it. Fails with
// "Unable to locate the Quillmarsh data folder: " + cause.
Result<std::filesystem::path> locate_data_folder();

}  // namespace quillmarsh
