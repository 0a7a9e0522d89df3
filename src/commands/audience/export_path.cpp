/*
 * Decides where an export is written and words the cause when writing it fails. A path from the
 * user must lie in an existing folder and gets an extension if it has none; without one, the file
 * goes to a private folder beside the database, made on demand.
 */
#include "commands/audience/export_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/private_files.hpp"
#include "common/text.hpp"

namespace quillmarsh::commands {

namespace {

constexpr unsigned long long kNoRoomBytes = 1024 * 1024;

}  // namespace

std::string export_failure_cause(const std::filesystem::path& folder, std::string_view library_cause) {
  // Saved first, because the calls below may overwrite errno.
  const int error = errno;
  bool full = error == ENOSPC || error == EDQUOT;
  struct statvfs room {};
  if (!full && ::statvfs(folder.c_str(), &room) == 0) {
    // Free blocks times block size: 100 blocks of 4,096 bytes are 409,600, below the 1,048,576
    // limit, so the disk counts as full; 256 blocks reach the limit exactly and do not.
    full = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize < kNoRoomBytes;
  }
  if (full) return "the disk is full (" + std::string(std::strerror(ENOSPC)) + ")";
  return std::string(library_cause);
}

Result<std::filesystem::path> export_path(const Database& database, const std::optional<std::string>& user_path,
                                          std::string_view default_name, std::string_view extension) {
  if (user_path && !text::is_blank(*user_path)) {
    std::filesystem::path path(*user_path);
    // The root alone names no file to write.
    if (path.relative_path().empty()) return fail("Choose a valid export destination.");
    // "report" becomes "report.csv" for the extension "csv", while "report.v2" already has one and
    // stays.
    if (!path.filename().has_extension()) path += "." + std::string(extension);
    const auto parent = path.parent_path();
    std::error_code error;
    // A bare file name has no parent and is refused too. The error code keeps is_directory from
    // throwing.
    if (parent.empty() || !std::filesystem::is_directory(parent, error)) {
      return fail("The selected export folder no longer exists.");
    }
    return path;
  }
  auto data_folder = database.path().parent_path();
  // A database path without a folder means the current directory.
  if (data_folder.empty()) data_folder = ".";
  std::error_code error;
  std::filesystem::create_directories(data_folder, error);
  if (error) return unable("create the export folder", error.message());
  // The folder is the program's own: a link in its place (or a file) is refused, not followed.
  const int data = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data < 0) return unable("create the export folder", std::strerror(errno));
  // An existing entry is no failure here; opening it below decides whether it is usable.
  int made = ::mkdirat(data, "exports", 0700) == 0 || errno == EEXIST ? 0 : errno;
  if (made == 0) {
    const int exports = private_files::open_child_folder(data, "exports");
    // errno is kept before the close that follows can change it.
    if (exports < 0) made = errno;
    else ::close(exports);
  }
  ::close(data);
  if (made != 0) return unable("create the export folder", std::strerror(made));
  return data_folder / "exports" / std::string(default_name);
}

}  // namespace quillmarsh::commands
