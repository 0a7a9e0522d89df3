/*
 * Runs an IMAP session in a process of its own and drives it from the program's side.
 * `connect_in_child` starts the session program on one end of a socket pair, sends the connection
 * request and waits for the first answer; after that each command sends one frame and reads frames
 * until the one that ends it. All of them share a `Process`, which owns the pid, the socket and
 * the frame reader. A failure the process reports is passed on and leaves it usable, while a
 * broken answer or a timeout kills it and sets `ended`, with which later sends and receives fail.
 */
#include "inbox/imap_session_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "inbox/imap_session_child.hpp"
#include "inbox/imap_session_frames.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quillmarsh::imap_client {

namespace {

using Clock = std::chrono::steady_clock;

// Past the session's own deadline, the process is given this long to say so itself.
constexpr auto kGrace = std::chrono::seconds(2);

// Worked out once and kept. Only the directory of the link's target is used. If the link cannot be
// read the path is empty, and it is the spawn that then fails.
const std::string& program_beside_executable() {
  static const std::string path = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : (executable.parent_path() / "quillmarsh-imap-session").string();
  }();
  return path;
}

// The process's environment: the places it may take trust from, the locale and the time zone (its
// parser reads a message's date as the program would), nothing else of the program's (no session
// bus, no display, no home).
bool passed_to_the_session(std::string_view entry) {
  // An entry without '=' is taken whole as the name, since `substr` accepts `npos` as a length.
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name == "QUILLMARSH_IMAP_CA_FILE" || name == "LANG" ||
         name == "LC_ALL" || name.starts_with("LC_") || name == "TZ";
}

// The pointers lead into `environ` itself, so the list is good only while the environment stays
// unchanged; it is used for the spawn right after. The null at the end is how the list's length is
// known.
std::vector<char*> session_environment() {
  std::vector<char*> kept;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (passed_to_the_session(*entry)) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

// Positive when the descriptor is ready, 0 when `until` has come, negative on an error other than
// an interruption. After a signal the time left is worked out anew, so interruptions do not
// lengthen the wait.
int poll_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Rounded up: 0.3 ms left becomes 1 ms, where rounding down would report a timeout too early.
    // The minimum below keeps a far deadline within `poll`'s int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

}  // namespace

// Owns the child and the socket: whatever path drops it, the destructor closes the one and kills
// and reaps the other. It cannot be copied, as two owners would close the same descriptor and
// signal the same pid.
struct ChildImapSession::Process {
  pid_t pid = -1;
  int fd = -1;
  frames::FrameReader reader;
  std::size_t untagged_per_command;
  Clock::time_point deadline;
  std::string ended;  // why the process can no longer be used
  // Replaying: the process's output comes from here.
  bool replaying = false;
  std::string replay;
  std::size_t replayed = 0;

