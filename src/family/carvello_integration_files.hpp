#pragma once
// File access of the invoicing-app integration. What it reads from the shared folder is opened
// once, without blocking and without following links, and must be a regular file by the open
// file's own status, so a FIFO, device or folder planted under a request or attachment name can
// neither hang the read nor feed it more than the size check allowed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace quillmarsh::carvello {

enum class FileFault { open, inspect, not_regular, too_large, read };

// True when `path` equals `root` or lies below it, compared component by component.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

class RegularFile {
 public:
  // open: the open failed; inspect: its status could not be read; not_regular: not a regular file.
  static std::expected<RegularFile, FileFault> open(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  std::int64_t size() const { return size_; }  // from the open file's status
  // The whole content; more than `limit` bytes (a file that grew since) is too_large.
  std::expected<std::vector<unsigned char>, FileFault> read(std::int64_t limit) const;

 private:
  RegularFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace quillmarsh::carvello
