#pragma once
// Publishing: the local contacts become the entries of the own snapshot. An entry keeps its sync
// id for good; a contact published for the first time takes over the sync id of the same person
// from a sibling when one matches; a contact that disappeared stays as a deleted entry.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "family/contact_sync_records.hpp"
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
// or changed. Peers are the connected siblings' snapshots in peer order. A sync id stands for at
// most one own entry: a sibling's id that an own entry already carries is not taken again.
std::uint64_t reconcile_local(Snapshot& own, std::vector<LocalContact> locals, const std::vector<const Snapshot*>& peers,
                              std::int64_t now = now_millis());

// Same e-mail (ASCII case aside), same phone digits and plus signs, or same messenger id.
bool identities_match(const SnapshotEntry& sibling, const SyncContact& local);

// Copies the four members that only siblings fill.
void preserve_unsupported(SyncContact& target, const SyncContact& previous);

}  // namespace quillmarsh::contact_sync
