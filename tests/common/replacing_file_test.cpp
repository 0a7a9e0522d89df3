/*
 * Exercises saves that build the new content under another name and then put it in the target's
 * place, so a failed save leaves the old file whole. ReplacingFile is driven by hand through
 * create, write and finish, replace_file does it in one call, and replace_file_by lets a callback
 * fill a scratch path first. Several cases compare the folder's full listing as well as the
 * content, which catches a temporary left behind. The private folder is process-wide state that
 * decides the resulting modes.
 */
#include "common/replacing_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/private_files.hpp"
#include "test_support/expected.hpp"
#include "test_support/file_probe.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmarsh;

using test::make_file;
using test::mode_of;
using test::names_in;
using test::read_all;

// The user's mask is 022 and the data folder is private, as in the running program.
class ReplacingFileTest : public ::testing::Test {
 protected:
  // The umask and the private folder belong to the whole process, so both are set here and put
  // back in TearDown; otherwise the expected modes would depend on the test that ran before.
  void SetUp() override {
    before_ = ::umask(022);
    fs::create_directories(data());
    private_files::set_private_folder(data());
  }
  void TearDown() override {
    private_files::set_private_folder({});
    ::umask(before_);
  }
  fs::path data() const { return home_.path() / "data"; }
  test::TempDir home_;
  mode_t before_ = 0;
};

TEST_F(ReplacingFileTest, ALinkIsReplacedAndWhatItLeadsToIsLeftAsItWas) {
  make_file(data() / "private.sqlite3", "private rows", 0600);
  const fs::path chosen = home_.path() / "chosen.csv";
  // The chosen name is a link into the private folder. Writing through it would put the export
  // over the private rows and keep their 0600. Replacing the name leaves those alone and gives a
  // new file 0666 less the mask 022, which is 0644.
  fs::create_symlink(data() / "private.sqlite3", chosen);

  auto file = ReplacingFile::create(chosen);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write("email\n"));
  ASSERT_TRUE(file->write("ana@example.com\n"));
  ASSERT_TRUE(file->finish());

  EXPECT_EQ(read_all(data() / "private.sqlite3"), "private rows");
  EXPECT_EQ(mode_of(data() / "private.sqlite3"), 0600);
  EXPECT_FALSE(fs::is_symlink(chosen));
  EXPECT_EQ(read_all(chosen), "email\nana@example.com\n");
  EXPECT_EQ(mode_of(chosen), 0644);
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"chosen.csv", "data"}));
}

TEST_F(ReplacingFileTest, TheModesAreTheUsersOutsideThePrivateFolderAndPrivateInsideIt) {
  fs::create_directories(data() / "exports");
  struct Case {
    fs::path target;
    mode_t mask;
    mode_t mode;
  };
  // Outside the private folder the mode is 0666 less the mask, so 027 leaves 0640. Inside it the
  // mask 022 ends in 0600. The path with ".." names the same folder in a roundabout way and must
  // be recognised as inside all the same.
  for (const Case& c : std::vector<Case>{{home_.path() / "chosen.csv", 022, 0644},
                                         {home_.path() / "group.csv", 027, 0640},
                                         {data() / "exports" / "contacts.csv", 022, 0600},
                                         {data() / "exports" / ".." / "exports" / "again.csv", 022, 0600}}) {
    ::umask(c.mask);
    // An earlier file's modes do not carry over.
    make_file(c.target, "old", 0666);
    ASSERT_TRUE(replace_file(c.target, "new")) << c.target;
    EXPECT_EQ(mode_of(c.target), c.mode) << c.target;
    EXPECT_EQ(read_all(c.target), "new") << c.target;
  }
}

