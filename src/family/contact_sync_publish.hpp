#pragma once
// Publishing: the local contacts become the entries of the own snapshot. An entry keeps its sync
// id for good; a contact published for the first time takes over the sync id of the same person
// from a sibling when one matches; a contact that disappeared stays as a deleted entry.
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "common/uuid.hpp"
#include "family/contact_sync_records.hpp"
#include "family/kept_text.hpp"
#include "storage/db.hpp"

namespace quillmarsh::contact_sync {

struct LocalContact {
  SyncContact contact;
  std::string local_id;
  ContactState state = ContactState::active;
};

// Milliseconds since the Unix epoch; 0 before the epoch, clamped at the top.
std::int64_t now_millis();

// Every contact row (deleted and archived ones included) as it would be published.
Result<std::vector<LocalContact>> export_local(db::Connection& connection);

// Folds the local contacts into the own snapshot in place; returns how many entries it created
// or changed. Locals carry distinct local ids, as rows do. Peers are the connected siblings' snapshots in
// peer order. A sync id stands for at
// most one own entry: a sibling's id that an own entry already carries is not taken again.
std::uint64_t reconcile_local(Snapshot& own, std::vector<LocalContact> locals, const std::vector<const Snapshot*>& peers,
                              std::int64_t now = now_millis());

// Same e-mail (ASCII case aside), same phone digits and plus signs, or same messenger id.
bool identities_match(const SnapshotEntry& sibling, const SyncContact& local);

// The texts under which identities_match can hold: two contacts match when a sibling's keys and a
// local contact's keys share one.
std::vector<std::string> identity_keys(const SyncContact& contact);
std::vector<std::string> identity_keys(std::string_view email, std::string_view phone,
                                       std::string_view telegram_user_id);
// The same keys, in texts reused from call to call: for reading 100,000 entries.
struct IdentityKeys {
  std::array<std::string, 3> keys;
  std::size_t count = 0;
};
void identity_keys_into(std::string_view email, std::string_view phone, std::string_view telegram_user_id,
                        IdentityKeys& out);

// Copies the four members that only siblings fill.
void preserve_unsupported(SyncContact& target, const SyncContact& previous);

// ---- The own snapshot between passes ----

// The four members only siblings fill; most contacts have none.
struct CarriedMembers {
  std::string telegram_username;
  std::string telegram_user_id;
  std::string contact_type;
  std::optional<std::int64_t> payment_terms_days;
};

// What a contact row was, hashed with the custom-field definitions it was read with.
using RowDigest = ContactDigest;

// One own entry as a pass needs it: its head, the digest of its contact as published, the carried
// members, and the contact's text as the file holds it, so that writing needs no parsed record.
struct OwnEntry {
  std::string local_id;
  std::string sync_id;
  std::string source_app;
  std::int64_t updated_at = 0;
  ContactState state = ContactState::active;
  ContactDigest digest;
  std::unique_ptr<CarriedMembers> carried;  // none when all four are empty
  KeptText contact_text;
  // The row this entry was last compared with; none after anything else changed the entry.
  std::optional<RowDigest> row;

  EntryHead head() const { return EntryHead{local_id, sync_id, source_app, updated_at, state}; }
};

OwnEntry own_entry_from(SnapshotEntry&& entry);
// Back to a full record (reads the contact text again): for tests and small snapshots.
SnapshotEntry snapshot_entry_of(const OwnEntry& entry);

// One contact row as the scan delivers it: built into a contact only when it may have changed.
struct LocalRow {
  std::string local_id;
  RowDigest digest;
  std::unique_ptr<LocalContact> contact;  // none: the row is as the entry last compared saw it
};

// The siblings' entries for matching contacts published for the first time. `may_match` answers
// quickly and may say yes wrongly; `load` then gives the peers' entries that could match the given
// contacts, as snapshots in peer order with file order kept.
struct PeerCandidates {
  std::function<bool(const SyncContact& local)> may_match;
  std::function<Result<std::vector<Snapshot>>(const std::vector<const SyncContact*>& locals)> load;
};

// Reads every contact row in one pass. `unchanged` tells for an id and its row digest whether the
// row is as it was when its entry last compared it; such rows are not built into contacts.
Status scan_local(db::Connection& connection,
                  const std::function<bool(std::string_view local_id, const RowDigest& digest)>& unchanged,
                  const std::function<void(LocalRow&& row)>& on_row);

// Own entries by local id. The scan gives ids in plain decimal, in rowid order, so those are kept
// in a table by value (dense ids) or a sorted list; any other text is kept by text.
class LocalIdIndex {
 public:
  // Indexes every entry; first_of[i] becomes the first entry with the local id of entry i.
  void build(const std::vector<OwnEntry>& own, std::vector<std::size_t>& first_of);
  // The first entry with this local id.
  std::optional<std::size_t> find(std::string_view local_id) const;
  std::optional<std::size_t> find(std::int64_t id) const;  // an id written in plain decimal

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::int64_t base_ = 0;
  std::vector<std::uint32_t> dense_;                           // by id - base_
  std::vector<std::pair<std::int64_t, std::uint32_t>> sparse_;  // by id, first entry per id
  std::unordered_map<std::string, std::size_t> texts_;         // ids not in plain decimal
};

// Publishing row by row into the own entries: rows as the scan delivers them, then finish().
class Reconciler {
 public:
  Reconciler(std::vector<OwnEntry>& own, const PeerCandidates& peers, std::int64_t now);
  // Whether the row is as its entry last compared it: the scan need not build it.
  bool unchanged(std::string_view local_id, const RowDigest& digest);
  void row(LocalRow&& row);
  // Publishes the contacts that waited for the siblings' entries and marks entries without a
  // local contact deleted; returns how many entries were created or changed.
  Result<std::uint64_t> finish();


 private:
  void publish_new(LocalRow&& row, const SnapshotEntry* match);
  std::vector<OwnEntry>& own_;
  const PeerCandidates& peers_;
  std::int64_t now_;
  std::uint64_t count_ = 0;
  LocalIdIndex ids_;                       // the first own entry per local id
  std::vector<char> has_local_;            // per own entry, by the first entry of its local id
  std::vector<std::size_t> first_of_;      // per own entry: the first entry with its local id
  std::unordered_set<std::string> carried_;  // sync ids an own entry already has
  bool carried_ready_ = false;
  std::vector<LocalRow> waiting_;
  uuid::V4Batch new_ids_;

  // A contact's text is written on another thread, a batch at a time, while the scan reads on;
  // the entry takes it when the batch is settled. Nothing reads an entry's content before.
  struct Deferred {
    std::size_t index;
    std::unique_ptr<LocalContact> local;
    ContactDigest digest;
    OwnEntry content;
  };
  void defer(std::size_t index, std::unique_ptr<LocalContact> local, ContactDigest digest, LocalRow& row);
  void hand_off();
  void settle();
  std::vector<Deferred> batch_;                        // being gathered
  std::vector<Deferred> working_;                      // on the other thread
  std::vector<std::unique_ptr<LocalContact>> spare_;   // given back to the scan to fill again
  std::future<void> worker_;                           // last: waited for before the rest goes
};

}  // namespace quillmarsh::contact_sync
