/*
 * Locates the shared contact-sync files and reads and writes them while other processes may
 * replace them. The paths all grow from one root. Reads go either through a whole-file loop that
 * parses the text, or through an OpenedFile that a caller streams from; both retry, and the last
 * attempt decides between record, absence and error. Writes all end in write_shared_pieces, which
 * fills a private temporary file, syncs it and renames it over the target. No state is kept
 * between calls, so every answer reflects the disk at that moment.
 */
#include "family/contact_sync_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>
#include <memory>

#include "common/leftovers.hpp"
#include "common/uuid.hpp"

namespace quillmarsh::contact_sync {

namespace fs = std::filesystem;

namespace {

// Both limits count the first try: four attempts mean at most three pauses, about 15 ms of
// waiting.
constexpr int kReadAttempts = 4;
constexpr int kMoveAttempts = 4;
constexpr auto kPause = std::chrono::milliseconds(5);

std::string describe_errno(int code) { return std::error_code(code, std::system_category()).message(); }

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

// The folder is only computed here; write_shared_pieces creates it when something is first
// written.
fs::path sync_root() {
  const fs::path relative = "Library/Application Support/Tandrel/ContactSync/v1";
  if (const char* home = env("HOME")) return fs::path(home) / relative;
  const char* tmp = env("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / relative;
}

// The id goes into the file name as it is, so it has to be a plain name without path separators.
fs::path snapshot_path(std::string_view app_id) {
  return sync_root() / "snapshots" / (std::string(app_id) + ".json");
}

fs::path preferences_path() { return sync_root() / "settings" / (std::string(kOwnAppId) + ".json"); }

fs::path connection_path(std::string_view first, std::string_view second) {
  // string_view compares bytes as unsigned char; a prefix is the smaller.
  if (second < first) std::swap(first, second);
  // Sorting first makes the name independent of the argument order: ("orrinvale", "carvello") and
  // ("carvello", "orrinvale") both give "carvello--orrinvale.json".
  return sync_root() / "connections" / (std::string(first) + "--" + std::string(second) + ".json");
}

namespace {

// One attempt: the whole file, absent, or the I/O error's description.
struct RawRead {
  // Starts as error, so a path that returns early from read_whole without setting it reports a
  // failure.
  enum class Outcome { ok, absent, error } outcome = Outcome::error;
  std::string bytes;
  std::string error;
  FileIdentity identity;
};

// Seconds and nanoseconds are joined into one count, so 2 s and 5 ns become 2,000,000,005; two
// versions written within one second can still differ.
FileIdentity identity_from(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

RawRead read_whole(const fs::path& path) {
  RawRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Only a missing file counts as absent. A denied or otherwise failing open stays an error, so
    // callers do not mistake it for a file that was never written.
    result.outcome = code == ENOENT ? RawRead::Outcome::absent : RawRead::Outcome::error;
    result.error = describe_errno(code);
    return result;
  }
  struct stat info {};
  // Taken from the descriptor, not the path: a rename between the two calls would otherwise pair
  // one file's identity with another file's bytes.
  if (::fstat(fd, &info) == 0) {
    result.identity = identity_from(info);
    // The size is only a hint for the buffer; the loop below reads until end of file, whatever the
    // size said.
    if (info.st_size > 0) result.bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The message is built before close(), which may overwrite errno.
      result.error = describe_errno(errno);
      ::close(fd);
      return result;
    }
    if (got == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  result.outcome = RawRead::Outcome::ok;
  return result;
}

// Shared retry loop behind the three record readers. A parse failure is retried like an I/O error,
// and absence is retried too, so a missing file costs all the pauses before it is reported.
template <class T, class Parse>
Result<std::optional<T>> read_shared(const fs::path& path, Parse parse, FileIdentity* identity = nullptr) {
  Result<std::optional<T>> outcome = std::optional<T>{};
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kPause);
    RawRead raw = read_whole(path);
    if (raw.outcome == RawRead::Outcome::ok) {
      auto record = parse(raw.bytes);
      if (record) {
        // Written only for the attempt that parsed; after a failure or absence the caller's
        // identity is left untouched.
        if (identity) *identity = raw.identity;
        return std::optional<T>(std::move(*record));
      }
      outcome = fail("Contact Sync data is invalid: " + record.error());
    } else if (raw.outcome == RawRead::Outcome::absent) {
      // Replaces an error from an earlier attempt: invalid, invalid, invalid, absent ends as
      // absent.
      outcome = std::optional<T>{};
    } else {
      outcome = fail(raw.error);
    }
  }
  return outcome;
}

}  // namespace

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  // A folder or device at the path gives no identity, just like a missing file.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identity_from(info);
}

Result<std::optional<Snapshot>> read_shared_snapshot(const fs::path& path, FileIdentity* identity) {
  return read_shared<Snapshot>(path, [](std::string_view text) { return read_snapshot_text(text); }, identity);
}

Result<std::optional<Preferences>> read_shared_preferences(const fs::path& path) {
  return read_shared<Preferences>(path, [](std::string_view text) { return read_preferences_text(text); });
}

Result<std::optional<ConnectionSetting>> read_shared_connection(const fs::path& path) {
  return read_shared<ConnectionSetting>(path, [](std::string_view text) { return read_connection_text(text); });
}

// An unreadable or invalid setting counts as off, so a connection is never taken as enabled on a
// failed read.
bool connection_enabled(std::string_view first, std::string_view second) {
  auto setting = read_shared_connection(connection_path(first, second));
  return setting && *setting && (*setting)->enabled;
}

Result<Preferences> read_preferences() {
  auto read = read_shared_preferences(preferences_path());
  if (!read) return fail(read.error());
  return read->value_or(Preferences{});
}

// The identity is filled by the parse, before the version and id checks, so it may be set even
// when this returns an error.
Result<Snapshot> read_snapshot(std::string_view app_id, FileIdentity* identity) {
  auto read = read_shared_snapshot(snapshot_path(app_id), identity);
  if (!read) return fail(read.error());
  // A sibling that has not published yet is treated as one with no contacts, not as a failure.
  if (!*read) return Snapshot{1, std::string(app_id), {}};
  Snapshot& snapshot = **read;
  if (auto checked = check_snapshot_identity(snapshot, app_id); !checked) return fail(checked.error());
  return std::move(snapshot);
}

Status check_snapshot_identity(const Snapshot& snapshot, std::string_view app_id) {
  if (snapshot.version != 1)
    return fail("Contact Sync snapshot for " + std::string(app_id) + " uses an unsupported version.");
  if (snapshot.app_id != app_id)
    return fail("Contact Sync snapshot for " + std::string(app_id) + " has an invalid application identity.");
  return {};
}

// The source is left with -1, so its destructor closes nothing and each descriptor has one owner.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when the new one takes its
    // place.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<OpenedFile>> OpenedFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return std::optional<OpenedFile>{};
    return fail(describe_errno(code));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close(), which can change errno.
    const int code = errno;
    ::close(fd);
    return fail(describe_errno(code));
  }
  return std::optional<OpenedFile>(OpenedFile(fd, identity_from(info)));
}

