#include "commands/audience/export_path.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.hpp"
#include "common/private_files.hpp"

namespace quillmarsh::commands {

namespace {

std::string last_cause() {
  const int error = errno;
  return error != 0 ? std::strerror(error) : "the file could not be written";
}

constexpr unsigned long long kNoRoomBytes = 1024 * 1024;

}  // namespace

std::string export_failure_cause(const std::filesystem::path& folder, std::string_view library_cause) {
  const int error = errno;
  bool full = error == ENOSPC || error == EDQUOT;
  struct statvfs room {};
  if (!full && ::statvfs(folder.c_str(), &room) == 0) {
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
    if (!path.filename().has_extension()) path += "." + std::string(extension);
    const auto parent = path.parent_path();
    std::error_code error;
    if (parent.empty() || !std::filesystem::is_directory(parent, error)) {
      return fail("The selected export folder no longer exists.");
    }
    return path;
  }
  auto folder = database.path().parent_path();
  if (folder.empty()) folder = ".";
  folder /= "exports";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return unable("create the export folder", error.message());
  return folder / std::string(default_name);
}

Result<ExportFile> ExportFile::create(const std::filesystem::path& path) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(last_cause());
  private_files::apply_user_modes(path);
  return ExportFile(std::move(out));
}

Status ExportFile::write(std::string_view text) {
  errno = 0;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out_) return fail(last_cause());
  return {};
}

Status ExportFile::finish() {
  errno = 0;
  out_.flush();
  if (!out_) return fail(last_cause());
  out_.close();
  if (out_.fail()) return fail(last_cause());
  return {};
}

}  // namespace quillmarsh::commands
