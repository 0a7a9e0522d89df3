/*
 * Runs a child process to its end and hands back its output and exit code, using one pipe for its
 * input and one for its output. The parent has to close its copies of the child's pipe ends, or
 * the end of the output would never be seen.
 */
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace quillmarsh::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string output;  // standard output, and standard error when asked to merge it
};

// Runs a program found on PATH with the given input on standard input, no shell involved.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {},
                              bool merge_stderr = false) {
  ProgramRun run;
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return run;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose the close-on-exec flag that pipe2 set, so the child keeps its standard
  // streams but none of the original pipe descriptors.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, from_child[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) {
    close(to_child[1]);
    close(from_child[0]);
    return run;
  }
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(to_child[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Closing the write end is what tells a child reading standard input that there is no more.
  close(to_child[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(from_child[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(from_child[0]);
  int status = 0;
  // A child ended by a signal keeps the -1, though output read so far is still returned.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace quillmarsh::test
