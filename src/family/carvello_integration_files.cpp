/*
 * Tests whether a path sits under a folder and reads files through one descriptor that RegularFile
 * owns from open to destruction. A caller checks containment first, opens the file, may look at
 * its size, then reads with a limit. Failed system calls come back as FileFault values.
 */
#include "family/carvello_integration_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmarsh::carvello {

bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto inside = path.begin();
  for (const auto& part : root) {
    // Whole components are compared, so /a/bc is not within /a/b. Links and ".." are not resolved
    // here; both paths should be canonical.
    if (inside == path.end() || *inside != part) return false;
    ++inside;
  }
  return true;
}

std::expected<RegularFile, FileFault> RegularFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileFault::open);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return std::unexpected(FileFault::inspect);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(FileFault::not_regular);
  }
  return RegularFile(fd, static_cast<std::int64_t>(status.st_size));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<unsigned char>, FileFault> RegularFile::read(std::int64_t limit) const {
  std::vector<unsigned char> bytes;
  // One byte beyond the limit may be read so that an oversized file shows itself: with limit 10,
  // an eleventh byte gives too_large.
  const auto cap = static_cast<std::size_t>(limit) + 1;
  bytes.resize(std::min(cap, static_cast<std::size_t>(size_) + 1));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    ssize_t n = ::pread(fd_, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFault::read);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(limit)) return std::unexpected(FileFault::too_large);
  bytes.resize(filled);
  return bytes;
}

}  // namespace quillmarsh::carvello
