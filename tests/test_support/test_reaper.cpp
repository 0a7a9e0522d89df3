// Runs a test program and ends whatever it leaves running: test_reaper <program> [arguments…].
// Every process the program starts, however it detaches (double forks, new sessions, daemons a bus
// activates), is a descendant that the kernel hands to this process when its parent ends. Once the
// program has ended, each one left is asked to end (SIGTERM), then killed, so none outlives the test
// or holds its output open. Exits as the program did. With QUILLMARSH_REAPER_LOG set, the name of
// each process left behind is appended to that file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file of /proc; empty once its process has gone (a stream would throw then).
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The processes whose parent is this one (orphans of the program's tree are handed here).
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const std::string self = "/proc/" + std::to_string(getpid()) + "/task";
  DIR* tasks = opendir(self.c_str());
  if (!tasks) return found;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::istringstream in(read_proc(self + "/" + task->d_name + "/children"));
    for (pid_t pid = 0; in >> pid;) found.push_back(pid);
  }
  closedir(tasks);
  return found;
}

std::string name_of(pid_t pid) {
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  if (!text.empty()) return text;
  // A process on its way out shows no command line; its short name stays until it is reaped.
  text = read_proc("/proc/" + std::to_string(pid) + "/comm");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return "(" + text + ")";
}

void reap_zombies() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends every descendant left: each gets SIGTERM and some seconds to go, then SIGKILL. A process that
// ends hands its own children here, so this repeats until no child is left.
void end_leftovers(const std::string& program) {
  const char* log_path = std::getenv("QUILLMARSH_REAPER_LOG");
  std::vector<pid_t> asked;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    reap_zombies();
    const auto left = children();
    if (left.empty()) return;
    const bool late = std::chrono::steady_clock::now() > deadline;
    for (pid_t pid : left) {
      bool known = false;
      for (pid_t seen : asked) known = known || seen == pid;
      if (!known) {
        if (log_path) {
          std::ofstream(log_path, std::ios::app) << program << ": left running: " << name_of(pid) << "\n";
        }
        kill(pid, SIGTERM);
        asked.push_back(pid);
      } else if (late) {
        kill(pid, SIGKILL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [arguments…]\n", argv[0]);
    return 2;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 2;
  }
  const pid_t program = fork();
  if (program < 0) {
    std::perror("fork");
    return 2;
  }
  if (program == 0) {
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  // A test that ctest or a user stops ends its program first; the leftovers follow below.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction forward {};
    forward.sa_handler = [](int) {};
    sigaction(signal, &forward, nullptr);
  }
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended == program) break;
    if (ended < 0 && errno == EINTR) {
      kill(program, SIGTERM);
      continue;
    }
    if (ended < 0) return 2;
  }
  std::string command = argv[1];
  for (int i = 2; i < argc; ++i) command += std::string(" ") + argv[i];
  end_leftovers(command);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
