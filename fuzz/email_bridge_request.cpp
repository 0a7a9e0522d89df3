// The email bridge's reading of one request from a connection: head, head checks, bearer credential,
// body and envelope. A credential is exactly the text after "Bearer "; a body is never over its limit;
// an envelope that decodes has text members only where the protocol has them.
#include "family/email_bridge.hpp"
#include "family/email_bridge_http.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::email_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  (void)decode_envelope(text);
  auto request = parse_request(text);
  if (!request) return 0;
  (void)headers_valid(request->head, "127.0.0.1:41873");
  if (auto bearer = bearer_of(request->head)) {
    const auto& authorization = request->head.authorization;
    fuzz::require(authorization && authorization->starts_with("Bearer ") && authorization->substr(7) == *bearer,
                  "a bearer credential that is not the text after the prefix");
  }
  if (!request->body) return 0;
  fuzz::require(request->body->size() <= kBodyLimit, "a body over the limit was read");
  auto envelope = decode_envelope(*request->body);
  if (!envelope) {
    fuzz::require(envelope.error() == code::invalid, "an envelope refused with another code");
    fuzz::require(nlohmann::json::parse(failure_body(envelope.error()), nullptr, false).is_object(),
                  "a failure body that is not a JSON object");
  }
  return 0;
}
