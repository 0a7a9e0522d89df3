#include "family/contact_sync.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "family/contact_sync_apply.hpp"
#include "family/contact_sync_publish.hpp"

namespace quillmarsh::contact_sync {

namespace {

constexpr std::string_view kUnavailable = "Contact Sync is temporarily unavailable.";
// Contacts applied per transaction: large enough that commits do not dominate a first merge,
// small enough that other writers do not wait out their busy timeout behind a pass.
constexpr std::size_t kApplyBatch = 2000;

std::mutex& run_lock() {
  static std::mutex lock;
  return lock;
}
std::atomic<bool> run_lock_broken{false};

// Serialises read-modify-write of the settings file between a pass and the settings command.
std::mutex& preferences_lock() {
  static std::mutex lock;
  return lock;
}

// Parsed snapshots kept between passes (touched only under the run lock). Files are replaced
// whole, so an unchanged identity means unchanged bytes and the parse can be skipped: a pass
// with nothing changed reads no snapshot again.
struct Cache {
  struct Peer {
    FileIdentity identity;
    std::shared_ptr<const Snapshot> snapshot;
  };
  std::map<std::filesystem::path, Peer> peers;  // by file path
  std::filesystem::path own_path;
  std::optional<FileIdentity> own_identity;
  std::optional<Snapshot> own;
};
Cache& cache() {
  static Cache instance;
  return instance;
}

std::function<void(std::string_view)>& pass_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reach(std::string_view point) {
  if (pass_hook()) pass_hook()(point);
}

Result<std::shared_ptr<const Snapshot>> read_peer(std::string_view app_id) {
  Cache& c = cache();
  const auto path = snapshot_path(app_id);
  if (auto identity = identity_of(path)) {
    if (auto found = c.peers.find(path); found != c.peers.end() && found->second.identity == *identity)
      return found->second.snapshot;
  }
  FileIdentity identity;
  auto read = read_snapshot(app_id, &identity);
  if (!read) return fail(read.error());
  auto snapshot = std::make_shared<const Snapshot>(std::move(*read));
  if (identity != FileIdentity{}) c.peers[path] = Cache::Peer{identity, snapshot};
  return snapshot;
}

Result<std::vector<std::shared_ptr<const Snapshot>>> read_peers(const std::vector<std::string_view>& connected) {
  std::vector<std::shared_ptr<const Snapshot>> snapshots;
  for (auto id : connected) {
    auto snapshot = read_peer(id);
    if (!snapshot) return fail(snapshot.error());
    snapshots.push_back(std::move(*snapshot));
  }
  return snapshots;
}

std::vector<const Snapshot*> views(const std::vector<std::shared_ptr<const Snapshot>>& snapshots) {
  std::vector<const Snapshot*> out;
  for (const auto& s : snapshots) out.push_back(s.get());
  return out;
}

Result<Snapshot> read_own(const std::optional<FileIdentity>& identity) {
  Cache& c = cache();
  if (identity && c.own && c.own_identity == identity && c.own_path == snapshot_path(kOwnAppId)) {
    Snapshot own = std::move(*c.own);
    c.own.reset();
    return own;
  }
  c.own.reset();
  return read_snapshot(kOwnAppId);
}

// Keeps the own snapshot for the next pass; only called when memory and file agree.
void keep_own(Snapshot own) {
  Cache& c = cache();
  c.own_path = snapshot_path(kOwnAppId);
  c.own_identity = identity_of(c.own_path);
  if (c.own_identity) c.own = std::move(own);
}

bool sorted_by_sync_id(const std::vector<SnapshotEntry>& entries) {
  return std::is_sorted(entries.begin(), entries.end(),
                        [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.sync_id < b.sync_id; });
}

void sort_by_sync_id(std::vector<SnapshotEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.sync_id < b.sync_id; });
}

// Changes only lastSyncAt, on the settings as they are now: a mode saved by the settings command
// while the pass ran stays.
Status record_last_sync(std::int64_t now) {
  std::lock_guard guard(preferences_lock());
  auto preferences = read_preferences();
  if (!preferences) return fail(preferences.error());
  preferences->last_sync_at = now;
  return write_json(preferences_path(), *preferences);
}

struct Pass {
  const Database& database;
  bool automatic;

