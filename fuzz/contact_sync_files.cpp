// The readers of the shared contact-sync folder's files: the first byte picks the file kind.
// A file that reads is written in the file form and reads back equal; a snapshot read in small
// pieces gives what the whole text gives, and the quick key reader never accepts more.
#include "family/contact_sync_records.hpp"
#include "fuzz_support.hpp"

#include <algorithm>
#include <vector>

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

void streamed_agrees(std::string_view text) {
  auto whole = read_snapshot_text(text);
  std::size_t offset = 0;
  std::vector<SnapshotEntry> entries;
  auto streamed = read_snapshot_stream(
      [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min<std::size_t>({3, size, text.size() - offset});
        std::copy_n(text.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      [&](SnapshotEntry&& entry) { entries.push_back(std::move(entry)); });
  fuzz::require(whole.has_value() == streamed.has_value(), "a snapshot read in pieces reads differently");
  if (whole) fuzz::require(whole->entries == entries, "a snapshot read in pieces gives other entries");
}

// Whatever the quick key reader accepts, the strict one accepts with the same keys.
void quick_keys_agree(std::string_view text) {
  auto whole = read_snapshot_text(text);
  std::size_t offset = 0;
  std::vector<EntryKeys> keys;
  auto quick = scan_snapshot_keys(
      [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t n = std::min<std::size_t>({5, size, text.size() - offset});
        std::copy_n(text.data() + offset, n, buffer);
        offset += n;
        return n;
      },
      [&](const EntryKeys& entry) { keys.push_back(entry); });
  if (!quick) return;
  fuzz::require(whole.has_value(), "the quick key reader accepts a snapshot the strict reader refuses");
  fuzz::require(quick->version == whole->version && quick->app_id == whole->app_id,
                "the quick key reader reads another head");
  fuzz::require(keys.size() == whole->entries.size(), "the quick key reader counts other entries");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SnapshotEntry& e = whole->entries[i];
    fuzz::require(keys[i] == EntryKeys{e.sync_id, e.source_app, e.updated_at, e.state, e.contact.email,
                                       e.contact.phone, e.contact.telegram_user_id},
                  "the quick key reader reads other keys");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip(read_snapshot_text, text);
      streamed_agrees(text);
      quick_keys_agree(text);
      break;
    case 1: round_trip(read_preferences_text, text); break;
    case 2: round_trip(read_connection_text, text); break;
    default: round_trip(read_contact_text, text); break;
  }
  return 0;
}
