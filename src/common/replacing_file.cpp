#include "common/replacing_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "common/leftovers.hpp"
#include "common/private_files.hpp"
#include "common/uuid.hpp"

namespace quillmarsh {

namespace {

constexpr std::string_view kEnd = ".partial";
constexpr std::size_t kId = 32;
// Room for the dot, the id and the ending within a name's 255 bytes.
constexpr std::size_t kLongestStem = 200;
constexpr std::size_t kBuffered = 1 << 16;

std::unexpected<std::string> system_cause(int error) {
  return fail(error != 0 ? std::strerror(error) : "the file could not be written");
}

std::unexpected<std::string> last_cause() { return system_cause(errno); }

// "." + the target's name + "." + 32 hex digits + ".partial"; the report workbook's earlier
// partials ended ".xlsx" instead and are recognised too.
bool is_partial(std::string_view name) {
  if (!name.starts_with('.')) return false;
  for (std::string_view end : {kEnd, std::string_view(".xlsx")}) {
    if (!name.ends_with(end) || name.size() < 1 + 1 + kId + end.size()) continue;
    const std::string_view rest = name.substr(0, name.size() - end.size());
    if (rest[rest.size() - kId - 1] == '.' && leftovers::is_lower_hex(rest.substr(rest.size() - kId), kId)) {
      return end == kEnd || rest.substr(0, rest.size() - kId - 1).ends_with(".xlsx");
    }
  }
  return false;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_cause();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& target) {
  if (target.empty()) return system_cause(ENOENT);
  std::error_code error;
  const auto absolute = std::filesystem::absolute(target, error).lexically_normal();
  if (error) return fail(error.message());
  const std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") return system_cause(EISDIR);
  const auto folder = absolute.parent_path();

  ReplacingFile file;
  file.folder_ = private_files::open_folder(folder);
  if (file.folder_ < 0) return last_cause();
  file.name_ = name;
  // What a killed save left here; one still being written is recent and stays.
  leftovers::remove_stale_at(file.folder_, is_partial, std::chrono::minutes(10));
  file.temporary_ = "." + name.substr(0, kLongestStem) + "." + uuid::v4_hex() + std::string(kEnd);
  file.file_ = ::openat(file.folder_, file.temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (file.file_ < 0) {
    const int cause = errno;
    file.temporary_.clear();
    return system_cause(cause);
  }
  // The program's own mask is narrower than the user's; the descriptor is the new file itself. Best
  // effort, as on a file system without modes.
  const mode_t modes = private_files::new_file_modes(folder);
  if (modes != 0600) (void)::fchmod(file.file_, modes);
  return file;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      file_(std::exchange(other.file_, -1)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      pending_(std::move(other.pending_)) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    abandon();
    folder_ = std::exchange(other.folder_, -1);
    file_ = std::exchange(other.file_, -1);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { abandon(); }

void ReplacingFile::abandon() {
  if (file_ >= 0) ::close(file_);
  if (folder_ >= 0 && !temporary_.empty()) (void)::unlinkat(folder_, temporary_.c_str(), 0);
  if (folder_ >= 0) ::close(folder_);
  file_ = folder_ = -1;
  temporary_.clear();
  pending_.clear();
}

Status ReplacingFile::flush() {
  if (pending_.empty()) return {};
  auto written = write_all(file_, pending_);
  pending_.clear();
  return written;
}

Status ReplacingFile::write(std::string_view bytes) {
  if (file_ < 0) return system_cause(EBADF);
  if (pending_.size() + bytes.size() < kBuffered) {
    pending_.append(bytes);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kBuffered) return write_all(file_, bytes);
  pending_.append(bytes);
  return {};
}

Status ReplacingFile::finish() {
  if (file_ < 0) return system_cause(EBADF);
  Status done = flush();
  // A file system that cannot sync (EINVAL) still keeps the bytes written.
  if (done && ::fsync(file_) != 0 && errno != EINVAL) done = last_cause();
  const int closed = ::close(file_);
  file_ = -1;
  if (done && closed != 0) done = last_cause();
  // rename() replaces the name itself, a link included: nothing the link leads to is touched.
  if (done && ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) done = last_cause();
  if (!done) {
    abandon();
    return done;
  }
  temporary_.clear();
  (void)::fsync(folder_);
  abandon();
  return {};
}

Status replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto file = ReplacingFile::create(target);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish();
}

namespace {

// The bytes of `source` as the whole file at `target`.
Status copy_into(const std::filesystem::path& target, const std::filesystem::path& source) {
  auto file = ReplacingFile::create(target);
  if (!file) return std::unexpected(file.error());
  const int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return last_cause();
  std::string chunk(1 << 20, '\0');
  Status done;
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) done = last_cause();
    if (n <= 0) break;
    done = file->write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    if (!done) break;
  }
  ::close(from);
  if (!done) return done;
  return file->finish();
}

}  // namespace

namespace {

constexpr std::string_view kScratchPrefix = "quillmarsh-save-";
constexpr const char* kScratchLock = "lock";
// A folder without its lock is one a save is only starting in, or one from before the lock: spared
// while it is this young.
constexpr std::chrono::minutes kUnlockedSpared{10};

// Removes `name` in `parent` and, for a folder, all it holds; links are removed, never followed.
void remove_tree_at(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  if (DIR* entries = ::fdopendir(folder)) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    for (const auto& each : names) remove_tree_at(::dirfd(entries), each.c_str());
    ::closedir(entries);
  } else {
    ::close(folder);
  }
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

// The private folder a save writes its scratch file in, holding an exclusive lock on its "lock" file
// while it lives: a start's sweep leaves it alone. The lock file is locked before it takes its name,
// so no sweep ever finds it unlocked while its save is alive.
class ScratchFolder {
 public:
  static Result<ScratchFolder> create(std::string_view step) {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / (std::string(kScratchPrefix) + "XXXXXX")).string();
    if (error || !::mkdtemp(pattern.data())) return unable(step, std::strerror(errno));
    ScratchFolder folder(pattern);
    const auto unnamed = folder.path_ / ".lock.new";
    folder.lock_ = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (folder.lock_ < 0 || ::flock(folder.lock_, LOCK_EX) != 0 ||
        ::rename(unnamed.c_str(), (folder.path_ / kScratchLock).c_str()) != 0) {
      return unable(step, std::strerror(errno));
    }
    return folder;
  }
  ScratchFolder(ScratchFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    if (lock_ >= 0) ::close(lock_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace

Status replace_file_by(const std::filesystem::path& target, std::string_view step,
                       const std::function<Status(const std::filesystem::path& scratch)>& produce) {
  auto scratch_folder = ScratchFolder::create(step);
  if (!scratch_folder) return std::unexpected(std::move(scratch_folder.error()));
  const auto scratch = scratch_folder->path() / "file";
  if (auto produced = produce(scratch); !produced) return produced;
  if (auto copied = copy_into(target, scratch); !copied) return unable(step, copied.error());
  return {};
}

void sweep_scratch_folders(const std::filesystem::path& temp_folder) {
  std::error_code error;
  const auto folder = temp_folder.empty() ? std::filesystem::temp_directory_path(error) : temp_folder;
  if (error) return;
  const int temp = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp < 0) return;
  DIR* entries = ::fdopendir(::dup(temp));
  if (!entries) {
    ::close(temp);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    if (std::string_view(entry->d_name).starts_with(kScratchPrefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    // Only this user's own private folders, never through a link.
    const int scratch = ::openat(temp, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (scratch < 0) continue;
    struct stat status {};
    const bool ours = ::fstat(scratch, &status) == 0 && status.st_uid == ::geteuid() &&
                      (status.st_mode & 07777) == 0700;
    bool stale = false;
    int lock = -1;
    if (ours) {
      lock = ::openat(scratch, kScratchLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (lock >= 0) {
        // Held by the live save that made it; free once that save ended or was killed.
        stale = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
      } else {
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
        stale = now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(changed) > kUnlockedSpared;
      }
    }
    ::close(scratch);
    if (stale) remove_tree_at(temp, name.c_str());
    if (lock >= 0) ::close(lock);
  }
  ::close(temp);
}

}  // namespace quillmarsh