  Result<ContactSyncRunResult> operator()() {
    ContactSyncRunResult result;
    auto preferences = read_preferences();
    if (!preferences) return fail(preferences.error());

    std::vector<std::string_view> connected;
    for (const auto& peer : kPeers)
      if (connection_enabled(kOwnAppId, peer.app_id)) connected.push_back(peer.app_id);
    if (connected.empty()) {
      result.completed_at = now_millis();
      return result;
    }

    const auto own_identity = identity_of(snapshot_path(kOwnAppId));
    auto own_read = read_own(own_identity);
    if (!own_read) return fail(own_read.error());
    Snapshot own = std::move(*own_read);
    auto peers = read_peers(connected);
    if (!peers) return fail(peers.error());

    std::vector<LocalContact> locals;
    {
      auto connection = database.connect();
      if (!connection) return fail(connection.error());
      auto exported = export_local(*connection);
      if (!exported) return fail(exported.error());
      locals = std::move(*exported);
    }

    result.published = reconcile_local(own, std::move(locals), views(*peers));
    if (result.published != 0 || !own_identity) {
      if (auto written = write_snapshot(own); !written) return fail(written.error());
    }

    if (automatic && preferences->mode == ContactSyncMode::manual) {
      result.completed_at = now_millis();
      keep_own(std::move(own));
      return result;
    }

    peers = read_peers(connected);
    if (!peers) return fail(peers.error());
    const auto peer_views = views(*peers);
    // Appending below must not move the own entries the merge points into.
    std::size_t foreign = 0;
    for (const Snapshot* peer : peer_views) foreign += peer->entries.size();
    own.entries.reserve(own.entries.size() + foreign);
    const MergedEntries merged = merge_snapshots(own.entries, peer_views);
    const std::int64_t now = now_millis();
    result.completed_at = now;

    // Keys view the entries' sync ids, which recording an applied entry never reassigns.
    std::unordered_map<std::string_view, std::size_t> own_by_sync_id;
    own_by_sync_id.reserve(own.entries.size() + merged.winners.size());
    for (std::size_t i = 0; i < own.entries.size(); ++i) own_by_sync_id.emplace(own.entries[i].sync_id, i);

    std::vector<const SnapshotEntry*> to_apply;
    for (const SnapshotEntry* winner : merged.winners) {
      auto found = own_by_sync_id.find(winner->sync_id);
      if (found != own_by_sync_id.end()) {
        const SnapshotEntry& mine = own.entries[found->second];
        if (mine.updated_at >= winner->updated_at && mine.source_app == winner->source_app) {
          ++result.skipped;
          continue;
        }
      }
      to_apply.push_back(winner);
    }

    reach("before_apply");
    std::optional<std::string> failure;
    if (!to_apply.empty()) failure = apply_all(own, own_by_sync_id, to_apply, result);
    bool dirty = result.applied + result.archived + result.deleted != 0;
    if (!sorted_by_sync_id(own.entries)) {
      sort_by_sync_id(own.entries);
      dirty = true;
    }
    if (failure) {
      // What was committed is recorded, so the next pass does not meet it as a foreign change.
      if (dirty) (void)write_snapshot(own);
      return fail(*failure);
    }
    // A pass that changed nothing writes nothing: the interface asks for one every 2 seconds.
    if (dirty) {
      if (auto written = write_snapshot(own); !written) return fail(written.error());
    }
    const bool changed = dirty || result.published != 0;
    reach("before_recording");
    if (!automatic || changed || !preferences->last_sync_at) {
      if (auto recorded = record_last_sync(now); !recorded) return fail(recorded.error());
    }
    keep_own(std::move(own));
    return result;
  }

