#include "shell/external_url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/private_files.hpp"

namespace quillmarsh::shell {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_url(std::string_view url) {
  std::size_t rest = 0;
  if (starts_with_ignoring_case(url, "https://")) {
    rest = 8;
  } else if (starts_with_ignoring_case(url, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

namespace {

// Starts the opener in its own process group, so a terminal signal to us does not reach the browser, and
// with the user's own file-creation mask: under the program's private one the browser it may start would
// keep its downloads from everyone else too. Answers 0, or the errno that kept it from starting.
int spawn_opener(pid_t& child, const std::string& opener, std::string_view url) {
  std::string argument(url);
  std::string program = opener;
  char* argv[] = {program.data(), argument.data(), nullptr};
  const mode_t mask = private_files::user_creation_mask();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent has other threads.
    ::umask(mask);
    ::setpgid(0, 0);
    ::execvp(program.c_str(), argv);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // The pipe closes on a successful exec; otherwise it carries the reason.
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  child = pid;
  return 0;
}

}  // namespace

Status open_external_url_and_wait(std::string_view url, const std::string& opener) {
  pid_t child = 0;
  if (int spawned = spawn_opener(child, opener, url); spawned != 0) {
    return fail("Unable to open the external URL: " + std::string(std::strerror(spawned)));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("Unable to open the external URL: " + std::string(std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("The operating system could not open the external URL.");
  return {};
}

Status launch_external_url(std::string_view url, const std::string& opener) {
  if (!is_web_url(url)) return fail("Only a valid HTTP or HTTPS external URL can be opened.");
  pid_t child = 0;
  if (spawn_opener(child, opener, url) != 0) return fail("The operating system could not open the external URL.");
  // The browser may outlive the opener; collect the opener whenever it ends.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quillmarsh::shell
