// Mailbox names in modified UTF-7, on any bytes: as the wire form to read and as a name to write.
#include "common/imap_utf7.hpp"
#include "fuzz_support.hpp"
#include "storage/models/json.hpp"

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  // Each wire form must be the only spelling of its name: if two inputs decoded to one name,
  // encode could give back just one of them and the check would fail for the other.
  if (auto decoded = imap_utf7::decode(text)) {
    fuzz::require(models::detail::is_valid_utf8(*decoded), "a decoded name is not valid UTF-8");
    auto again = imap_utf7::encode(*decoded);
    fuzz::require(again && *again == text, "a decoded name does not encode back to its wire form");
  }
  if (auto encoded = imap_utf7::encode(text)) {
    for (const char ch : *encoded) {
      const auto c = static_cast<unsigned char>(ch);
      fuzz::require(c >= 0x20 && c <= 0x7E, "an encoded name holds a byte that is not printable ASCII");
    }
    auto back = imap_utf7::decode(*encoded);
    fuzz::require(back && *back == text, "an encoded name does not decode back to the name");
  } else {
    // Encode may refuse a name only when it is not valid UTF-8.
    fuzz::require(!models::detail::is_valid_utf8(text), "a valid UTF-8 name could not be encoded");
  }
  const std::string unicode = imap_utf7::to_unicode(text);
  // Unchanged text has nothing to check; changed text must encode to the input, as "&AOk-" read as
  // é does.
  if (unicode != text) {
    auto wire = imap_utf7::encode(unicode);
    fuzz::require(wire && *wire == text, "a name read as Unicode is not the one its encoded form names");
  }
  return 0;
}