  Process(const ResponseLimits& limits, Clock::time_point until)
      : reader(frames::reply_cap, limits), untagged_per_command(limits.untagged_per_command), deadline(until) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  void stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // The test matters: `kill` with -1 would signal every process it may reach. It also lets
    // `stop` run again, or after the child was reaped elsewhere.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be held off by the child, so this wait is short; without it a zombie would
      // remain.
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }

  std::unexpected<std::string> end(std::string_view cause) {
    // The first cause stays, so that later calls report what went wrong and not what followed from
    // it.
    if (ended.empty()) ended = cause;
    stop();
    return fail(ended);
  }

  // The process stopped talking: what became of it, once it has ended (it is given a moment).
  std::unexpected<std::string> end_as_it_ended() {
    if (!ended.empty()) return fail(ended);
    int status = 0;
    pid_t done = 0;
    const auto until = std::min(deadline, Clock::now() + kGrace);
    // Asks without blocking, with pauses doubling from 50 microseconds to at most 50 ms, so a
    // child that is already exiting is noticed almost at once. In a replay there is no pid and the
    // loop does not run.
    for (auto wait = std::chrono::microseconds(50); pid > 0; wait = std::min(wait * 2, std::chrono::microseconds(50000))) {
      done = waitpid(pid, &status, WNOHANG);
      if (done != 0 && !(done < 0 && errno == EINTR)) break;
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(wait);
    }
    // Still running after the grace, not waitable, or a replay: there is no exit status to explain
    // the silence, and `end` kills whatever is left.
    if (done != pid) return end(kUnsafeAnswer);
    // Must be cleared before `end`, whose `stop` would otherwise signal a pid the system may have
    // given to another process.
    pid = -1;  // reaped
    // SIGXCPU is what the system sends at the processor time limit. An exit status of 0 falls
    // through to the last line: a clean exit is still no answer.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) return end(kTooMuchProcessing);
    if (WIFEXITED(status) && WEXITSTATUS(status) == session_child::kExitOutOfMemory) return end(kTooMuchMemory);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      return end("the IMAP session process ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) +
                 ")");
    }
    return end(kUnsafeAnswer);
  }

  Status send(char type, std::string_view payload = {}) {
    if (!ended.empty()) return fail(ended);
    if (replaying) return {};
    const std::string bytes = frames::frame(type, payload);
    std::string_view left = bytes;
    while (!left.empty()) {
      // MSG_NOSIGNAL turns a closed other end into an error here; otherwise SIGPIPE could end the
      // whole program. The socket may take only part of the bytes, hence the loop over `left`.
      const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        left.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (poll_for(fd, POLLOUT, deadline) <= 0) return end(kPassTimeLimit);
        continue;
      }
      return end_as_it_ended();
    }
    return {};
  }

  // Hands out frames already held before it reads more, since one read may bring several. It
  // blocks until a frame is whole, the stream ends or the deadline passes.
  Result<frames::Frame> receive() {
    if (!ended.empty()) return fail(ended);
    for (;;) {
      auto frame = reader.next();
      if (!frame) return end(kUnsafeAnswer);
      if (*frame) return std::move(**frame);
      char buffer[64 * 1024];
      if (replaying) {
        const std::size_t got = std::min(sizeof buffer, replay.size() - replayed);
        // The end of the recorded output is treated like a child that closed its socket.
        if (got == 0) return end_as_it_ended();
        if (!reader.feed(std::string_view(replay).substr(replayed, got))) return end(kUnsafeAnswer);
        replayed += got;
        continue;
      }
      // A child that hung up counts as ready too; `recv` then returns 0 and the cause is looked up
      // in its exit status.
      if (poll_for(fd, POLLIN, deadline) <= 0) return end(kPassTimeLimit);
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return end_as_it_ended();
      if (!reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) return end(kUnsafeAnswer);
    }
  }

  // An answer that is `expected`, or the failure the process reported; anything else breaks the frames.
  Result<frames::Frame> answer(char expected) {
    auto frame = receive();
    if (!frame) return fail(frame.error());
    // `ended` stays unset here: the frames are still in step, so the next command can be sent.
    if (frame->type == frames::kFailed) return fail(std::move(frame->payload));
    if (frame->type != expected) return end(kUnsafeAnswer);
    return frame;
  }
};

namespace {

// The session once the process answered the connection request.
Result<ChildImapSession> connected(std::unique_ptr<ChildImapSession::Process> process) {
  auto answer = process->receive();
  if (!answer) return fail("Unable to connect to the IMAP server: " + answer.error());
  // The process's own failure is `connect`'s text, whole.
  if (answer->type == frames::kFailed) return fail(std::move(answer->payload));
  if (answer->type != frames::kDone) return fail("Unable to connect to the IMAP server: " + process->end(kUnsafeAnswer).error());
  return ChildImapSession(std::move(process));
}

}  // namespace

// Defined here, where `Process` is complete, because the `unique_ptr` must be able to delete it.
ChildImapSession::ChildImapSession(std::unique_ptr<Process> process) : process_(std::move(process)) {}
ChildImapSession::ChildImapSession(ChildImapSession&&) noexcept = default;
ChildImapSession& ChildImapSession::operator=(ChildImapSession&&) noexcept = default;
ChildImapSession::~ChildImapSession() = default;

