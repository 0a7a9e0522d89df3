// The one address check, on any bytes.
#include "common/address.hpp"
#include "fuzz_support.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  if (!address::check(text)) return 0;
  // What passes reaches SMTP commands, logs and files through C interfaces unchanged.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    fuzz::require(c >= 0x20 && c != 0x7F, "an accepted address holds a control character");
  }
  fuzz::require(models::detail::is_valid_utf8(text), "an accepted address is not valid UTF-8");
  fuzz::require(text.size() <= 254, "an accepted address is longer than 254 bytes");
  fuzz::require(!address::domain_of(text).empty(), "an accepted address has no domain");
  return 0;
}