// The source borrows the descriptor, so this OpenedFile must outlive it. Each call to source()
// starts its own offset at 0, and pread leaves the descriptor's position alone, so several sources
// can read independently. Copies of one source share the offset through the pointer. A result of 0
// is the end of the file.
ChunkSource OpenedFile::source() const {
  auto offset = std::make_shared<off_t>(0);
  return [fd = fd_, offset](char* buffer, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      const ssize_t got = ::pread(fd, buffer, size, *offset);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(describe_errno(errno));
      }
      *offset += got;
      return static_cast<std::size_t>(got);
    }
  };
}

// The callback may run up to four times, each time on a newly opened version, so it must discard
// whatever it gathered in an earlier failed attempt.
Result<std::optional<OpenedFile>> read_shared_stream(
    const fs::path& path, const std::function<std::expected<void, StreamFailure>(const OpenedFile& file)>& read) {
  std::string failure;
  bool absent = false;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kPause);
    auto opened = OpenedFile::open(path);
    if (!opened) {
      absent = false;
      failure = opened.error();
      continue;
    }
    if (!*opened) {
      absent = true;
      continue;
    }
    auto done = read(**opened);
    if (done) return std::move(*opened);
    absent = false;
    // Only content errors get the prefix; an I/O error keeps the system's description.
    failure = done.error().io ? done.error().text : "Contact Sync data is invalid: " + done.error().text;
  }
  if (absent) return std::optional<OpenedFile>{};
  return fail(failure);
}

