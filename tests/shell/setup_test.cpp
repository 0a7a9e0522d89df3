#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>

#include "sending/app_state.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;
using namespace quillmarsh::runtime;
using namespace quillmarsh::shell;

TEST(Startup, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto main_thread = pthread_self();
  auto started = run_on_startup_thread([&] {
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
  auto expected = home.path() / "com.quillmarsh.desktop" / Database::kFileName;
  EXPECT_EQ(state->database.path(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
  EXPECT_EQ(state->active_workers->load(), 0u);
  EXPECT_EQ(state->startup_time.size(), 20u) << state->startup_time;
}

TEST(Setup, ADataFolderThatCannotBeMadeStopsSetupWithTheDatabaseText) {
  test::TempDir home;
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
