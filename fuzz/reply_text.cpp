// The reply reading of incoming mail bodies, on any bytes read as plain text and as HTML.
#include "common/reply_text.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  for (const std::string& own : {reply::from_plain(text), reply::from_html(text)}) {
    // Kept lines are joined with single spaces, and markup and entities only ever shrink.
    fuzz::require(own.find_first_of("\r\n") == std::string::npos, "the own text holds a line break");
    fuzz::require(own.size() <= text.size(), "the own text outgrew its body");
    (void)reply::says_stop(own);
  }
  fuzz::require(reply::own_text(text, "") == (reply::reads_plain_text(text, "") ? reply::from_plain(text) : ""),
                "a body without HTML is read as plain text");
  // The same bytes with senders and a subject to anchor on, taken from the input itself.
  const std::string_view view(text);
  // The original's text is the input's second half, so quotes of it are found.
  const reply::Senders senders{{std::string(view.substr(0, 24))},
                               {std::string(view.substr(view.size() / 2, 12))},
                               reply::original_text_hashes(view.substr(view.size() / 2), view.substr(view.size() / 2))};
  fuzz::require(senders.original.size() % 3 == 0 && senders.original.size() <= 600, "the text hashes are out of shape");
  const std::string subject = reply::original_subject(view.substr(0, 40));
  for (const std::string& own : {reply::from_plain(text, senders, subject), reply::from_html(text, senders, subject)}) {
    fuzz::require(own.size() <= text.size(), "the own text outgrew its body");
  }
  (void)reply::asks_to_stop(text, text, senders, subject);
  return 0;
}