Result<ChildImapSession> connect_in_child(const ImapConnectionSettings& settings, const std::string& password,
                                          const ConnectSeams& seams) {
  frames::ConnectRequest request;
  request.settings = settings;
  request.password = password;
  request.connect_timeout = seams.connect_timeout;
  request.io_timeout = seams.io_timeout;
  request.limits = seams.limits;
  request.process = seams.process;
  const auto now = Clock::now();
  if (seams.deadline != Clock::time_point::max()) {
    // Sent as a duration and not as a point in time. A deadline already passed gives 0 through the
    // `max`.
    request.time_left = std::chrono::ceil<std::chrono::milliseconds>(std::max(seams.deadline, now) - now);
  }
  // A port out of range skips this step, so the cast below loses nothing and the request goes out
  // without endpoints.
  if (seams.resolve && settings.port >= 1 && settings.port <= 65535) {
    auto endpoints = seams.resolve(settings.host, static_cast<std::uint16_t>(settings.port));
    if (!endpoints) {
      if (endpoints.error().starts_with("Unable to resolve")) return fail(endpoints.error());
      return fail("Unable to resolve the IMAP server: " + endpoints.error());
    }
    // An empty list in the request would look the same as no list given, so it has to be refused
    // here.
    if (endpoints->empty()) return fail("The IMAP server did not resolve to a network address.");
    request.endpoints = std::move(*endpoints);
  }
  // The process's own deadline comes first; this one is for a process that keeps silent past it.
  const auto until = (seams.deadline != Clock::time_point::max() ? seams.deadline : now + seams.pass_budget()) + kGrace;
  auto process = std::make_unique<ChildImapSession::Process>(seams.limits, until);

  const std::string program = seams.session_program ? seams.session_program : program_beside_executable();
  int ends[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The copies made by the
  // two dup2 actions do not carry the flag, so the child keeps its standard input and output.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail("Unable to connect to the IMAP server: the IMAP session could not be started (" +
                std::string(std::strerror(errno)) + ")");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::string argv0 = program;
  // The process ends with this one; it checks that it was started by it.
  std::string parent = std::to_string(getpid());
  char* argv[] = {argv0.data(), parent.data(), nullptr};
  auto environment = session_environment();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // `posix_spawn` returns the error number instead of setting `errno`. `process` does not own the
  // socket yet, so `ends[0]` was closed by hand.
  if (spawned != 0) {
    ::close(ends[0]);
    return fail("Unable to connect to the IMAP server: the IMAP session could not be started (" + program + ": " +
                std::strerror(spawned) + ")");
  }
  // From here on `process` owns both, and each early return below ends the child. The child's end
  // was closed above so that its exit shows up as the end of the stream.
  process->pid = pid;
  process->fd = ends[0];
  (void)fcntl(process->fd, F_SETFL, fcntl(process->fd, F_GETFL) | O_NONBLOCK);

  if (auto sent = process->send(frames::kConnect, frames::encode(request)); !sent) {
    return fail("Unable to connect to the IMAP server: " + sent.error());
  }
  return connected(std::move(process));
}

// Works on recorded output: commands send nothing, and their answers are read from `output` in
// order. It must therefore begin with the answer to the connection request.
Result<ChildImapSession> replayed_child_session(std::string output, const ResponseLimits& limits) {
  auto process = std::make_unique<ChildImapSession::Process>(limits, Clock::time_point::max());
  process->replaying = true;
  process->replay = std::move(output);
  return connected(std::move(process));
}

Result<std::optional<std::uint32_t>> ChildImapSession::select(const std::string& mailbox) {
  if (auto sent = process_->send(frames::kSelect, mailbox); !sent) return fail(sent.error());
  auto answer = process_->answer(frames::kValidity);
  if (!answer) return fail(answer.error());
  auto validity = frames::decode_validity(answer->payload);
  // The frame was whole but its content was not, so the process is ended rather than trusted with
  // another command.
  if (!validity) return process_->end(kUnsafeAnswer);
  return *validity;
}

Result<std::vector<std::uint32_t>> ChildImapSession::uid_search(bool unseen) {
  // The explicit length is needed: "\0" taken as a C string would be an empty payload instead of
  // one zero byte.
  if (auto sent = process_->send(frames::kSearch, unseen ? "\1" : std::string_view("\0", 1)); !sent) {
    return fail(sent.error());
  }
  auto answer = process_->answer(frames::kUids);
  if (!answer) return fail(answer.error());
  auto uids = frames::decode_uids(answer->payload);
  if (!uids) return process_->end(kUnsafeAnswer);
  std::ranges::sort(*uids);
  return uids;
}

namespace {

// Only the first answer for each UID asked for is kept: a server that answers for a UID it was
// not asked about would store a message it never sent us, and one that answers twice would
// replace the first.
class AskedUids {
 public:
  // `answered_` runs parallel to the sorted `asked_`. A UID asked for twice is still taken once,
  // because `lower_bound` finds the first copy each time: with 5, 5, 9 a second answer for 5 is
  // turned down.
  explicit AskedUids(const std::vector<std::uint32_t>& uids) : asked_(uids), answered_(uids.size(), false) {
    std::ranges::sort(asked_);
  }
  // True the first time an asked UID comes.
  bool take(std::uint32_t uid) {
    const auto at = std::ranges::lower_bound(asked_, uid);
    if (at == asked_.end() || *at != uid) return false;
    const auto index = static_cast<std::size_t>(at - asked_.begin());
    if (answered_[index]) return false;
    return answered_[index] = true;
  }

