// What an IMAP session process writes, fed to the program's side as if from the process (the end of
// the input is the process ending): the answer to the connection, then SELECT, both searches, a
// FETCH of flags, a FETCH with bodies and LOGOUT, each going on only while the one before succeeded.
// Small limits, so that the caps are reached too.
#include "fuzz_support.hpp"
#include "inbox/imap_session_process.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imap_client::ResponseLimits limits;
  limits.largest_literal = 4096;
  limits.longest_line = 2048;
  limits.untagged_per_command = 4;
  auto session = imap_client::replayed_child_session(std::string(fuzz::text_of(data, size)), limits);
  if (!session) return 0;
  if (!session->select("INBOX")) return 0;
  auto all = session->uid_search(false);
  if (!all || !session->uid_search(true)) return 0;
  const std::vector<std::uint32_t> asked = {1, 2, 3};
  auto flags = session->uid_fetch(asked, false);
  if (!flags) return 0;
  fuzz::require(flags->size() <= asked.size() + limits.untagged_per_command, "more messages than a FETCH may bring");
  for (const auto& message : *flags) fuzz::require(!message.body, "a body where only flags were asked for");
  auto fetched = session->uid_fetch(asked, true);
  if (!fetched) return 0;
  fuzz::require(fetched->size() <= asked.size() + limits.untagged_per_command, "more messages than a FETCH may bring");
  for (const auto& message : *fetched) {
    fuzz::require(!message.body || message.body->size() <= limits.largest_literal + limits.longest_line,
                  "a body beyond the frame's cap");
  }
  session->logout();
  return 0;
}
