/*
 * Checks the start of the program in two halves: what the process does to itself before anything
 * runs, and what setup builds afterwards. The private start is tried in a forked child that
 * reports through its exit code, and the failing contexts run in death tests, because both would
 * change or end the test process. The setup tests choose the data folder through XDG_DATA_HOME in
 * this process, so they set it before calling run_setup. They then read the outcome and the state
 * held by the app.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/private_files.hpp"
#include "common/time.hpp"
#include "sending/app_state.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace quillmarsh::runtime;
using namespace quillmarsh::shell;

// In a child process, since the start changes the whole process: each failed check is one bit of the
// exit code.
TEST(Startup, APrivateStartNarrowsTheDataFolderAndTheMaskAndWritesNoCoreFile) {
  // The folder, its subfolder and the database file exist beforehand with wide modes, so the
  // checks can pass only if existing entries are narrowed too.
  test::TempDir home;
  const auto folder = home.path() / "data" / "com.quillmarsh.desktop";
  std::filesystem::create_directories(folder / "webview");
  std::ofstream(folder / "quillmarsh.sqlite3") << "x";
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "webview").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "quillmarsh.sqlite3").c_str(), 0644), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::umask(022);
    // The data home and the mask 022 must be in place before this call: the first tells it which
    // folder to narrow, the second is the mask it has to remember.
    start_privately();
    int failed = 0;
    struct stat found {};
    // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
    // a directory's 040700 compares as 0700.
    if (::stat(folder.c_str(), &found) != 0 || (found.st_mode & 07777) != 0700) failed |= 1;
    if (::stat((folder / "webview").c_str(), &found) != 0 || (found.st_mode & 07777) != 0700) failed |= 2;
    if (::stat((folder / "quillmarsh.sqlite3").c_str(), &found) != 0 || (found.st_mode & 07777) != 0600) failed |= 4;
    // umask can only be read by setting it; passing the expected 077 leaves a correct mask
    // unchanged.
    if (::umask(077) != 077) failed |= 8;
    if (private_files::user_creation_mask() != 022) failed |= 16;
    // The hard limit must be zero as well, or the process could raise its soft limit again.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) failed |= 32;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 64;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The seven bits add up to 127 at most, so they fit an exit status. A status of 5, for example,
  // is 1 + 4: the folder and the database file have the wrong mode.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Startup, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto main_thread = pthread_self();
  auto started = run_on_startup_thread([&] {
    // The assertion returns from the lambda only; stack then stays 0 and the size check below
    // fails.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(pthread_self(), main_thread);
  });
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kStartupStackBytes);
  EXPECT_EQ(build_context<int>([] { return Result<int>(42); }), 42);
}

TEST(Startup, AFailedContextEndsStartUpWithCode101) {
  // The statement runs in a child process, so its exit does not end the test run, and the text is
  // matched against the child's standard error. A returned error and a thrown exception must end
  // alike.
  EXPECT_EXIT(build_context<int>([] { return Result<int>(fail("broken")); }), ::testing::ExitedWithCode(101),
              std::string(kContextFailure));
  EXPECT_EXIT(build_context<int>([]() -> Result<int> { throw std::runtime_error("inside"); }),
              ::testing::ExitedWithCode(101), std::string(kContextFailure));
}

TEST(Setup, OnlyTheExactHiddenSwitchHidesTheWindow) {
  struct {
    std::vector<std::string> arguments;
    bool hidden;
  } cases[] = {
      {{"/usr/bin/quillmarsh"}, false},
      {{"/usr/bin/quillmarsh", "--hidden"}, true},
      {{"/usr/bin/quillmarsh", "--other", "--hidden", "x"}, true},
      {{"/usr/bin/quillmarsh", "--Hidden"}, false},
      {{"/usr/bin/quillmarsh", "--hidden=1"}, false},
      {{"/usr/bin/quillmarsh", " --hidden"}, false},
      {{"--hidden"}, true},
  };
  // The last case shows that the first argument is not skipped as a program name.
  for (const auto& c : cases) EXPECT_EQ(has_hidden_switch(c.arguments), c.hidden) << testing::PrintToString(c.arguments);
}

TEST(Setup, InitialisesTheDatabaseInTheDataFolderAndManagesTheState) {
  test::TempDir home;
  ASSERT_EQ(setenv("XDG_DATA_HOME", home.path().c_str(), 1), 0);
  Runtime runtime(Runtime::Sizes{1, 1});
  App app(runtime, {});
  auto outcome = run_setup(app, {"quillmarsh", "--hidden"});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->hide_main_window);
  EXPECT_FALSE(outcome->arguments_consumed);
  auto state = app.state<AppState>();
  ASSERT_TRUE(state);
  // The data folder is the application's own folder below XDG_DATA_HOME.
  auto expected = home.path() / "com.quillmarsh.desktop" / Database::kFileName;
  EXPECT_EQ(state->database.path(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
  EXPECT_EQ(state->active_workers->load(), 0u);
  const auto started = time::parse_rfc3339(state->startup_time);
  ASSERT_TRUE(started) << state->startup_time;
  // Formatting the parsed time must give the same text back, so the stored form is exactly the one
  // the formatter writes.
  EXPECT_EQ(time::format_rfc3339(*started), state->startup_time);
}

TEST(Setup, ADataFolderThatCannotBeMadeStopsSetupWithTheDatabaseText) {
  test::TempDir home;
  // A regular file stands where the data home should be, so no folder can be created beneath it,
  // whatever rights the test runs with.
  auto blocker = home.path() / "file";
  std::ofstream(blocker) << "x";
  ASSERT_EQ(setenv("XDG_DATA_HOME", blocker.c_str(), 1), 0);
  Runtime runtime(Runtime::Sizes{1, 1});
  App app(runtime, {});
  auto outcome = run_setup(app, {"quillmarsh"});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Unable to ")) << outcome.error();
  EXPECT_FALSE(app.state<AppState>());
}