 private:
  std::vector<std::uint32_t> asked_;
  std::vector<bool> answered_;
};

}  // namespace

// Runs one fetch to its closing frame. `take` decodes each frame and calls `keep` with its UID; it
// returns false only for a frame that breaks the rules, which ends the process. A UID that `keep`
// turns down is merely counted in `dropped_`.
template <class Take>
Status ChildImapSession::fetch(const std::vector<std::uint32_t>& uids, unsigned char asked, Take take) {
  if (auto sent = process_->send(frames::kFetch, frames::encode_fetch(uids, asked)); !sent) return fail(sent.error());
  AskedUids wanted(uids);
  // The guard lets a FETCH answer carry this many responses, and the process sends no more.
  const std::size_t most = uids.size() + process_->untagged_per_command;
  for (std::size_t received = 0;; ++received) {
    auto frame = process_->receive();
    if (!frame) return fail(frame.error());
    if (frame->type == frames::kDone) return {};
    if (frame->type == frames::kFailed) return fail(std::move(frame->payload));
    // Tested after the closing types, so these may still come at the limit. With 10 UIDs and 100
    // untagged responses allowed, 110 message frames pass and the next one ends the process.
    if (received == most) return process_->end(kUnsafeAnswer);
    const bool placed = take(*frame, [&](std::uint32_t uid) {
      if (wanted.take(uid)) return true;
      ++dropped_;
      return false;
    });
    if (!placed) return process_->end(kUnsafeAnswer);
  }
}

Result<std::vector<FetchedMessage>> ChildImapSession::uid_fetch(const std::vector<std::uint32_t>& uids,
                                                                FetchItems items) {
  std::vector<FetchedMessage> messages;
  // Nothing is sent for an empty list, so this succeeds even when the process has already ended.
  if (uids.empty()) return messages;
  auto done = fetch(uids, static_cast<unsigned char>(items), [&](frames::Frame& frame, auto keep) {
    if (frame.type != frames::kMessage) return false;
    auto message = frames::decode_message(frame.payload);
    // Only what was asked for.
    if (!message || (message->body && items != FetchItems::bodies) || (message->size && items != FetchItems::flags) ||
        ((!message->sender.empty() || !message->subject.empty()) && items != FetchItems::envelopes)) {
      return false;
    }
    if (keep(message->uid)) messages.push_back(std::move(*message));
    return true;
  });
  // Messages collected before a failure are dropped with it; the caller gets all or an error.
  if (!done) return fail(done.error());
  return messages;
}

Result<std::vector<ParsedFetch>> ChildImapSession::uid_fetch_parsed(const std::vector<std::uint32_t>& uids) {
  std::vector<ParsedFetch> messages;
  if (uids.empty()) return messages;
  auto done = fetch(uids, frames::kFetchParsed, [&](frames::Frame& frame, auto keep) {
    if (frame.type == frames::kParsed) {
      auto parsed = frames::decode_parsed(frame.payload);
      if (!parsed) return false;
      // The braces evaluate from left to right, so the UID is read before the message is moved
      // from.
      if (keep(parsed->uid)) messages.push_back(ParsedFetch{parsed->uid, std::move(*parsed), {}});
      return true;
    }
    if (frame.type == frames::kMessage) {
      // An answer without a UID (or with two): only counted.
      auto message = frames::decode_message(frame.payload);
      // `decode_parsed` and `decode_refused` turn down UID 0, so such an answer comes as a plain
      // message frame. One with a real UID, a body or a size has no place in this fetch.
      if (!message || message->uid != 0 || message->body || message->size) return false;
      (void)keep(message->uid);
      return true;
    }
    if (frame.type == frames::kRefused) {
      auto refused = frames::decode_refused(frame.payload);
      if (!refused) return false;
      if (keep(refused->first)) messages.push_back(ParsedFetch{refused->first, std::nullopt, std::move(refused->second)});
      return true;
    }
    return false;
  });
  if (!done) return fail(done.error());
  return messages;
}

// Waits for the process to confirm but does not reap it; that is left to the destructor of
// `Process`.
Status ChildImapSession::logout() {
  if (auto sent = process_->send(frames::kLogout); !sent) return fail(sent.error());
  if (auto answer = process_->answer(frames::kDone); !answer) return fail(answer.error());
  return {};
}

}  // namespace quillmarsh::imap_client
