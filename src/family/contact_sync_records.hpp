#pragma once
// The records of the family's shared contact-sync folder and their one file form.
// Siblings read these files too, so key names, order and types are fixed: the writer is
// byte-exact (two-space indent, no final line break) and the reader strict (missing,
// repeated and mistyped keys refused; unknown keys skipped).
#include <cstdint>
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

}  // namespace quillmarsh::contact_sync