  // Applies in batches, one transaction each, with a savepoint per contact. Returns the first
  // failure; every contact committed before it is already recorded in `own`.
  std::optional<std::string> apply_all(Snapshot& own, std::unordered_map<std::string_view, std::size_t>& own_by_sync_id,
                                       const std::vector<const SnapshotEntry*>& to_apply, ContactSyncRunResult& result) {
    auto connection = database.connect();
    if (!connection) return connection.error();
    // Each contact's savepoint journals the pages it changes; kept in memory, not in a temporary
    // file that would take gigabytes of writes for a large first merge.
    (void)connection->execute("PRAGMA temp_store=MEMORY");
    ContactApplier applier(*connection);
    std::vector<std::pair<const SnapshotEntry*, std::string>> staged;
    std::optional<std::string> failure;
    for (std::size_t start = 0; start < to_apply.size() && !failure; start += kApplyBatch) {
      auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
      if (!transaction) return transaction.error().message;
      staged.clear();
      const std::size_t end = std::min(to_apply.size(), start + kApplyBatch);
      for (std::size_t i = start; i < end; ++i) {
        const SnapshotEntry* entry = to_apply[i];
        std::optional<std::string> local_id;
        if (auto found = own_by_sync_id.find(entry->sync_id); found != own_by_sync_id.end())
          local_id = own.entries[found->second].local_id;
        auto applied = applier.apply(local_id, *entry);
        if (!applied) {
          failure = applied.error();
          break;
        }
        staged.emplace_back(entry, std::move(*applied));
      }
      if (auto committed = transaction->commit(); !committed) return committed.error().message;
      for (auto& [entry, local_id] : staged) {
        SnapshotEntry copy = *entry;
        copy.local_id = std::move(local_id);
        switch (copy.state) {
          case ContactState::active: ++result.applied; break;
          case ContactState::archived: ++result.archived; break;
          case ContactState::deleted: ++result.deleted; break;
        }
        if (auto found = own_by_sync_id.find(copy.sync_id); found != own_by_sync_id.end()) {
          SnapshotEntry& mine = own.entries[found->second];
          mine.local_id = std::move(copy.local_id);
          mine.source_app = std::move(copy.source_app);
          mine.updated_at = copy.updated_at;
          mine.state = copy.state;
          mine.contact = std::move(copy.contact);
        } else {
          own.entries.push_back(std::move(copy));
          own_by_sync_id.emplace(own.entries.back().sync_id, own.entries.size() - 1);
        }
      }
    }
    return failure;
  }
};

}  // namespace

MergedEntries merge_snapshots(const std::vector<SnapshotEntry>& own, const std::vector<const Snapshot*>& peers) {
  MergedEntries merged;
  std::size_t total = own.size();
  for (const Snapshot* peer : peers) total += peer->entries.size();
  merged.by_sync_id.reserve(total);
  auto consider = [&](const SnapshotEntry& candidate) {
    auto [slot, inserted] = merged.by_sync_id.try_emplace(candidate.sync_id, merged.winners.size());
    if (inserted) {
      merged.winners.push_back(&candidate);
      return;
    }
    const SnapshotEntry*& held = merged.winners[slot->second];
    // The key keeps viewing the first candidate's text: same bytes, and it lives as long as the arguments.
    if (candidate.updated_at > held->updated_at ||
        (candidate.updated_at == held->updated_at && candidate.source_app > held->source_app))
      held = &candidate;
  };
  for (const auto& entry : own) consider(entry);
  for (const Snapshot* peer : peers)
    for (const auto& entry : peer->entries) consider(entry);
  return merged;
}

Result<ContactSyncRunResult> run(const Database& database, bool automatic) {
  std::unique_lock guard(run_lock());
  if (run_lock_broken) return fail(std::string(kUnavailable));
  try {
    return Pass{database, automatic}();
  } catch (...) {
    // An unexpected failure may have left the pass half done in memory; no later pass trusts it.
    run_lock_broken = true;
    cache() = Cache{};
    return fail(std::string(kUnavailable));
  }
}

namespace test_hooks {

void set_pass_hook(std::function<void(std::string_view point)> hook) {
  std::lock_guard guard(run_lock());
  pass_hook() = std::move(hook);
}

void reset_pass_state() {
  std::lock_guard guard(run_lock());
  run_lock_broken = false;
  cache() = Cache{};
}

}  // namespace test_hooks

// ---------------------------------------------------------------------------------------------

namespace {

Result<ContactSyncStatus> status_with(const Preferences& preferences) {
  ContactSyncStatus status;
  status.mode = preferences.mode;
  status.last_sync_at = preferences.last_sync_at;
  for (const auto& peer : kPeers) {
    ContactSyncPeer row{std::string(peer.app_id), std::string(peer.display_name), false, false};
    row.detected = detect_app(peer.app_id);
    row.enabled = connection_enabled(kOwnAppId, peer.app_id);
    status.peers.push_back(std::move(row));
  }
  return status;
}

}  // namespace