TEST_F(ReplacingFileTest, AFolderOfThePrivateFolderThatIsALinkIsRefused) {
  fs::create_directories(home_.path() / "elsewhere");
  fs::create_directory_symlink(home_.path() / "elsewhere", data() / "exports");
  auto file = ReplacingFile::create(data() / "exports" / "contacts.csv");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
  // The private folder itself may be a link the user made; what is below it is not followed.
  fs::create_directories(home_.path() / "disk" / "exports");
  fs::create_directory_symlink(home_.path() / "disk", home_.path() / "linked-data");
  private_files::set_private_folder(home_.path() / "linked-data");
  ASSERT_TRUE(replace_file(home_.path() / "linked-data" / "exports" / "contacts.csv", "email\n"));
  EXPECT_EQ(mode_of(home_.path() / "disk" / "exports" / "contacts.csv"), 0600);
}

TEST_F(ReplacingFileTest, AnUnfinishedOrFailedSaveLeavesTheOldFileAndNoTemporary) {
  const fs::path chosen = home_.path() / "report.csv";
  make_file(chosen, "old report", 0644);
  {
    // The object leaves its scope without finish, which has to remove the temporary file and leave
    // the target untouched, although 1 MiB was already written.
    auto file = ReplacingFile::create(chosen);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string(1 << 20, 'x')));
  }
  EXPECT_EQ(read_all(chosen), "old report");
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"data", "report.csv"}));

  // A folder in the target's place cannot be replaced by a file.
  fs::create_directories(home_.path() / "folder");
  auto over_folder = replace_file(home_.path() / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), "Is a directory");
  EXPECT_EQ(test::error_of(replace_file(home_.path() / "missing" / "x.csv", "x")), "No such file or directory");
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"data", "folder", "report.csv"}));

  // A callback that fails decides the error text itself: it arrives without the "Unable to save
  // the Excel report" lead that a later failure gets on the full disk.
  auto failing = replace_file_by(chosen, "save the Excel report", [](const fs::path&) -> Status {
    return fail("Unable to write the report: the row could not be written");
  });
  EXPECT_EQ(test::error_of(failing), "Unable to write the report: the row could not be written");
  auto produced = replace_file_by(chosen, "save the Excel report", [](const fs::path& scratch) -> Status {
    std::ofstream(scratch, std::ios::binary) << std::string(3 << 20, 'w');
    return {};
  });
  ASSERT_TRUE(produced) << produced.error();
  EXPECT_EQ(read_all(chosen), std::string(3 << 20, 'w'));
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"data", "folder", "report.csv"}));
}

TEST_F(ReplacingFileTest, OnAFullDiskTheOldFileStaysWhole) {
  test::SmallDisk disk(home_.path() / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const fs::path chosen = disk.path() / "attachment.pdf";
  make_file(chosen, "the old attachment", 0644);
  ASSERT_TRUE(test::fill_up(disk.path() / "filler"));
  // The sizes range from a single byte to 3 MiB, three times the whole disk. The small ones must
  // fail as surely as the large one, since the filler has taken the space.
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{3} << 20}) {
    auto saved = replace_file(chosen, std::string(size, 'n'));
    ASSERT_FALSE(saved) << size;
    EXPECT_EQ(saved.error(), "No space left on device");
    EXPECT_EQ(read_all(chosen), "the old attachment");
    EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"attachment.pdf", "filler"}));
  }
  // The callback reports success, since its scratch file lies in the temporary folder and not on
  // the small disk. The failure comes afterwards, when the result is brought to the target, and
  // carries the purpose given as the second argument.
  auto copied = replace_file_by(chosen, "save the Excel report", [](const fs::path& scratch) -> Status {
    std::ofstream(scratch, std::ios::binary) << std::string(2 << 20, 'w');
    return {};
  });
  EXPECT_EQ(test::error_of(copied), "Unable to save the Excel report: No space left on device");
  EXPECT_EQ(read_all(chosen), "the old attachment");
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"attachment.pdf", "filler"}));
}

