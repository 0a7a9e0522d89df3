#pragma once
// The command host on its own data folder, spoken to line by line, for the inbox's host tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/command_host_spawn.hpp"

namespace quillmarsh::test {

using namespace std::chrono_literals;

// The command host on its own data folder, spoken to line by line.
class Host {
 public:
  explicit Host(const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_ = test::spawn_command_host(data_home, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Host() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  void send(const nlohmann::json& command) {
    const std::string line = command.dump() + "\n";
    EXPECT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line within `wait`, parsed; null when none came.
  nlohmann::json next(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return nlohmann::json::parse(line, nullptr, false);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the answer to command `id`.
  std::vector<nlohmann::json> until_answer(int id, std::chrono::milliseconds wait = 20s) {
    std::vector<nlohmann::json> lines;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = next(1s);
      if (line.is_null()) continue;
      lines.push_back(line);
      if (line.contains("id") && line["id"] == id) break;
    }
    return lines;
  }

  // Sends one command and answers its reply line ({"id":…,"ok":…} or {"id":…,"error":…}); null when none came.
  nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                      std::chrono::milliseconds wait = 30s) {
    const int id = 1000 + ++calls_;
    send({{"id", id}, {"cmd", command}, {"args", std::move(args)}});
    auto lines = until_answer(id, wait);
    return lines.empty() || !lines.back().contains("id") || lines.back()["id"] != id ? nlohmann::json() : lines.back();
  }

  pid_t pid() const { return pid_; }
  // Ends the host at once, as a crash would (SIGKILL), and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int calls_ = 0;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace quillmarsh::test
