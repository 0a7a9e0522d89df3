/*
 * Works out the data folder's path from the environment, falling back to the user's passwd entry
 * when HOME is of no use. An empty path stands for an unset, empty or relative variable, which is
 * why the callers test empty().
 */
#include "storage/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillmarsh {

namespace {

constexpr const char* kApplicationId = "com.quillmarsh.desktop";

// A relative value is invalid by the XDG rules and is ignored.
std::filesystem::path absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

Result<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_env("HOME"); !home.empty()) return home;
  // sysconf gives -1 when the system states no size, and 16 KiB is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The error number is the return value, not errno. Zero with a null `found` means the user has
  // no entry. The entry's texts lie in `buffer`, so the path is copied out before it goes.
  int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return fail(std::strerror(rc));
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return fail("the home folder is not known");
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> locate_data_folder() {
  if (auto data_home = absolute_from_env("XDG_DATA_HOME"); !data_home.empty()) return data_home / kApplicationId;
  auto home = home_folder();
  if (!home) return unable("locate the Quillmarsh data folder", home.error());
  return *home / ".local" / "share" / kApplicationId;
}

}  // namespace quillmarsh
