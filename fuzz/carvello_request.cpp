// The invoicing app's request file as text: strict decoding, or the one sentence for anything else.
#include "family/carvello_integration.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = carvello::decode_request(fuzz::text_of(data, size));
  if (!request) {
    fuzz::require(request.error() == "The Carvello integration request is not valid JSON.",
                  "a refused request carries another text");
    return 0;
  }
  fuzz::require(request->version >= 0 && request->version <= 255, "a version outside 0 to 255");
  fuzz::require(request->action == carvello::IntegrationAction::status || request->action == carvello::IntegrationAction::send,
                "an action outside the two known ones");
  return 0;
}
