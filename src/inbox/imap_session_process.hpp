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

namespace quillmarsh::imap_client {

inline constexpr std::string_view kUnsafeAnswer = "the IMAP server sent an answer that could not be read safely";
inline constexpr std::string_view kTooMuchMemory = "the IMAP server's answers needed more memory than allowed";
inline constexpr std::string_view kTooMuchProcessing =
    "the IMAP server's answers needed more processing time than allowed";
inline constexpr std::string_view kPassTimeLimit = "the account's synchronization did not finish within its time limit";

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
  Result<std::vector<FetchedMessage>> uid_fetch(const std::vector<std::uint32_t>& uids, bool with_bodies);
  Status logout();

 private:
  std::unique_ptr<Process> process_;
};

// `connect` in a session process of its own; the errors are `connect`'s, and "Unable to connect
// to the IMAP server: " + cause when the process failed.
Result<ChildImapSession> connect_in_child(const ImapConnectionSettings& settings, const std::string& password,
                                          const ConnectSeams& seams = {});

// A session whose process side is `output`, read as if from the process (the end of `output` is the
// process ending; what is sent goes nowhere), after the answer to the connection. For fuzzing.
Result<ChildImapSession> replayed_child_session(std::string output, const ResponseLimits& limits = {});

}  // namespace quillmarsh::imap_client
