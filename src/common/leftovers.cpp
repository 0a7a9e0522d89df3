/*
 * Deletes old files from a folder when name, type and age all match. The path form opens the
 * folder and passes its descriptor to the other form, which does the sweep. The hex check stands
 * apart, for callers' name tests.
 */
#include "common/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace quillmarsh::leftovers {

void remove_stale(const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& ours,
                  std::chrono::seconds unused_for) {
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return;
  remove_stale_at(opened, ours, unused_for);
  ::close(opened);
}

void remove_stale_at(int folder, const std::function<bool(std::string_view name)>& ours,
                     std::chrono::seconds unused_for) {
  // closedir() also closes the descriptor it reads from, so a duplicate keeps the caller's open.
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(entries)) {
    if (!ours(entry->d_name)) continue;
    struct stat found {};
    if (::fstatat(folder, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode)) continue;
    // With 600 seconds, a file aged 599 stays and one aged 600 goes; a modification time in the
    // future gives a negative age and stays.
    if (now.tv_sec - found.st_mtim.tv_sec < unused_for.count()) continue;
    (void)::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(entries);
}

bool is_lower_hex(std::string_view text, std::size_t count, std::initializer_list<std::size_t> dashes) {
  // `count` includes the dashes: 5 with a dash at 2 accepts "ab-cd".
  if (text.size() != count) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = std::find(dashes.begin(), dashes.end(), i) != dashes.end();
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillmarsh::leftovers
