/*
 * Sets XDG_DATA_HOME and HOME, then checks the folder located from them: an absolute XDG_DATA_HOME
 * wins, while an unset, empty or relative one gives way to .local/share under the home folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/data_folder.hpp"

using namespace quillmarsh;

TEST(DataFolder, FollowsXdgDataHomeAndFallsBackToTheHomeFolder) {
  struct Case {
    const char* data_home;
    const char* home;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"/srv/data", "/home/ann", "/srv/data/com.quillmarsh.desktop"},
      {nullptr, "/home/ann", "/home/ann/.local/share/com.quillmarsh.desktop"},
      {"", "/home/ann", "/home/ann/.local/share/com.quillmarsh.desktop"},
      {"relative/data", "/home/ann", "/home/ann/.local/share/com.quillmarsh.desktop"},
  };
  for (const auto& c : cases) {
    // A null data_home must remove the variable, or the value of the case before would still be in
    // force.
    if (c.data_home) setenv("XDG_DATA_HOME", c.data_home, 1); else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    auto folder = locate_data_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->string(), c.expected) << (c.data_home ? c.data_home : "(unset)");
  }
}

TEST(DataFolder, WithoutHomeUsesTheAccountsHomeFolder) {
  unsetenv("XDG_DATA_HOME");
  // With neither variable set, the expected path depends on the account running the test, so just
  // its form is checked.
  unsetenv("HOME");
  auto folder = locate_data_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "com.quillmarsh.desktop");
}
