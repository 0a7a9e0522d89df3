#include "common/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace quillmarsh::private_files {

namespace {

std::atomic<mode_t> started_mask{0};
std::atomic<bool> narrowed{false};
std::mutex folder_mutex;
std::filesystem::path private_folder;

constexpr mode_t kWider = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;
constexpr int kDeepest = 64;

bool inside_private_folder(const std::filesystem::path& file) {
  std::lock_guard lock(folder_mutex);
  if (private_folder.empty()) return false;
  std::error_code error;
  const auto parent = std::filesystem::weakly_canonical(std::filesystem::absolute(file, error).parent_path(), error);
  if (error) return false;
  auto mismatch = std::mismatch(private_folder.begin(), private_folder.end(), parent.begin(), parent.end());
  return mismatch.first == private_folder.end();
}

void narrow_folder(int folder, uid_t owner, int depth) {
  struct stat own {};
  if (::fstat(folder, &own) != 0 || own.st_uid != owner) return;
  if (own.st_mode & kWider) (void)::fchmod(folder, own.st_mode & S_IRWXU);
  if (depth >= kDeepest) return;
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  while (dirent* entry = ::readdir(entries)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat found {};
    if (::fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0 || found.st_uid != owner) continue;
    if (S_ISDIR(found.st_mode)) {
      const int child = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      narrow_folder(child, owner, depth + 1);
      ::close(child);
    } else if (S_ISREG(found.st_mode) && found.st_nlink == 1 && (found.st_mode & kWider)) {
      (void)::fchmodat(folder, name, found.st_mode & S_IRWXU, 0);
    }
  }
  ::closedir(entries);
}

}  // namespace

void narrow_creation_mask() {
  const mode_t before = ::umask(077);
  if (narrowed) return;
  started_mask = before;
  narrowed = true;
}

mode_t user_creation_mask() {
  if (narrowed) return started_mask;
  // Not narrowed (a test or a tool linking the library): the mask in force is the user's.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

void set_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) {
    std::lock_guard lock(folder_mutex);
    private_folder.clear();
    return;
  }
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
  std::lock_guard lock(folder_mutex);
  private_folder = error ? folder : canonical;
}

void apply_user_modes(const std::filesystem::path& file) {
  if (inside_private_folder(file)) return;
  (void)::chmod(file.c_str(), 0666 & ~user_creation_mask());
}

void narrow_tree(const std::filesystem::path& folder) {
  // The folder itself may be a link the user made to another disk; what is below it is not followed.
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  narrow_folder(root, ::geteuid(), 0);
  ::close(root);
}

}  // namespace quillmarsh::private_files
