/*
 * Builds an XDG desktop entry as text and puts it into, or takes it out of, the autostart folder.
 * The presence of that one file is the whole setting; no other state is kept. Switching on
 * resolves the folder and the program, quotes the program for the Exec line, writes the text
 * beside the target and renames it into place. Switching off needs only the folder. Every step
 * returns its failure as a value, and the first failure ends the operation with its cause.
 */
#include "shell/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quillmarsh::shell {
namespace {

// One argument in Exec: quoted, with `"`, `` ` ``, `$` and `\` escaped for the argument quoting and that
// escape's backslash escaped again for the key file's string rule; `%` doubled for field codes.
Result<std::string> quote_argument(std::string_view argument) {
  // The quotes stand around every argument, even one without special characters, so a space in a
  // path never splits it.
  std::string quoted = "\"";
  for (char c : argument) {
    // Compared as unsigned, since plain char may be signed: a UTF-8 byte such as 0xC3 would then
    // be negative and be refused as a control character.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail("the program path contains a control character");
    switch (c) {
      case '"':
      case '`':
      case '$':
        // The literal is two backslashes, so `$` is written as `\\$`; the key file's string rule
        // leaves `\$`, and the argument quoting leaves `$`.
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        // Four backslashes for one: the string rule halves them to two, the quoting to one.
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace

Result<std::filesystem::path> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value counts as unset and falls through to HOME.
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("neither XDG_CONFIG_HOME nor HOME names a folder");
  return std::filesystem::path(home) / ".config" / "autostart";
}

Result<std::string> desktop_exec_value(const std::filesystem::path& program, std::span<const std::string> arguments) {
  auto value = quote_argument(program.string());
  if (!value) return value;
  for (const auto& argument : arguments) {
    auto quoted = quote_argument(argument);
    if (!quoted) return quoted;
    *value += ' ';
    *value += *quoted;
  }
  return value;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string hidden[] = {"--hidden"};
  auto exec = desktop_exec_value(program, hidden);
  if (!exec) return exec;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Quillmarsh\n"
         "Comment=Consent-based bulk email campaign desktop application\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> current_program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("the program's own path cannot be read: " + error.message());
  return path;
}

Status enable_launch_at_login(const std::filesystem::path& program, const std::filesystem::path& folder) {
  auto text = autostart_entry_text(program);
  if (!text) return std::unexpected(text.error());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A folder that already exists is no error here.
  if (error) return fail("the folder " + folder.string() + " cannot be created: " + error.message());
  auto target = folder / kAutostartFileName;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces an older entry in one step.
  auto temporary = folder / (std::string(kAutostartFileName) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *text;
    // Closed before the check, because a full disk may only show when the buffer is flushed. A
    // failed open ends in the same branch.
    out.close();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return fail("the file " + target.string() + " cannot be written");
    }
  }
  std::filesystem::rename(temporary, target, error);
  if (error) {
    // A second error code keeps the clean-up from overwriting the rename's cause, which the
    // message still needs.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fail("the file " + target.string() + " cannot be written: " + error.message());
  }
  return {};
}

Status disable_launch_at_login(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove(folder / kAutostartFileName, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail("the file " + (folder / kAutostartFileName).string() + " cannot be removed: " + error.message());
  }
  return {};
}

Status enable_launch_at_login() {
  auto program = current_program_path();
  if (!program) return std::unexpected(program.error());
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  return enable_launch_at_login(*program, *folder);
}

Status disable_launch_at_login() {
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  return disable_launch_at_login(*folder);
}

Result<std::filesystem::path> desktop_program_path() {
  auto program = current_program_path();
  if (!program) return program;
  // For example, /opt/q/quillmarsh-command-host gives /opt/q/quillmarsh.
  if (program->filename() != "quillmarsh") return program->parent_path() / "quillmarsh";
  return program;
}

Status switch_desktop_launch_at_login(bool enabled) {
  auto folder = autostart_folder();
  if (!folder) return std::unexpected(folder.error());
  // Decided before the program is looked up, so switching off works even when the program's path
  // cannot be read.
  if (!enabled) return disable_launch_at_login(*folder);
  auto program = desktop_program_path();
  if (!program) return std::unexpected(program.error());
  return enable_launch_at_login(*program, *folder);
}

}  // namespace quillmarsh::shell