Result<ContactSyncStatus> status() {
  auto preferences = read_preferences();
  if (!preferences) return fail(preferences.error());
  return status_with(*preferences);
}

Result<ContactSyncStatus> update(const UpdateContactSyncInput& input) {
  {
    std::lock_guard guard(preferences_lock());
    auto preferences = read_preferences();
    if (!preferences) return fail(preferences.error());
    preferences->mode = input.mode;
    if (auto written = write_json(preferences_path(), *preferences); !written) return fail(written.error());
  }
  if (input.app_id && input.enabled) {
    const Peer* peer = nullptr;
    for (const auto& candidate : kPeers)
      if (candidate.app_id == *input.app_id) peer = &candidate;
    if (!peer) return fail("Choose a supported companion application.");
    if (*input.enabled && !detect_app(peer->app_id))
      return fail(std::string(peer->display_name) + " is not installed on this device.");
    if (auto written = write_json(connection_path(kOwnAppId, peer->app_id), ConnectionSetting{*input.enabled});
        !written)
      return fail(written.error());
  }
  return status();
}

nlohmann::ordered_json to_json(const ContactSyncRunResult& result) {
  nlohmann::ordered_json out;
  out["published"] = result.published;
  out["applied"] = result.applied;
  out["archived"] = result.archived;
  out["deleted"] = result.deleted;
  out["skipped"] = result.skipped;
  out["completedAt"] = result.completed_at;
  return out;
}

nlohmann::ordered_json to_json(const ContactSyncStatus& status) {
  nlohmann::ordered_json out;
  out["supported"] = status.supported;
  out["mode"] = std::string(to_string(status.mode));
  out["peers"] = nlohmann::ordered_json::array();
  for (const auto& peer : status.peers) {
    nlohmann::ordered_json row;
    row["appId"] = peer.app_id;
    row["name"] = peer.name;
    row["detected"] = peer.detected;
    row["enabled"] = peer.enabled;
    out["peers"].push_back(std::move(row));
  }
  out["lastSyncAt"] = status.last_sync_at ? nlohmann::ordered_json(*status.last_sync_at) : nullptr;
  return out;
}

namespace {

std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    default: return "an object";
  }
}

}  // namespace

Result<UpdateContactSyncInput> read_update_input(const nlohmann::json& value) {
  const nlohmann::json* mode = nullptr;
  const nlohmann::json* app_id = nullptr;
  const nlohmann::json* enabled = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("mode"); it != value.end()) mode = &*it;
    if (auto it = value.find("appId"); it != value.end()) app_id = &*it;
    if (auto it = value.find("enabled"); it != value.end()) enabled = &*it;
  } else if (value.is_array()) {
    if (value.empty() || value.size() > 3)
      return fail("invalid length " + std::to_string(value.size()) + ", expected 1 to 3 fields of UpdateContactSyncInput");
    mode = &value[0];
    if (value.size() > 1) app_id = &value[1];
    if (value.size() > 2) enabled = &value[2];
  } else {
    return fail("invalid type: " + kind_of(value) + ", expected struct UpdateContactSyncInput");
  }
  UpdateContactSyncInput input;
  if (!mode) return fail("missing field `mode`");
  if (!mode->is_string()) return fail("invalid type: " + kind_of(*mode) + " for `mode`, expected a string");
  const auto& name = mode->get_ref<const std::string&>();
  if (name == "manual") input.mode = ContactSyncMode::manual;
  else if (name == "live") input.mode = ContactSyncMode::live;
  else return fail("unknown variant for `mode`, expected `manual` or `live`");
  if (app_id && !app_id->is_null()) {
    if (!app_id->is_string()) return fail("invalid type: " + kind_of(*app_id) + " for `appId`, expected a string");
    input.app_id = app_id->get<std::string>();
  }
  if (enabled && !enabled->is_null()) {
    if (!enabled->is_boolean()) return fail("invalid type: " + kind_of(*enabled) + " for `enabled`, expected a boolean");
    input.enabled = enabled->get<bool>();
  }
  return input;
}

}  // namespace quillmarsh::contact_sync
