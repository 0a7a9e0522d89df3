// Whether a sibling application is installed on this computer: a program on PATH, or a desktop
// entry in the XDG applications folders that is named after it or starts it. Read afresh each call.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "family/contact_sync_files.hpp"

namespace quillmarsh::contact_sync {

namespace fs = std::filesystem;

namespace {

// Desktop entries are a few kilobytes; anything far larger is no entry worth reading.
constexpr std::uintmax_t kLargestEntry = 1 << 20;

// The absolute folders of a colon-separated list. Empty and relative entries would depend on the
// working folder, so they name none.
std::vector<fs::path> absolute_folders(std::string_view list) {
  std::vector<fs::path> folders;
  while (true) {
    const auto colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    if (item.starts_with('/')) folders.emplace_back(item);
    if (colon == std::string_view::npos) return folders;
    list.remove_prefix(colon + 1);
  }
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  // Without PATH, the system's default search path, as execvp uses.
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return {};
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

bool executable_on_path(const std::string& name) {
  for (const auto& folder : absolute_folders(search_path())) {
    const fs::path candidate = folder / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return true;
  }
  return false;
}

// $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS/applications, with the defaults of the
// XDG base directory rules for unset or empty variables.
std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] != '\0') {
    if (data_home[0] == '/') folders.emplace_back(fs::path(data_home) / "applications");
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    folders.emplace_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  for (const auto& folder :
       absolute_folders(data_dirs && data_dirs[0] != '\0' ? data_dirs : "/usr/local/share/:/usr/share/"))
    folders.emplace_back(folder / "applications");
  return folders;
}

bool names_program(const char* command, const std::string& name) {
  if (!command || command[0] == '\0') return false;
  return fs::path(command).filename() == name;
}

// The entry's [Desktop Entry] group, not hidden (a hidden entry is one the user removed), named
// after the program or with TryExec or the program of Exec naming it.
bool entry_for(const fs::path& file, const std::string& name, bool named_after) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kLargestEntry) return false;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (!named_after && text.find(name) == std::string::npos) return false;  // most entries: another program

  g_autoptr(GKeyFile) entry = g_key_file_new();
  if (!g_key_file_load_from_data(entry, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return false;
  constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;
  if (!g_key_file_has_group(entry, group)) return false;
  if (g_key_file_get_boolean(entry, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) return false;
  if (named_after) return true;

  g_autofree char* try_exec = g_key_file_get_string(entry, group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr);
  if (names_program(try_exec, name)) return true;
  g_autofree char* exec = g_key_file_get_string(entry, group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (!exec) return false;
  g_auto(GStrv) argv = nullptr;
  if (!g_shell_parse_argv(exec, nullptr, &argv, nullptr)) return false;
  return names_program(argv[0], name);
}

bool desktop_entry_for(const std::string& name) {
  const std::string named = name + ".desktop";
  // An entry's id is its path under the folder with "/" as "-"; the first folder that holds an id
  // decides it, so a user's hidden copy covers the system's entry.
  std::set<std::string> seen;
  for (const auto& folder : application_folders()) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const fs::path& file = it->path();
      if (file.extension() != ".desktop") continue;
      std::error_code kind_error;
      if (!fs::is_regular_file(file, kind_error)) continue;  // follows links
      std::string id = file.lexically_relative(folder).string();
      for (char& c : id)
        if (c == '/') c = '-';
      if (!seen.insert(id).second) continue;
      if (entry_for(file, name, id == named)) return true;
    }
  }
  return false;
}

}  // namespace

bool detect_app(std::string_view app_id) {
  const SiblingApp* row = nullptr;
  for (const auto& app : kSiblingApps)
    if (app.app_id == app_id) row = &app;
  if (!row) return false;
  std::string_view executable = row->executable;
  while (executable.ends_with(".exe")) executable.remove_suffix(4);
  if (executable.empty()) return false;
  const std::string name(executable);
  try {
    return executable_on_path(name) || desktop_entry_for(name);
  } catch (...) {
    return false;  // a failed allocation or path conversion means not found
  }
}

}  // namespace quillmarsh::contact_sync
