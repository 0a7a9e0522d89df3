#include "common/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

namespace quillmarsh::private_files {

namespace {

std::atomic<mode_t> started_mask{0};
std::atomic<bool> narrowed{false};
std::mutex folder_mutex;
std::filesystem::path private_folder;   // canonical
std::filesystem::path private_as_named;  // absolute, as it was given

constexpr mode_t kWider = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;
constexpr int kDeepest = 64;

std::filesystem::path lexical(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) return {};
  auto normal = absolute.lexically_normal();
  // "a/b/" names the folder b, as "a/b" does.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// What is left of `path` below `root`, or nothing when it is not at or below `root`.
std::optional<std::filesystem::path> below(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (root.empty()) return std::nullopt;
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (mismatch.first != root.end()) return std::nullopt;
  std::filesystem::path rest;
  for (auto part = mismatch.second; part != path.end(); ++part) rest /= *part;
  return rest;
}

struct PrivatePlace {
  std::filesystem::path root;
  std::filesystem::path rest;
};

std::optional<PrivatePlace> private_place(const std::filesystem::path& folder) {
  const auto named = lexical(folder);
  if (named.empty()) return std::nullopt;
  std::lock_guard lock(folder_mutex);
  for (const auto* root : {&private_as_named, &private_folder}) {
    if (auto rest = below(*root, named)) return PrivatePlace{*root, std::move(*rest)};
  }
  return std::nullopt;
}

// Each step of `rest` below `root` opened without following a link.
int open_step_by_step(int root, const std::filesystem::path& rest) {
  int at = ::dup(root);
  for (const auto& part : rest) {
    if (at < 0) return -1;
    const int next = open_child_folder(at, part.c_str());
    const int error = errno;
    ::close(at);
    errno = error;
    at = next;
  }
  return at;
}

int open_below(int root, const std::filesystem::path& rest) {
  if (rest.empty()) return ::dup(root);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, root, rest.c_str(), &how, sizeof how);
  if (opened >= 0) return static_cast<int>(opened);
  // A kernel before 5.6, or a sandbox that forbids the call.
  if (errno != ENOSYS && errno != EPERM) return -1;
  return open_step_by_step(root, rest);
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
    private_as_named.clear();
    return;
  }
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, error), error);
  auto named = lexical(folder);
  std::lock_guard lock(folder_mutex);
  private_folder = error ? named : canonical;
  private_as_named = named;
}

int open_child_folder(int folder, const char* name) {
  // O_DIRECTORY would answer "Not a directory" for a link; without it O_NOFOLLOW answers ELOOP.
  const int child = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (child < 0) return -1;
  struct stat found {};
  if (::fstat(child, &found) != 0 || !S_ISDIR(found.st_mode)) {
    ::close(child);
    errno = ENOTDIR;
    return -1;
  }
  return child;
}

bool is_private(const std::filesystem::path& folder) { return private_place(folder).has_value(); }

mode_t new_file_modes(const std::filesystem::path& folder) {
  return is_private(folder) ? 0600 : 0666 & ~user_creation_mask();
}

int open_folder(const std::filesystem::path& folder) {
  const auto place = private_place(folder);
  // Outside the private folder every link is the user's own; the private folder itself may be one too.
  const auto& first = place ? place->root : folder;
  const int root = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || !place) return root;
  const int opened = open_below(root, place->rest);
  const int error = errno;
  ::close(root);
  errno = error;
  return opened;
}

void narrow_tree(const std::filesystem::path& folder) {
  // The folder itself may be a link the user made to another disk; what is below it is not followed.
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  narrow_folder(root, ::geteuid(), 0);
  ::close(root);
}

}  // namespace quillmarsh::private_files
