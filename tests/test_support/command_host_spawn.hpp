#pragma once
// Starts the built command host on a data folder of the test's own; the caller sets up its
// standard streams through `actions`.
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include "test_paths.hpp"

extern char** environ;

namespace quillmarsh::test {

// The child's id, or -1 when it could not start. `arguments` follow the program's path.
inline pid_t spawn_command_host(const std::filesystem::path& data_home, const posix_spawn_file_actions_t* actions,
                                std::vector<std::string> arguments = {}) {
  std::vector<std::string> env{"XDG_DATA_HOME=" + data_home.string()};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.push_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QUILLMARSH_BINARY_DIR "/quillmarsh-command-host";
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace quillmarsh::test
