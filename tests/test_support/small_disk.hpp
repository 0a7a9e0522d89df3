#pragma once
// A small file system of a test's own (a tmpfs, which needs root), and filling it to its last byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillmarsh::test {

class SmallDisk {
 public:
  // Mounted at `at` (created when missing); `mounted()` is false where none can be mounted.
  SmallDisk(std::filesystem::path at, std::string size = "16m") : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = std::system(("mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs '" + at_.string() + "' 2>/dev/null")
                               .c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount -l '" + at_.string() + "'").c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Appends to `path` until its file system has no byte left; false when the file cannot be opened.
[[nodiscard]] inline bool fill_up(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(chunk, 'x');
    while (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    }
  }
  ::close(fd);
  return true;
}

}  // namespace quillmarsh::test
