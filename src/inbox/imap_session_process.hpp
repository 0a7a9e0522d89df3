#pragma once
// An IMAP session run in a process of its own (quillmarsh-imap-session, beside the executable): the
// same commands as `ImapSession`, but every byte of the server is parsed in that process, under hard
// limits. This side keeps the deadlines and reads only checked frames; when the process dies, breaks
// its frames or exceeds a limit, the command fails with a cause in the user's words.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "inbox/imap_client.hpp"
#include "inbox/parse.hpp"

namespace quillmarsh::imap_client {

inline constexpr std::string_view kUnsafeAnswer = "the IMAP server sent an answer that could not be read safely";
inline constexpr std::string_view kTooMuchProcessing =
    "the IMAP server's answers needed more processing time than allowed";
inline constexpr std::string_view kPassTimeLimit = "the account's synchronization did not finish within its time limit";

// A message fetched and parsed by the session process, or the parser's refusal of it.
struct ParsedFetch {
  std::uint32_t uid = 0;
  std::optional<ParsedIncomingMessage> message;
  std::string refused;
};

class ChildImapSession {
 public:
  struct Process;
  explicit ChildImapSession(std::unique_ptr<Process> process);
  ChildImapSession(ChildImapSession&&) noexcept;
  ChildImapSession& operator=(ChildImapSession&&) noexcept;
  ~ChildImapSession();  // ends the process: the connection is dropped without LOGOUT

  // As `ImapSession`'s; each error is the cause only.
  Result<std::optional<std::uint32_t>> select(const std::string& mailbox);
  Result<std::vector<std::uint32_t>> uid_search(bool unseen);
  // Only the first answer for each UID asked for in the command; the rest are dropped and counted.
  Result<std::vector<FetchedMessage>> uid_fetch(const std::vector<std::uint32_t>& uids, FetchItems items);
  // The messages with their bodies, parsed by the process; likewise only the first for each UID.
  Result<std::vector<ParsedFetch>> uid_fetch_parsed(const std::vector<std::uint32_t>& uids);
  Status logout();
  // FETCH answers dropped so far: for UIDs not asked for in their command, or a UID's second.
  std::size_t dropped() const { return dropped_; }

 private:
  // Sends a fetch and hands each answer frame to `take` with a `keep(uid)` that says whether it is
  // the first for a UID asked for; `take` is false for a frame that has no place there.
  template <class Take>
  Status fetch(const std::vector<std::uint32_t>& uids, unsigned char asked, Take take);

  std::unique_ptr<Process> process_;
  std::size_t dropped_ = 0;
};

// `connect` in a session process of its own; the errors are `connect`'s, and "Unable to connect
// to the IMAP server: " + cause when the process failed.
Result<ChildImapSession> connect_in_child(const ImapConnectionSettings& settings, const std::string& password,
                                          const ConnectSeams& seams = {});

// A session whose process side is `output`, read as if from the process (the end of `output` is the
// process ending; what is sent goes nowhere), after the answer to the connection. For fuzzing.
Result<ChildImapSession> replayed_child_session(std::string output, const ResponseLimits& limits = {});

}  // namespace quillmarsh::imap_client