TEST_F(ReplacingFileTest, ASaveRemovesWhatAKilledOneLeftOnceItIsOld) {
  const fs::path folder = home_.path();
  const std::string stale = ".contacts.csv.0123456789abcdef0123456789abcdef.partial";
  const std::string recent = ".contacts.csv.fedcba9876543210fedcba9876543210.partial";
  // A leftover of another target. Saving contacts.csv removes it too, so the sweep goes by the
  // shape of the name and the age, not by the target's name.
  const std::string earlier_report = ".r-report.xlsx.0123456789abcdef0123456789abcdef.xlsx";
  // Made as old as the others, but "notanid" is not an id of 32 hexadecimal digits, so the file is
  // not taken for a leftover and stays.
  const std::string not_ours = ".contacts.csv.notanid.partial";
  for (const auto& name : {stale, recent, earlier_report, not_ours}) make_file(folder / name, "part", 0600);
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& name : {stale, earlier_report, not_ours}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), hour_ago, 0), 0);
  }
  ASSERT_TRUE(replace_file(folder / "contacts.csv", "email\n"));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{recent, not_ours, "contacts.csv", "data"}));
}

// The scratch folders of the temporary folder: a save killed while it wrote (in a child process) is
// swept by the next start, the live one beside it never, and nothing that is not this user's own
// private folder, or that lies behind a link, is touched.
TEST_F(ReplacingFileTest, AStartSweepsTheScratchOfKilledSavesOnly) {
  const fs::path temp = home_.path() / "tmp";
  fs::create_directories(temp);
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  // Forks a child that starts a save and then sleeps inside the callback, so its scratch folder
  // exists and is in use. The byte through the pipe tells the parent when this point is reached;
  // without it the test could look before the folder is there.
  const auto started = [&](const fs::path& target) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      (void)replace_file_by(target, "save the Excel report", [&](const fs::path& scratch) -> Status {
        make_file(scratch, "cells", 0600);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      });
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    return child;
  };
  const pid_t killed = started(home_.path() / "killed.xlsx");
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  // The killed child's folder is the only entry, which gives its name. The new name seen after the
  // second child starts must then be the live one's.
  const auto after_kill = names_in(temp);
  ASSERT_EQ(after_kill.size(), 1u);
  const pid_t live = started(home_.path() / "live.xlsx");
  std::string live_folder;
  for (const auto& name : names_in(temp)) {
    if (name != after_kill[0]) live_folder = name;
  }

  // Lacking a lock: an old one goes, a young one (a save only starting) stays.
  for (const char* name : {"quillmarsh-save-old", "quillmarsh-save-young", "quillmarsh-save-open"}) {
    fs::create_directory(temp / name);
    ::chmod((temp / name).c_str(), 0700);
    make_file(temp / name / "file", "x", 0600);
  }
  ::chmod((temp / "quillmarsh-save-open").c_str(), 0755);
  // The times are set after the files are made, because adding an entry to a folder renews its
  // modification time.
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const char* name : {"quillmarsh-save-old", "quillmarsh-save-open"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / name).c_str(), hour_ago, 0), 0);
  }
  // A link to a folder of the user's, named as ours and as old.
  fs::create_directory(home_.path() / "elsewhere");
  ::chmod((home_.path() / "elsewhere").c_str(), 0700);
  make_file(home_.path() / "elsewhere" / "keep", "x", 0600);
  ASSERT_EQ(::utimensat(AT_FDCWD, (home_.path() / "elsewhere").c_str(), hour_ago, 0), 0);
  fs::create_directory_symlink(home_.path() / "elsewhere", temp / "quillmarsh-save-link");

  sweep_scratch_folders();
  // Kept for four different reasons: a link, a mode open to others, youth, and a save still
  // running.
  std::vector<std::string> spared{"quillmarsh-save-link", "quillmarsh-save-open", "quillmarsh-save-young", live_folder};
  std::sort(spared.begin(), spared.end());
  EXPECT_EQ(names_in(temp), spared);
  EXPECT_EQ(read_all(home_.path() / "elsewhere" / "keep"), "x");

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  // With its process dead the live folder goes as well, though it is only moments old: age decides
  // only for folders without a lock.
  sweep_scratch_folders();
  EXPECT_EQ(names_in(temp),
            (std::vector<std::string>{"quillmarsh-save-link", "quillmarsh-save-open", "quillmarsh-save-young"}));
  EXPECT_FALSE(fs::exists(home_.path() / "killed.xlsx"));
}

}  // namespace
