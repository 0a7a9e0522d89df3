// quillmarsh-imap-session: one account's IMAP session, started by the program for each pass with a
// socket as its standard input and output. It keeps nothing of the program's but that socket and
// standard error, ends when the program does, and sets its hard limits before it reaches the server.
#include <unistd.h>

#include "inbox/imap_session_child.hpp"

using namespace quillmarsh::imap_client;

int main(int argc, char** argv) {
  if (!session_child::end_with_the_program(argc, argv)) return session_child::kExitBadRequest;
  (void)close_range(3, ~0u, 0);
  auto request = session_child::read_request(STDIN_FILENO);
  if (!request) return session_child::kExitBadRequest;
  if (auto limited = session_child::apply_limits(request->process); !limited) {
    const std::string failure = frames::frame(frames::kFailed, limited.error());
    (void)::write(STDOUT_FILENO, failure.data(), failure.size());
    return session_child::kExitBadRequest;
  }
  return session_child::serve(*request, STDIN_FILENO, STDOUT_FILENO);
}
