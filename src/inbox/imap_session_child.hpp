#pragma once
// The IMAP session process's side: it opens the session the program asks for and carries out its
// commands one at a time, answering in frames. Whatever a server sends is parsed here, never in the
// program, under hard limits, so a server that breaks the parser costs one account's pass.
#include "common/result.hpp"
#include "inbox/imap_session_frames.hpp"

namespace quillmarsh::imap_client::session_child {

// How the session process ends when it could not go on by itself; the program tells them apart.
inline constexpr int kExitOutOfMemory = 3;
inline constexpr int kExitBadRequest = 4;

// Ends the process when the program that started it ends, the program's pid being the process's
// first argument; a program already gone before this is seen too. False: no such argument.
bool end_with_the_program(int argc, char** argv);

// The first frame on `fd`: what to connect to. Blocking.
Result<frames::ConnectRequest> read_request(int fd);

// The process's hard limits: address space, processor time, open files, no core file and no
// tracing by other processes of the user. A memory request beyond the limit ends the process with
// `kExitOutOfMemory`.
Status apply_limits(const SessionProcessLimits& limits);

// Connects, then serves the commands read from `in` until LOGOUT or the end of `in`; answers go to
// `out`. The exit status of the process.
int serve(const frames::ConnectRequest& request, int in, int out);

}  // namespace quillmarsh::imap_client::session_child
