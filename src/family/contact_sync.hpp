#pragma once
// Contact synchronisation with the sibling applications of the family, through the shared folder.
//
// Entry point for the rest of the program: after changing contacts or custom fields (saving,
// deleting, archiving, bulk edits, imports, generated addresses, custom-field changes, mailbox
// synchronisation, auto-reply notes, each scheduler pass) the lower floors call
//
//     database.sync_contacts();
//
// which start-up points at `run_automatic` (`install_hook`), and ignore the result (the auto-reply
// pass keeps an error as "Contact sync warning: " + text).
// A pass blocks until any pass in progress has ended; it does file and database work on the
// calling thread, so call it from a worker or the blocking pool, never from the GTK thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "family/contact_sync_files.hpp"
#include "family/contact_sync_records.hpp"
#include "storage/db.hpp"

namespace quillmarsh::contact_sync {

struct ContactSyncRunResult {
  std::uint64_t published = 0;
  std::uint64_t applied = 0;
  std::uint64_t archived = 0;
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::int64_t completed_at = 0;
};

struct ContactSyncPeer {
  std::string app_id;
  std::string name;
  bool detected = false;
  bool enabled = false;
};

struct ContactSyncStatus {
  bool supported = true;
  ContactSyncMode mode = ContactSyncMode::manual;
  std::vector<ContactSyncPeer> peers;
  std::optional<std::int64_t> last_sync_at;
};

struct UpdateContactSyncInput {
  ContactSyncMode mode = ContactSyncMode::manual;
  std::optional<std::string> app_id;
  std::optional<bool> enabled;
};

// One pass: publish the local contacts; unless automatic in manual mode, merge with the connected
// siblings by newest change, apply the winners and record the time. Passes run one at a time.
Result<ContactSyncRunResult> run(const Database& database, bool automatic);

// An automatic pass with its result dropped: the form the database's contact-sync hook takes.
Status run_automatic(const Database& database);
// Points the database's contact-sync hook (and every copy's) at `run_automatic`.
void install_hook(const Database& database);

// The winner per sync id: newer updatedAt, then greater sourceApp; the first seen keeps a tie.
// Candidates are the own entries, then each peer's in order. Pointers into the arguments, in the
// order their sync ids were first seen.
struct MergedEntries {
  std::vector<const SnapshotEntry*> winners;
  std::unordered_map<std::string_view, std::size_t> by_sync_id;
};
MergedEntries merge_snapshots(const std::vector<SnapshotEntry>& own, const std::vector<const Snapshot*>& peers);

Result<ContactSyncStatus> status();
Result<ContactSyncStatus> update(const UpdateContactSyncInput& input);

// JSON forms answered to the interface, keys in their fixed order.
nlohmann::ordered_json to_json(const ContactSyncRunResult& result);
nlohmann::ordered_json to_json(const ContactSyncStatus& status);
// The command argument; the error names the offending key.
Result<UpdateContactSyncInput> read_update_input(const nlohmann::json& value);

namespace test_hooks {
// Called by a pass at named points ("before_apply", "before_recording"), so tests can act between
// the steps of a pass. None by default.
void set_pass_hook(std::function<void(std::string_view point)> hook);
// Clears the broken mark and the kept snapshots.
void reset_pass_state();
}  // namespace test_hooks

}  // namespace quillmarsh::contact_sync
