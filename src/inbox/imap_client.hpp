#pragma once
// The one way to reach an IMAP server: an authenticated session that is always encrypted.
// libetpan speaks IMAP; the socket and TLS (OpenSSL, chain and host name verified against the
// system trust store) are ours, so no certificate is ever accepted unchecked.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "inbox/imap_response_guard.hpp"

namespace quillmarsh::imap_client {

// Memory ran out reading the server's answers, wherever that happened.
inline constexpr std::string_view kTooMuchMemory = "the IMAP server's answers needed more memory than allowed";

// A server that refuses the session because the login has as many sessions as it allows (a LIMIT
// code, or its words for it): the login itself is fine, so it is not reported as a failed one.
inline constexpr std::string_view kNoMoreConnections =
    "The server allows no more connections for this login; it will be tried again at the next pass.";

struct ImapConnectionSettings {
  std::int64_t smtp_account_id = 0;
  std::string host;
  std::int64_t port = 993;
  std::string security;  // "tls", "ssl" or "starttls"
  std::string username;
  std::string mailbox = "INBOX";
  bool use_smtp_password = true;
};

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The hard limits of the process an account's session runs in, set before it reads a byte from the
// server. Room for a few literals at the guard's limit, and far more processing than any real
// mailbox needs.
struct SessionProcessLimits {
  std::uint64_t address_space = 1024ull * 1024 * 1024;
  std::uint64_t cpu_seconds = 120;
  std::uint64_t open_files = 32;
};

// Only tests change these: shorter waits, smaller limits, and addresses given instead of resolved.
// The session's waits follow from the two time-outs: nothing received for `io_timeout` ends it, and
// so does one command's response that takes longer than `response_budget()` (a response that keeps
// coming gets more time for what it brought).
struct ConnectSeams {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{30000};
  std::function<Result<std::vector<Endpoint>>(const std::string& host, std::uint16_t port)> resolve;
  ResponseLimits limits;
  // Past this point the session fails whatever it is doing (an account's pass sets it).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  SessionProcessLimits process;
  // The session process's program; null: the one beside this program's executable. A plain pointer
  // (tests give a literal): GCC 12 copies the seams bitwise where a coroutine's temporary holds them.
  const char* session_program = nullptr;

  std::chrono::milliseconds response_budget() const { return 4 * io_timeout; }
  // What one account's pass may take: connecting, and a few slow commands after it.
  std::chrono::milliseconds pass_budget() const { return connect_timeout + 20 * io_timeout; }
};

// What a UID FETCH asks for beside the UID: the flags and the size, the flags and the whole
// message, or the envelope (who sent it and its subject, to name a message that is not fetched).
enum class FetchItems : std::uint8_t { flags, bodies, envelopes };

// One fetched message: its UID and what was asked for of it, as far as the server gave it.
struct FetchedMessage {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
  std::optional<std::uint64_t> size;  // RFC822.SIZE
  std::string sender;                 // the envelope's first From, as "name <mailbox@host>"
  std::string subject;                // the envelope's subject, as the server wrote it
  std::optional<std::string> body;
};

// The longest sender or subject kept of an envelope.
inline constexpr std::size_t kLongestEnvelopeText = 256;

class ImapSession {
 public:
  struct State;
  explicit ImapSession(std::unique_ptr<State> state);
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();  // drops the connection without LOGOUT

  // The mailbox's UIDVALIDITY, when the server gave one; `mailbox` is the Unicode name. The error
  // is the cause only.
  Result<std::optional<std::uint32_t>> select(const std::string& mailbox);
  // UID SEARCH ALL (unseen = false) or UNSEEN. The error is the cause only.
  Result<std::vector<std::uint32_t>> uid_search(bool unseen);
  // UID FETCH of (UID FLAGS RFC822.SIZE), (UID FLAGS BODY.PEEK[]) or (UID ENVELOPE), for a set
  // written as ranges. The error is the cause only.
  Result<std::vector<FetchedMessage>> uid_fetch(const std::vector<std::uint32_t>& uids, FetchItems items);
  // LOGOUT. The error is the cause only; the synchronisation pass ignores it, the connection test
  // reports it.
  Status logout();

 private:
  std::unique_ptr<State> state_;
};

Result<ImapSession> connect(const ImapConnectionSettings& settings, const std::string& password,
                            const ConnectSeams& seams = {});

// A session whose server side is `replies`, read as if from the network (their end is a closed
// connection; what we send goes nowhere), after its greeting and LOGIN. For fuzzing and tests.
Result<ImapSession> replayed_session(std::string replies, const ResponseLimits& limits = {});

// The extra trust anchors of QUILLMARSH_IMAP_CA_FILE (PEM), read once; empty when none.
const std::string& extra_trust_anchors();

}  // namespace quillmarsh::imap_client
