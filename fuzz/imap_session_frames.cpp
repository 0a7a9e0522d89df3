// What an IMAP session process writes, fed to the program's side as if from the process (the end of
// the input is the process ending): the answer to the connection, then SELECT, both searches, a
// FETCH of flags, a FETCH with bodies, one of parsed messages, one of envelopes and LOGOUT, each
// going on only while the one before succeeded.
// Small limits, so that the caps are reached too.
#include <algorithm>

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
  auto flags = session->uid_fetch(asked, imap_client::FetchItems::flags);
  if (!flags) return 0;
  fuzz::require(flags->size() <= asked.size() + limits.untagged_per_command, "more messages than a FETCH may bring");
  for (const auto& message : *flags) fuzz::require(!message.body, "a body where only flags were asked for");
  auto fetched = session->uid_fetch(asked, imap_client::FetchItems::bodies);
  if (!fetched) return 0;
  fuzz::require(fetched->size() <= asked.size(), "more messages than were asked for");
  for (const auto& message : *fetched) {
    fuzz::require(!message.body || message.body->size() <= limits.largest_literal + limits.longest_line,
                  "a body beyond the frame's cap");
  }
  auto parsed = session->uid_fetch_parsed(asked);
  if (!parsed) return 0;
  fuzz::require(parsed->size() <= asked.size(), "more parsed messages than were asked for");
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const auto& one = (*parsed)[i];
    fuzz::require(std::ranges::count(asked, one.uid) == 1, "a parsed message for a UID not asked for");
    for (std::size_t j = 0; j < i; ++j) fuzz::require((*parsed)[j].uid != one.uid, "two parsed messages for one UID");
    if (one.message) fuzz::require(one.message->uid == one.uid, "a parsed message under another UID");
    if (one.message) {
      fuzz::require(one.message->attachments.size() <= imap_client::kMostAttachments, "more attachments than kept");
    }
  }
  auto named = session->uid_fetch(asked, imap_client::FetchItems::envelopes);
  if (!named) return 0;
  for (const auto& message : *named) {
    fuzz::require(message.sender.size() <= imap_client::kLongestEnvelopeText &&
                      message.subject.size() <= imap_client::kLongestEnvelopeText,
                  "an envelope text beyond its cap");
  }
  session->logout();
  return 0;
}
