// A raw message as a server may hand it over, through the parser, and any text through the HTML
// reduction the inbox and the auto-reply pass share.
#include "fuzz_support.hpp"
#include "inbox/parse.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = fuzz::text_of(data, size);
  if (auto parsed = imap_client::parse_message(raw, 1, false, false)) {
    fuzz::require(!parsed->received_at.empty(), "a parsed message has no receive time");
    for (const std::string* text : {&parsed->subject, &parsed->sender_name, &parsed->text_body, &parsed->html_body,
                                    &parsed->snippet}) {
      fuzz::require(models::detail::is_valid_utf8(*text), "a parsed field is not valid UTF-8");
    }
  }
  const std::string text = imap_client::plain_from_html(raw);
  fuzz::require(models::detail::is_valid_utf8(text), "text from HTML is not valid UTF-8");
  fuzz::require(text.empty() || (text.front() != ' ' && text.back() != ' '), "text from HTML is not trimmed");
  fuzz::require(text.find('\n') == std::string::npos, "text from HTML is more than one line");
  return 0;
}
