#pragma once
// The family's shared contact-sync folder: where it lies, the sibling table, and the read and
// write rules for files that other processes replace at any moment. Nothing here is cached.
#include <array>
#include <cstdint>
#include <optional>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "family/contact_sync_records.hpp"

namespace quillmarsh::contact_sync {

inline constexpr std::string_view kOwnAppId = "quillmarsh";

struct SiblingApp {
  std::string_view app_id;
  std::string_view display_name;
  std::string_view executable;
};

// Every application of the family, this one included.
inline constexpr std::array<SiblingApp, 6> kSiblingApps{{
    {"carvello", "Carvello", "Carvello.exe"},
    {"morrowfin", "Morrowfin", "Morrowfin.exe"},
    {"fennigate", "Fennigate", "Fennigate.exe"},
    {"quillmarsh", "Quillmarsh", "Quillmarsh.exe"},
    {"orrinvale", "Orrinvale", "orrinvale.exe"},
    {"lumbrook", "Lumbrook", "Lumbrook.exe"},
}};

struct Peer {
  std::string_view app_id;
  std::string_view display_name;
};

// The five siblings, in the order every listing and every run uses.
inline constexpr std::array<Peer, 5> kPeers{{
    {"lumbrook", "Lumbrook"},
    {"orrinvale", "Orrinvale"},
    {"carvello", "Carvello"},
    {"morrowfin", "Morrowfin"},
    {"fennigate", "Fennigate"},
}};

// $HOME/Library/Application Support/Tandrel/ContactSync/v1; without HOME the temporary folder
// stands in for it; an empty HOME leaves the relative path.
std::filesystem::path sync_root();
std::filesystem::path snapshot_path(std::string_view app_id);
std::filesystem::path preferences_path();
std::filesystem::path connection_path(std::string_view first, std::string_view second);

// Installed when the table row's executable name without ".exe" is a regular executable file
// (links followed) in a folder of PATH, or when a desktop entry in the XDG applications folders is
// named after it or starts it (TryExec or Exec). Ids outside the table, and errors, are false.
bool detect_app(std::string_view app_id);

// On only while the pair's file exists and holds enabled true.
bool connection_enabled(std::string_view first, std::string_view second);

// What identifies one version of a file that is only ever replaced whole: a replacement is a new
// inode with its own times.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of a regular file (symbolic links followed); none when there is no such file.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Read rule: up to four attempts 5 ms apart; the last attempt's outcome counts.
// Absent is an empty optional. `identity` receives the identity of the bytes that were parsed.
Result<std::optional<Snapshot>> read_shared_snapshot(const std::filesystem::path& path,
                                                     FileIdentity* identity = nullptr);
Result<std::optional<Preferences>> read_shared_preferences(const std::filesystem::path& path);
Result<std::optional<ConnectionSetting>> read_shared_connection(const std::filesystem::path& path);

// Absent gives manual mode with no last sync.
Result<Preferences> read_preferences();
// Absent gives an empty version 1 snapshot of that id; wrong version or identity is refused.
Result<Snapshot> read_snapshot(std::string_view app_id, FileIdentity* identity = nullptr);

// One version of a shared file, held open: reads see these bytes even when a writer replaces the
// file meanwhile.
class OpenedFile {
 public:
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  // Absent is an empty optional; any other failure is the I/O error's description.
  static Result<std::optional<OpenedFile>> open(const std::filesystem::path& path);
  const FileIdentity& identity() const { return identity_; }
  // The bytes from the start, in pieces.
  ChunkSource source() const;

 private:
  OpenedFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  int fd_ = -1;
  FileIdentity identity_;
};

// The read rule for a snapshot read in a stream: up to four attempts 5 ms apart, the last one's
// outcome counting. `read` gets each opened version and reads what it needs of it (or nothing);
// a record it finds invalid fails as "Contact Sync data is invalid: " + the reader's text. Returns
// the version that was read, held open, or an empty optional when the file is absent.
Result<std::optional<OpenedFile>> read_shared_stream(
    const std::filesystem::path& path,
    const std::function<std::expected<void, StreamFailure>(const OpenedFile& file)>& read);

// The version and identity checks of a snapshot read for `app_id`.
Status check_snapshot_identity(const Snapshot& snapshot, std::string_view app_id);

// Write rule: missing folders made 0700, a 0600 temporary file beside the target renamed over
// it (atomic), the temporary file removed when anything fails so the old target stays.
Status write_shared_text(const std::filesystem::path& target, std::string_view text);
// The same for a text produced in pieces: `produce` hands them to the sink it is given.
Status write_shared_pieces(const std::filesystem::path& target,
                           const std::function<Status(const SnapshotTextWriter::Sink& sink)>& produce);
// Removes what a write of `target` that was cut short (a crash, a kill) left beside it: files
// named like its temporary files, untouched for `unused_for`, so a write still running is spared.
void remove_leftover_temporaries(const std::filesystem::path& target,
                                 std::chrono::seconds unused_for = std::chrono::minutes(2));
Status write_json(const std::filesystem::path& target, const Preferences& preferences);
Status write_json(const std::filesystem::path& target, const ConnectionSetting& setting);
// Always to the own snapshot file, whatever app id the record holds.
Status write_snapshot(const Snapshot& snapshot);

}  // namespace quillmarsh::contact_sync
