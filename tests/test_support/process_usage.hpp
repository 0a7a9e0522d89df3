#pragma once
// What a process (this one unless a pid is given) holds and has used, as /proc tells it: memory in
// MiB and CPU time.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quillmarsh::test {

inline std::string proc_dir(pid_t pid) { return pid > 0 ? "/proc/" + std::to_string(pid) : "/proc/self"; }

// A file of /proc, or nothing once its process has gone (it may end between the open and any read:
// a stream would throw then).
inline std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// One memory line of /proc/<pid>/status in MiB: "VmRSS" (resident), "VmHWM" (resident at most
// since the last reset), "VmSize" (address space reserved, touched or not); -1 when absent.
inline long status_mib(std::string_view field, pid_t pid = 0) {
  std::istringstream status(read_proc_file(proc_dir(pid) + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1)) / 1024;
    }
  }
  return -1;
}

// Starts VmHWM afresh from the resident memory of now.
inline void reset_peak_memory(pid_t pid = 0) { std::ofstream(proc_dir(pid) + "/clear_refs") << "5"; }

// User and system CPU time spent so far.
inline std::chrono::milliseconds cpu_time(pid_t pid = 0) {
  const std::string text = read_proc_file(proc_dir(pid) + "/stat").value_or("");
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;  // state … cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

}  // namespace quillmarsh::test
