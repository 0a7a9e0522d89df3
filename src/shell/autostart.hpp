#pragma once
// Launch at login as an XDG autostart entry that starts the program hidden in the tray.
#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace quillmarsh::shell {

inline constexpr const char* kAutostartFileName = "com.quillmarsh.desktop.desktop";

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
Result<std::filesystem::path> autostart_folder();

// The Exec value for `program` with `arguments`: every argument quoted and escaped so that any path
// (spaces, quotes, dollar signs, backslashes, percent signs) survives. Control characters are refused.
Result<std::string> desktop_exec_value(const std::filesystem::path& program, std::span<const std::string> arguments);

// The whole entry for starting `program` with "--hidden".
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// The running program's own executable.
Result<std::filesystem::path> current_program_path();

// Writes the entry (through a temporary file) into `folder`; failures are the cause only.
Status enable_launch_at_login(const std::filesystem::path& program, const std::filesystem::path& folder);
// Removes the entry; an entry that is already gone counts as removed.
Status disable_launch_at_login(const std::filesystem::path& folder);

// The same for the running program and the user's autostart folder.
Status enable_launch_at_login();
Status disable_launch_at_login();

// The desktop program: the running one, or `quillmarsh` beside it when the running one is another
// program of the build (the command host), so both switch the same entry for the same program.
Result<std::filesystem::path> desktop_program_path();
// The application handle's launch-at-login service: the desktop program, hidden, in the user's folder.
Status switch_desktop_launch_at_login(bool enabled);

}  // namespace quillmarsh::shell
