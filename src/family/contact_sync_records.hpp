#pragma once
// The records of the family's shared contact-sync folder and their one file form.
// Siblings read these files too, so key names, order and types are fixed: the writer is
// byte-exact (two-space indent, no final line break) and the reader strict (missing,
// repeated and mistyped keys refused; unknown keys skipped).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quillmarsh::contact_sync {

enum class ContactState { active, archived, deleted };
enum class ContactSyncMode { manual, live };

std::string_view to_string(ContactState state);
std::string_view to_string(ContactSyncMode mode);

// One custom variable of a synced contact.
struct SyncVariable {
  std::string label;
  std::string variable_type;
  std::vector<std::string> options;
  nlohmann::json value;  // null is a value

  bool operator==(const SyncVariable& other) const;
};

// The contact as the family exchanges it. Four members belong to siblings and are only carried.
struct SyncContact {
  std::string first_name;
  std::string last_name;
  std::string display_name;
  bool display_name_custom = false;
  std::string email;
  std::string phone;
  std::string address;
  std::string postal_code;
  std::string country_name;
  std::string country_code;
  std::string company;
  std::string job_title;
  std::string birthday;
  std::string language;
  std::string language_code;
  std::string currency_code;
  std::string tax_number;
  std::string lead_source;
  std::string consent;
  std::string notes;
  std::string telegram_username;
  std::string telegram_user_id;
  std::string contact_type;
  std::optional<std::int64_t> payment_terms_days;
  bool is_incomplete = false;
  std::map<std::string, SyncVariable> variables;  // byte order of keys

  bool operator==(const SyncContact& other) const = default;
};

struct SnapshotEntry {
  std::string local_id;
  std::string sync_id;
  std::string source_app;
  std::int64_t updated_at = 0;
  ContactState state = ContactState::active;
  SyncContact contact;

  bool operator==(const SnapshotEntry& other) const = default;
};

struct Snapshot {
  std::uint8_t version = 1;
  std::string app_id;
  std::vector<SnapshotEntry> entries;
};

struct Preferences {
  ContactSyncMode mode = ContactSyncMode::manual;
  std::optional<std::int64_t> last_sync_at;

  bool operator==(const Preferences& other) const = default;
};

struct ConnectionSetting {
  bool enabled = false;
};

// File form of each record.
std::string write_text(const Snapshot& snapshot);
std::string write_text(const Preferences& preferences);
std::string write_text(const ConnectionSetting& setting);

// Strict readers; the error is the reader's description of the fault (which key, which record).
Result<Snapshot> read_snapshot_text(std::string_view text);
Result<Preferences> read_preferences_text(std::string_view text);
Result<ConnectionSetting> read_connection_text(std::string_view text);
// One contact on its own (the `contact` member of an entry), for tests and tools.
Result<SyncContact> read_contact_text(std::string_view text);
std::string write_text(const SyncContact& contact);

// ---- Large snapshots, a piece at a time ----

// An entry without its contact.
struct EntryHead {
  std::string_view local_id;
  std::string_view sync_id;
  std::string_view source_app;
  std::int64_t updated_at = 0;
  ContactState state = ContactState::active;
};

// The contact object as it stands inside an entry of a snapshot file (indented for that place).
std::string write_entry_contact_text(const SyncContact& contact);
// The same text, written into `out` (cleared first): a buffer reused for many contacts.
std::string_view write_entry_contact_text(const SyncContact& contact, std::string& out);

// Writes a snapshot entry by entry, byte for byte what write_text(Snapshot) gives, handing the
// text to `sink` in pieces of about a megabyte. A failing sink stops the writing.
class SnapshotTextWriter {
 public:
  using Sink = std::function<Status(std::string_view piece)>;
  SnapshotTextWriter(std::uint8_t version, std::string_view app_id, Sink sink);
  Status entry(const EntryHead& head, std::string_view contact_text);
  Status finish();

 private:
  Status flush_if_full();
  Sink sink_;
  std::string buffer_;
  bool first_ = true;
};

// Where a streamed read takes its bytes: fills `buffer` with up to `size` bytes, 0 at the end, or
// the I/O error's description.
using ChunkSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Why a streamed read failed: the bytes could not be read (`io`), or they are not a valid record.
struct StreamFailure {
  bool io = false;
  std::string text;
};

// Reads a snapshot from `source` with the checks and errors of read_snapshot_text, handing every
// entry to `on_entry` as soon as it is complete and keeping none: the result has no entries. On a
// failure the entries handed over so far belong to no valid file.
std::expected<Snapshot, StreamFailure> read_snapshot_stream(const ChunkSource& source,
                                                            const std::function<void(SnapshotEntry&&)>& on_entry);

// Like read_snapshot_stream, but only the entries `wanted` picks by position (counted from 0) are
// built and handed over; the others are checked alike and dropped as they are read.
std::expected<Snapshot, StreamFailure> read_snapshot_stream(const ChunkSource& source,
                                                            const std::function<bool(std::size_t index)>& wanted,
                                                            const std::function<void(SnapshotEntry&&)>& on_entry);

// What a summary of a sibling's snapshot needs of one entry: its merge keys and the members that
// identify the person.
struct EntryKeys {
  std::string sync_id;
  std::string source_app;
  std::int64_t updated_at = 0;
  ContactState state = ContactState::active;
  std::string email;
  std::string phone;
  std::string telegram_user_id;

  bool operator==(const EntryKeys&) const = default;
};

// Reads a snapshot with the checks and errors of read_snapshot_stream (a file that one refuses,
// this refuses with the same text), building of each entry only its keys.
std::expected<Snapshot, StreamFailure> read_snapshot_keys(const ChunkSource& source,
                                                          const std::function<void(const EntryKeys&)>& on_entry);

// The same keys, read far faster, from a file in the layout the family's writers give (keys in
// their order; values shallow, numbers without exponent). Answers only when read_snapshot_keys
// would accept the text with these keys; an empty optional (also on a read error) leaves the
// file to read_snapshot_keys, from the start. Entries handed over before it gave up belong to
// no valid file.
std::optional<Snapshot> scan_snapshot_keys(const ChunkSource& source,
                                           const std::function<void(const EntryKeys&)>& on_entry);

// What this application publishes of a contact (the four carried members aside), hashed: equal
// digests stand for contacts equal as published.
struct ContactDigest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const ContactDigest&) const = default;
};
ContactDigest published_digest(const SyncContact& contact);

}  // namespace quillmarsh::contact_sync
