// The reading of an AI provider's answer as a decision, and the screen of the reply text. Whatever
// reads is one of the two actions and passes the record writer and reader unchanged; a reply's
// repetition of protected text is judged on any bytes.
#include "auto_reply/ai_decision.hpp"
#include "common/reply_text.hpp"
#include "fuzz_support.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)auto_reply::response_is_safe(text);
  auto decision = auto_reply::parse_ai_decision(text);
  if (!decision) {
    fuzz::require(decision.error() == auto_reply::kInvalidAiResponse || decision.error() == auto_reply::kUnsupportedAiAction,
                  "a refused answer carries another text");
    return 0;
  }
  fuzz::require(decision->action == "reply" || decision->action == "skip", "a decision with another action");
  const std::string written = models::to_json_text(*decision);
  auto again = auto_reply::parse_ai_decision(written);
  fuzz::require(again.has_value() && *again == *decision, "a written decision reads back changed");
  (void)auto_reply::response_is_safe(decision->body);
  // The body repeats its own longest lines, and its first half is the protected text.
  const std::string_view body(decision->body);
  if (body.size() >= 16) {
    fuzz::require(auto_reply::repeats_protected_text(decision->body, {body}) ||
                      quillmarsh::reply::compared_words(body).size() < 5 || body.find('\n') != std::string_view::npos,
                  "a one-line body of five words does not repeat itself");
  }
  (void)auto_reply::repeats_protected_text(text, {body.substr(0, body.size() / 2)});
  return 0;
}
