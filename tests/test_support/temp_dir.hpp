#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace quillmarsh::test {

// Called when a TempDir could not be removed; test programs set it to fail the running test.
inline void (*temp_dir_left_behind)(const std::string& why) = nullptr;

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      std::perror(("Could not create a test folder " + pattern).c_str());
    }
  }
  // A folder that stays (a process still writing into it, a file it cannot delete) is said, never
  // passed over: it holds the test's keys and certificates.
  ~TempDir() {
    if (path_.empty()) return;
    // A file that vanishes during the walk (a process ending removes its own) fails one pass; only a
    // folder still there after a few passes is left behind.
    std::error_code error;
    for (int pass = 0; pass < 3; ++pass) {
      error.clear();
      std::filesystem::remove_all(path_, error);
      std::error_code status_error;
      if (!error || !std::filesystem::exists(std::filesystem::symlink_status(path_, status_error))) return;
    }
    const std::string why = "Could not remove the test folder " + path_.string() + ": " + error.message();
    std::fprintf(stderr, "%s\n", why.c_str());
    if (temp_dir_left_behind) temp_dir_left_behind(why);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmarsh::test