namespace {

// Missing folders are created one by one with 0700: the contacts of the user are personal data.
Status make_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code error;
  if (fs::is_directory(folder, error)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    // Parents come first, since mkdir creates only the last part of a path.
    if (auto made = make_private_folders(folder.parent_path()); !made) return made;
  }
  // EEXIST is accepted because another process may create the folder between the check and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(describe_errno(errno));
  return {};
}

}  // namespace

void remove_leftover_temporaries(const fs::path& target, std::chrono::seconds unused_for) {
  // "<stem>." + a 36-character lower-case UUID + ".tmp", as write_shared_pieces names them.
  const std::string prefix = target.stem().string() + ".";
  leftovers::remove_stale(
      target.parent_path(),
      [&](std::string_view name) {
        // For the target "quillmarsh.json" the prefix has 11 characters, so only names of exactly
        // 11 + 36 + 4 = 51 characters with dashes at the UUID's places are candidates.
        return name.starts_with(prefix) && name.ends_with(".tmp") && name.size() == prefix.size() + 36 + 4 &&
               leftovers::is_lower_hex(name.substr(prefix.size(), 36), 36, {8, 13, 18, 23});
      },
      unused_for);
}

Status write_shared_text(const fs::path& target, std::string_view text) {
  return write_shared_pieces(target, [&](const SnapshotTextWriter::Sink& sink) { return sink(text); });
}

Status write_shared_pieces(const fs::path& target,
                           const std::function<Status(const SnapshotTextWriter::Sink& sink)>& produce) {
  if (auto made = make_private_folders(target.parent_path()); !made) return made;
  remove_leftover_temporaries(target);
  fs::path temporary = target;
  // The temporary file stays in the target's folder, because rename() cannot move between file
  // systems. A fresh UUID keeps concurrent writers off each other's file.
  temporary.replace_extension(uuid::v4() + ".tmp");

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(describe_errno(errno));
  auto abandon = [&](int code) {
    ::unlink(temporary.c_str());
    return fail(describe_errno(code));
  };
  const SnapshotTextWriter::Sink sink = [&](std::string_view text) -> Status {
    std::size_t written = 0;
    // write() may take only part of the text, so the rest is offered again until nothing is left.
    while (written < text.size()) {
      const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(describe_errno(errno));
      }
      written += static_cast<std::size_t>(put);
    }
    return {};
  };
  // A failure of the producer or of the sink ends here, before the rename, so the target keeps its
  // old content.
  if (auto produced = produce(sink); !produced) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return produced;
  }
  // The content must be on disk before the name points at it, or a crash leaves an empty file.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return abandon(code);
  }
  // Some file systems report a write error only on close, so its result is checked before the
  // rename.
  if (::close(fd) != 0) return abandon(errno);

  // rename() replaces the target atomically, so readers see the old or the new file and a failed
  // move leaves the old one in place.
  for (int attempt = 1;; ++attempt) {
    if (::rename(temporary.c_str(), target.c_str()) == 0) return {};
    const int code = errno;
    // Only these three codes are retried, for at most four tries; any other code gives up at once
    // and removes the temporary file.
    if ((code != EACCES && code != EEXIST && code != EPERM) || attempt == kMoveAttempts) return abandon(code);
    std::this_thread::sleep_for(kPause);
  }
}

Status write_json(const fs::path& target, const Preferences& preferences) {
  return write_shared_text(target, write_text(preferences));
}

Status write_json(const fs::path& target, const ConnectionSetting& setting) {
  return write_shared_text(target, write_text(setting));
}

Status write_snapshot(const Snapshot& snapshot) {
  return write_shared_text(snapshot_path(kOwnAppId), write_text(snapshot));
}

}  // namespace quillmarsh::contact_sync
