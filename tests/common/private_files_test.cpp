/*
 * Builds a folder tree with chosen modes, narrows it in one call and compares the modes
 * afterwards. The expected results follow from taking bits away: group and others lose theirs, and
 * the owner keeps what it had. Files and folders that links lead to outside the tree must come out
 * unchanged.
 */
#include "common/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_support/temp_dir.hpp"
#include "test_support/file_probe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmarsh;

using test::mode_of;

// The mode is set by chmod after creation, because the mode a new file gets is filtered by the
// process's umask.
void make_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(PrivateFiles, NarrowingReachesEveryFolderAndFileBelowButNothingALinkLeadsTo) {
  test::TempDir home;
  const fs::path outside = home.path() / "elsewhere";
  const fs::path data = home.path() / "data";
  make_folder(outside, 0755);
  make_file(outside / "linked", 0644);
  make_file(outside / "twice", 0644);
  make_folder(data / "webview" / "deep", 0775);
  // make_folder gives its mode to the last folder only. The parents it creates on the way get
  // whatever the umask leaves, so their modes are fixed here.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "webview").c_str(), 0755), 0);
  make_file(data / "quillmarsh.sqlite3", 0644);
  make_file(data / "quillmarsh.sqlite3-wal", 0664);
  make_file(data / "webview" / "deep" / "storage", 0666);
  make_file(data / "readable", 0444);
  make_file(data / "private", 0600);
  // The set-group-ID bit goes too: 02755 becomes 0700, with the owner's execute bit kept.
  make_file(data / "program", 02755);
  fs::create_symlink(outside / "linked", data / "link");
  fs::create_directory_symlink(outside, data / "folder-link");
  // A hard link is the same inode under a second name, so narrowing second-name would also narrow
  // the file outside the tree.
  fs::create_hard_link(outside / "twice", data / "second-name");

  private_files::narrow_tree(data);

  struct Case {
    fs::path path;
    mode_t mode;
  };
  for (const Case& c : std::vector<Case>{{data, 0700},
                                         {data / "webview", 0700},
                                         {data / "webview" / "deep", 0700},
                                         {data / "quillmarsh.sqlite3", 0600},
                                         {data / "quillmarsh.sqlite3-wal", 0600},
                                         {data / "webview" / "deep" / "storage", 0600},
                                         {data / "readable", 0400},
                                         {data / "private", 0600},
                                         {data / "program", 0700},
                                         {outside, 0755},
                                         {outside / "linked", 0644},
                                         {outside / "twice", 0644}}) {
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  }
}

}  // namespace
