// The readers of the shared contact-sync folder's files: the first byte picks the file kind.
// A file that reads is written in the file form and reads back equal.
#include "family/contact_sync_records.hpp"
#include "fuzz_support.hpp"

using namespace quillmarsh;
using namespace quillmarsh::contact_sync;

namespace {

template <class T>
void round_trip(Result<T> (*read)(std::string_view), std::string_view text) {
  auto record = read(text);
  if (!record) return;
  const std::string written = write_text(*record);
  auto again = read(written);
  fuzz::require(again.has_value(), "a written file does not read back");
  fuzz::require(write_text(*again) == written, "a written file reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip(read_snapshot_text, text); break;
    case 1: round_trip(read_preferences_text, text); break;
    case 2: round_trip(read_connection_text, text); break;
    default: round_trip(read_contact_text, text); break;
  }
  return 0;
}
