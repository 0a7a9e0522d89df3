#pragma once
// A file the user chose, written whole or not at all: the bytes go to a new file beside the target
// (created exclusively, never through a link), which is synced and renamed over the target once
// complete. A target that is a symbolic link is replaced by the file, not written through; until
// the rename the target is as it was. Each step answers the system's cause of a failure for the
// caller's sentence.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quillmarsh {

class ReplacingFile {
 public:
  // Starts the new file in the target's folder, with the modes private_files gives that folder.
  static Result<ReplacingFile> create(const std::filesystem::path& target);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // A file never finished is removed, and the target stays as it was.
  ~ReplacingFile();

  Status write(std::string_view bytes);
  // Puts the file in the target's place.
  Status finish();

 private:
  ReplacingFile() = default;
  Status flush();
  void abandon();

  int folder_ = -1;
  int file_ = -1;
  std::string name_;
  std::string temporary_;
  std::string pending_;
};

// `bytes` as the whole file at `target`.
Status replace_file(const std::filesystem::path& target, std::string_view bytes);

// The file that `produce` writes at the path it is given (in a private folder of its own, a
// "quillmarsh-save-*" of the temporary folder that the save holds locked while it runs) as the whole
// file at `target`: for a library that writes only to a named file. A failure of `produce` comes back
// as it is, one of the file's own as "Unable to " + step + ": " + cause.
Status replace_file_by(const std::filesystem::path& target, std::string_view step,
                       const std::function<Status(const std::filesystem::path& scratch)>& produce);

// Removes the "quillmarsh-save-*" folders of the temporary folder (`temp_folder`, empty: the system's)
// that a killed save left: only this user's own private (0700) folders, never through a link, and
// none whose save still runs (its lock is held) or, lacking a lock, that is under 10 minutes old.
// Failures are ignored.
void sweep_scratch_folders(const std::filesystem::path& temp_folder = {});

}  // namespace quillmarsh
