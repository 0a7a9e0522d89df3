// What a server answers, fed to the session through its stream driver as if from the network (the
// end of the input is a closed connection): greeting and LOGIN, then SELECT, both searches, a FETCH
// with bodies and LOGOUT, each going on only while the one before succeeded. Small limits, so that
// they are reached too.
#include "fuzz_support.hpp"
#include "inbox/imap_client.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imap_client::ResponseLimits limits;
  limits.largest_literal = 4096;
  limits.longest_line = 2048;
  limits.untagged_per_command = 64;
  auto session = imap_client::replayed_session(std::string(fuzz::text_of(data, size)), limits);
  if (!session) return 0;
  if (!session->select("INBOX")) return 0;
  auto all = session->uid_search(false);
  if (!all || !session->uid_search(true)) return 0;
  auto fetched = session->uid_fetch({1, 2, 3}, imap_client::FetchItems::bodies);
  if (!fetched) return 0;
  for (const auto& message : *fetched) {
    fuzz::require(!message.body || message.body->size() <= limits.largest_literal, "a body beyond the literal limit");
  }
  session->logout();
  return 0;
}
