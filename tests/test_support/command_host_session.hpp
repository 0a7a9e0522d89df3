#pragma once
// The command host on its own data folder as a test speaks to it: commands go in one line each,
// answers and notifications are collected as they come.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/command_host_spawn.hpp"

namespace quillmarsh::test {

using namespace std::chrono_literals;
using nlohmann::json;

class Host {
 public:
  explicit Host(const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_ = test::spawn_command_host(data_home, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~Host() { stop(); }

  // Sends one command and waits for its answer: {"ok": …} or {"error": "…"}.
  json call(const std::string& cmd, json args = json::object(), std::chrono::seconds limit = 30s) {
    const int id = post(cmd, std::move(args));
    if (id < 0) return json{{"error", "no host"}};
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, limit, [&] { return answers_.contains(id); });
    return answered ? answers_[id] : json{{"error", "no answer to " + cmd}};
  }
  // Waits for the answer to a command sent with `post`: {"ok": …} or {"error": "…"}.
  json answer_to(int id, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    const bool answered = changed_.wait_for(lock, limit, [&] { return answers_.contains(id); });
    return answered ? answers_[id] : json{{"error", "no answer to command " + std::to_string(id)}};
  }
  // The ids of the commands answered so far, in the order their answers came.
  std::vector<int> answer_order() {
    std::lock_guard lock(mutex_);
    return answer_order_;
  }
  // Sends one command without waiting (to stop the host while it runs); its id, or -1.
  int post(const std::string& cmd, json args = json::object()) {
    const int id = next_id_++;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (input_ < 0 || write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    return id;
  }
  std::vector<json> notifications() {
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  // Waits for a backend event of that name whose payload `wanted` accepts: that payload, or null
  // when none came within `limit`.
  template <class Wanted>
  json wait_event(const std::string& event, Wanted wanted, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    json found;
    changed_.wait_for(lock, limit, [&] {
      for (; seen_events_ < events_.size(); ++seen_events_) {
        const json& line = events_[seen_events_];
        if (line.value("event", "") == event && wanted(line["payload"])) {
          found = line["payload"];
          ++seen_events_;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void kill_hard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close_input();
    if (reader_.joinable()) reader_.join();
  }
  void stop() {
    close_input();
    if (pid_ > 0) {
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    kill_hard();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the host to end by itself: whether a SIGKILL ended it within `limit` (it is killed
  // after that either way).
  bool ended_by_kill(std::chrono::milliseconds limit = 30s) {
    bool killed = false;
    for (auto end = std::chrono::steady_clock::now() + limit; pid_ > 0 && std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill_hard();
    return killed;
  }
  // Sends `signal` with the input still open and waits for the end: the exit code, or -1 when the
  // host was killed by a signal or did not end within `limit` (it is then killed).
  int end_with(int signal, std::chrono::milliseconds limit = 30s) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int code = -1;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill_hard();
    return code;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        auto line = json::parse(pending.substr(0, end), nullptr, false);
        std::lock_guard lock(mutex_);
        if (line.contains("id")) {
          answers_[line["id"].get<int>()] = line;
          answer_order_.push_back(line["id"].get<int>());
        }
        if (line.contains("notification")) notifications_.push_back(line["notification"]);
        if (line.contains("event")) events_.push_back(line);
        changed_.notify_all();
      }
    }
    close(fd);
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, json> answers_;
  std::vector<int> answer_order_;
  std::vector<json> notifications_;
  std::vector<json> events_;
  std::size_t seen_events_ = 0;
};

}  // namespace quillmarsh::test
