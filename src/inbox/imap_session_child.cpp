#include "inbox/imap_session_child.hpp"

#include <glib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <new>

namespace quillmarsh::imap_client::session_child {

namespace {

std::optional<std::uint64_t> command_cap(char type, const ResponseLimits&) {
  switch (type) {
    case frames::kConnect:
      return 1u << 20;
    case frames::kSelect:
      return 64 * 1024;
    case frames::kSearch:
      return 1;
    case frames::kFetch:
      return 1 + 4 * frames::kMostUids;
    case frames::kLogout:
      return 0;
    default:
      return std::nullopt;
  }
}

// Reads from the program's side of the socket, blocking.
class CommandReader {
 public:
  explicit CommandReader(int fd) : fd_(fd) {}
  // The next command; nullopt at the end of the stream (the program is done or gone).
  std::optional<frames::Frame> next() {
    for (;;) {
      auto frame = reader_.next();
      if (!frame) return std::nullopt;
      if (*frame) return std::move(**frame);
      char buffer[64 * 1024];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      if (!reader_.feed(std::string_view(buffer, static_cast<std::size_t>(got)))) return std::nullopt;
    }
  }

 private:
  int fd_;
  frames::FrameReader reader_{command_cap, {}};
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::write(fd, bytes.data(), bytes.size());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool send(int fd, char type, std::string_view payload = {}) { return write_all(fd, frames::frame(type, payload)); }

bool send_failure(int fd, std::string_view text) { return send(fd, frames::kFailed, frames::error_payload(text)); }

void out_of_memory() { _exit(kExitOutOfMemory); }

// GLib (under GMime) ends the process on a failed allocation after logging it; ended so instead,
// the program tells it from a crash.
void on_glib_error(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (message && std::strstr(message, "failed to allocate")) out_of_memory();
  abort();
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return setrlimit(resource, &limit) == 0;
}

ConnectSeams seams_of(const frames::ConnectRequest& request) {
  ConnectSeams seams;
  seams.connect_timeout = request.connect_timeout;
  seams.io_timeout = request.io_timeout;
  seams.limits = request.limits;
  if (request.time_left) seams.deadline = std::chrono::steady_clock::now() + *request.time_left;
  if (!request.endpoints.empty()) {
    seams.resolve = [endpoints = request.endpoints](const std::string&, std::uint16_t) -> Result<std::vector<Endpoint>> {
      return endpoints;
    };
  }
  return seams;
}

}  // namespace

bool end_with_the_program(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view text = argv[1];
  pid_t program = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), program);
  if (error != std::errc() || end != text.data() + text.size() || program <= 0) return false;
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The program may have ended before the signal was asked for: then this process has another parent.
  if (getppid() != program) _exit(kExitBadRequest);
  return true;
}

Result<frames::ConnectRequest> read_request(int fd) {
  CommandReader commands(fd);
  auto first = commands.next();
  if (!first || first->type != frames::kConnect) return fail("the program sent no connection request");
  return frames::decode_connect(first->payload);
}

Status apply_limits(const SessionProcessLimits& limits) {
  std::set_new_handler(out_of_memory);
  g_log_set_handler("GLib", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), on_glib_error, nullptr);
  // Soft processor limit first: its signal ends the process; the hard one a second later kills it.
  if (!set_limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + 1) ||
      !set_limit(RLIMIT_AS, limits.address_space, limits.address_space) ||
      !set_limit(RLIMIT_NOFILE, limits.open_files, limits.open_files) || !set_limit(RLIMIT_CORE, 0, 0) ||
      prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail("Unable to start the IMAP session: its limits could not be set (" + std::string(std::strerror(errno)) +
                ")");
  }
  return {};
}

int serve(const frames::ConnectRequest& request, int in, int out) {
  std::signal(SIGPIPE, SIG_IGN);
  auto session = connect(request.settings, request.password, seams_of(request));
  if (!session) return send_failure(out, session.error()) ? 0 : 1;
  if (!send(out, frames::kDone)) return 1;
  CommandReader commands(in);
  while (auto command = commands.next()) {
    bool sent = false;
    switch (command->type) {
      case frames::kSelect: {
        auto validity = session->select(command->payload);
        sent = validity ? send(out, frames::kValidity, frames::encode_validity(*validity))
                        : send_failure(out, validity.error());
        break;
      }
      case frames::kSearch: {
        auto uids = session->uid_search(command->payload == "\1");
        if (uids && uids->size() > frames::kMostUids) {
          uids = fail("the server listed more than " + std::to_string(frames::kMostUids) + " messages");
        }
        sent = uids ? send(out, frames::kUids, frames::encode_uids(*uids)) : send_failure(out, uids.error());
        break;
      }
      case frames::kFetch: {
        auto asked = frames::decode_fetch(command->payload);
        if (!asked) return kExitBadRequest;
        const bool parsing = asked->second == frames::kFetchParsed;
        auto fetched =
            session->uid_fetch(asked->first, parsing ? FetchItems::bodies : static_cast<FetchItems>(asked->second));
        if (!fetched) {
          sent = send_failure(out, fetched.error());
          break;
        }
        // Written in pieces of many frames: a write for each of ten thousand flag answers costs more
        // than the rest of a pass that changes nothing.
        std::string pending;
        sent = true;
        for (auto& message : *fetched) {
          if (!parsing) {
            pending += frames::frame(frames::kMessage, frames::encode_message(message));
          } else if (message.uid == 0) {
            // An answer for no UID the program could keep: told, so that it is counted as dropped.
            message.body.reset();
            pending += frames::frame(frames::kMessage, frames::encode_message(message));
          } else if (message.body) {
            // Parsed here, under this process's limits: the program never reads a server's message.
            auto parsed = parse_message(*message.body, message.uid, message.seen, message.flagged);
            message.body.reset();
            if (parsed) {
              frames::make_texts_valid(*parsed);
              std::string payload = frames::encode_parsed(*parsed);
              parsed = fail(std::string());  // its memory back before the frame is written
              // A large record goes out as it is, not through another copy.
              sent = sent && write_all(out, pending) && write_all(out, frames::header(frames::kParsed, payload.size())) &&
                     write_all(out, payload);
              pending.clear();
            } else {
              pending += frames::frame(frames::kRefused, frames::encode_refused(message.uid, parsed.error()));
            }
          }
          message.body.reset();
          if (pending.size() >= 256 * 1024) {
            sent = sent && write_all(out, pending);
            pending.clear();
          }
        }
        pending += frames::frame(frames::kDone);
        sent = sent && write_all(out, pending);
        break;
      }
      case frames::kLogout:
        if (auto closed = session->logout(); !closed) return send_failure(out, closed.error()) ? 0 : 1;
        return send(out, frames::kDone) ? 0 : 1;
      default:
        return kExitBadRequest;
    }
    if (!sent) return 1;
  }
  return 0;
}

}  // namespace quillmarsh::imap_client::session_child
