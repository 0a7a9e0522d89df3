#include "shell/external_url.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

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

// Starts the opener in its own process group, so a terminal signal to us does not reach the browser.
int spawn_opener(pid_t& child, const std::string& opener, std::string_view url) {
  std::string argument(url);
  std::string program = opener;
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int spawned = posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return spawned;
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
