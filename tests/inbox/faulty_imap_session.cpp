// An IMAP session process that fails on purpose, chosen by the account's user name, and is the real
// one for any other name: "segfault" dies by SIGSEGV once it is asked to connect, "unknown-frame"
// and "oversized-frame" break the frames, "cut-frame" ends inside a frame, "silent" never answers,
// "spin" uses processor time until its limit ends it.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "inbox/imap_session_child.hpp"

using namespace quillmarsh::imap_client;

namespace {

void put(const std::string& bytes) { (void)::write(STDOUT_FILENO, bytes.data(), bytes.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (!session_child::end_with_the_program(argc, argv)) return session_child::kExitBadRequest;
  (void)close_range(3, ~0u, 0);
  auto request = session_child::read_request(STDIN_FILENO);
  if (!request) return session_child::kExitBadRequest;
  const std::string& user = request->settings.username;
  if (user == "segfault") raise(SIGSEGV);
  if (user == "unknown-frame") {
    put(frames::frame(frames::kDone));
    put(frames::frame('?', "what"));
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (user == "oversized-frame") {
    put(frames::frame(frames::kDone));
    put(std::string(1, frames::kFailed) + "\x7f\xff\xff\xff");
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (user == "cut-frame") {
    put(frames::frame(frames::kDone).substr(0, 3));
    return 0;
  }
  if (user == "silent") std::this_thread::sleep_for(std::chrono::hours(1));
  if (!session_child::apply_limits(request->process)) return session_child::kExitBadRequest;
  if (user == "spin") {
    for (std::uint64_t i = 0;; ++i) asm volatile("" : : "r"(i));
  }
  return session_child::serve(*request, STDIN_FILENO, STDOUT_FILENO);
}
