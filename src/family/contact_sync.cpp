#include "family/contact_sync.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "common/prefault.hpp"
#include "family/contact_sync_apply.hpp"
#include "family/contact_sync_publish.hpp"

#include <sys/stat.h>

#include <array>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#define XXH_INLINE_ALL
#include <xxhash.h>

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

// The newest candidate per sync id: greater updatedAt, then greater sourceApp; the first seen
// keeps a tie. `Ref` names a candidate; keys view texts that outlive the merge.
template <class Ref>
class Newest {
 public:
  explicit Newest(std::size_t candidates) { by_sync_id_.reserve(candidates); }
  void consider(std::string_view sync_id, std::int64_t updated_at, std::string_view source_app, Ref ref) {
    auto [slot, inserted] = by_sync_id_.try_emplace(sync_id, winners_.size());
    if (inserted) {
      winners_.push_back(Winner{ref, updated_at, source_app});
      return;
    }
    Winner& held = winners_[slot->second];
    if (updated_at > held.updated_at || (updated_at == held.updated_at && source_app > held.source_app))
      held = Winner{ref, updated_at, source_app};
  }
  struct Winner {
    Ref ref;
    std::int64_t updated_at;
    std::string_view source_app;
  };
  const std::vector<Winner>& winners() const { return winners_; }
  std::unordered_map<std::string_view, std::size_t>& by_sync_id() { return by_sync_id_; }

 private:
  std::vector<Winner> winners_;  // in the order their sync ids were first seen
  std::unordered_map<std::string_view, std::size_t> by_sync_id_;
};

// What a pass keeps of a sibling's snapshot: enough to merge and to find the entries a
// contact published for the first time may match, not the entries themselves.
struct PeerDigest {
  // Five siblings of 100,000 contacts each are kept at once: no text of its own per key.
  struct Key {
    std::int64_t updated_at = 0;
    std::uint64_t sync_id = 0;  // offset into `sync_ids`
    std::uint32_t sync_id_size = 0;
    std::uint32_t source = 0;  // into `sources`
  };
  FileIdentity identity;
  std::uint8_t version = 1;
  std::string app_id;
  std::vector<std::string> sources;  // the sourceApp texts of the file, each once
  std::vector<Key> keys;             // one per entry, in file order
  std::string sync_ids;              // the entries' sync ids, one after another
  std::vector<std::uint32_t> by_sync_id;  // positions into `keys`, by sync id, file order among equals
  std::vector<std::uint64_t> identity_hashes;  // sorted hashes of the entries' identity keys

  std::string_view sync_id(const Key& key) const {
    return std::string_view(sync_ids).substr(key.sync_id, key.sync_id_size);
  }
};

std::uint64_t identity_hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

// Kept between passes (touched only under the run lock). Files are replaced whole, so an
// unchanged identity means unchanged bytes: a pass with nothing changed reads no snapshot again.
struct Cache {
  std::map<std::filesystem::path, std::shared_ptr<const PeerDigest>> peers;  // by file path
  std::map<std::filesystem::path, std::shared_ptr<const PeerDigest>> absent_peers;

  // The own snapshot as the file holds it, valid while the file keeps this identity.
  bool own_valid = false;
  std::filesystem::path own_path;
  std::optional<FileIdentity> own_identity;
  std::vector<OwnEntry> own;
  std::uint64_t own_generation = 0;  // a new one every time the entries are read from the file

  // The database as the own entries last saw it: while no other connection commits to it, the
  // contacts and their definitions are as they were and publishing has nothing to do.
  struct Watch {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<db::Connection> connection;
    std::int64_t data_version = 0;
    std::uint64_t own_generation = 0;
    bool valid = false;
  } watch;

  // Counts every change of the own entries, so that a merge of unchanged inputs is not redone.
  std::uint64_t own_revision = 0;
  // The outcome of the last merge: with the same own entries and the same siblings' files, every
  // winner is already the own version and the merge would only count them again.
  struct MergeMemo {
    std::uint64_t own_generation = 0;
    std::uint64_t own_revision = 0;
    std::vector<std::shared_ptr<const PeerDigest>> peers;
    std::uint64_t skipped = 0;
    bool valid = false;
  } merge;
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

// One connected sibling's snapshot as read: its digest, and the version read, held open so that
// entries needed later come from the same bytes.
struct PeerRead {
  std::shared_ptr<const PeerDigest> digest;
  std::optional<OpenedFile> file;
};

// Positions 0 … count - 1 in ascending byte order of their sync ids, equal ones in position order.
// Files are usually sorted already (every complete pass sorts), so that is checked first. Else
// each position is sorted with the first 8 bytes of its id as a number, the whole texts compared
// only where those agree: fresh random ids rarely share them.
template <class SyncId>
std::vector<std::uint32_t> positions_by_sync_id(std::size_t count, const SyncId& sync_id) {
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto less = [&](std::uint32_t a, std::uint32_t b) { return sync_id(a) < sync_id(b); };
  if (std::is_sorted(order.begin(), order.end(), less)) return order;
  struct Keyed {
    std::uint64_t prefix;
    std::uint32_t position;
  };
  std::vector<Keyed> keyed(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view id = sync_id(i);
    std::uint64_t prefix = 0;
    // Big-endian, zero-padded: numeric order is byte order, and a shorter id that is a prefix
    // of a longer one ties with it here and is decided by the whole texts.
    for (std::size_t b = 0; b < 8; ++b)
      prefix = (prefix << 8) | (b < id.size() ? static_cast<unsigned char>(id[b]) : 0u);
    keyed[i] = Keyed{prefix, static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int compared = sync_id(a.position).compare(sync_id(b.position));
    return compared != 0 ? compared < 0 : a.position < b.position;
  });
  for (std::size_t i = 0; i < count; ++i) order[i] = keyed[i].position;
  return order;
}

std::expected<void, StreamFailure> digest_into(const OpenedFile& file, PeerDigest& digest) {
  std::unordered_map<std::string, std::uint32_t> sources;
  // Sized from the file's length for entries as our writer lays them out: growing by doubling
  // copied these and touched fresh pages in every reader thread at once. Room never used is
  // never touched, so it takes no memory.
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(file.identity().size, 0)) / 600 + 16;
  digest.keys.reserve(expected);
  digest.sync_ids.reserve(expected * 36);
  digest.identity_hashes.reserve(expected * 2);
  IdentityKeys identity;
  // Only the keys are built: the contacts themselves are read again when one is applied.
  std::uint32_t last_source = 0;  // entries mostly share their source app: no look-up for a repeat
  const auto take = [&](const EntryKeys& entry) {
    if (digest.sources.empty() || digest.sources[last_source] != entry.source_app) {
      auto [source, inserted] =
          sources.try_emplace(entry.source_app, static_cast<std::uint32_t>(digest.sources.size()));
      if (inserted) digest.sources.push_back(entry.source_app);
      last_source = source->second;
    }
    digest.keys.push_back(PeerDigest::Key{entry.updated_at, digest.sync_ids.size(),
                                          static_cast<std::uint32_t>(entry.sync_id.size()), last_source});
    digest.sync_ids += entry.sync_id;
    identity_keys_into(entry.email, entry.phone, entry.telegram_user_id, identity);
    for (std::size_t k = 0; k < identity.count; ++k) digest.identity_hashes.push_back(identity_hash(identity.keys[k]));
  };
  // The quick reader serves files in the usual layout; the strict one decides every other file.
  auto read = [&]() -> std::expected<Snapshot, StreamFailure> {
    if (auto quick = scan_snapshot_keys(file.source(), take)) return std::move(*quick);
    sources.clear();
    last_source = 0;
    digest.sources.clear();
    digest.keys.clear();
    digest.sync_ids.clear();
    digest.identity_hashes.clear();
    return read_snapshot_keys(file.source(), take);
  }();
  if (!read) return std::unexpected(std::move(read.error()));
  digest.version = read->version;
  digest.app_id = std::move(read->app_id);
  std::sort(digest.identity_hashes.begin(), digest.identity_hashes.end());
  digest.identity_hashes.erase(std::unique(digest.identity_hashes.begin(), digest.identity_hashes.end()),
                               digest.identity_hashes.end());
  // Given back only when far too large: a copy would touch fresh pages again.
  const auto fit = [](auto& values) {
    if (values.capacity() > 2 * values.size() + 1024) values.shrink_to_fit();
  };
  fit(digest.keys);
  fit(digest.sync_ids);
  fit(digest.identity_hashes);
  digest.by_sync_id = positions_by_sync_id(digest.keys.size(), [&](std::size_t i) -> std::string_view {
    return digest.sync_id(digest.keys[i]);
  });
  return {};
}

// Runs work(0) … work(count - 1) side by side, one thread each (in line when no thread can
// start); an exception is rethrown here after all have ended, the first in order.
template <class Work>
void side_by_side(std::size_t count, const Work& work) {
  std::vector<std::exception_ptr> thrown(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto run = [&work, &thrown, i] {
      try {
        work(i);
      } catch (...) {
        thrown[i] = std::current_exception();  // the pass fails as it would have in line
      }
    };
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : thrown)
    if (failure) std::rethrow_exception(failure);
}

// One sibling's file as read on its own thread: the digest of the version read (the kept one
// when the file did not change), touching nothing shared.
struct PeerFile {
  std::filesystem::path path;
  std::shared_ptr<const PeerDigest> kept;
  std::shared_ptr<const PeerDigest> digest;
  Result<std::optional<OpenedFile>> file = std::optional<OpenedFile>{};
};

void read_peer_file(PeerFile& peer) {
  peer.file = read_shared_stream(peer.path, [&](const OpenedFile& opened) -> std::expected<void, StreamFailure> {
    if (peer.kept && peer.kept->identity == opened.identity()) {
      peer.digest = peer.kept;
      return {};
    }
    auto fresh = std::make_shared<PeerDigest>();
    fresh->identity = opened.identity();
    if (auto read = digest_into(opened, *fresh); !read) return read;
    peer.digest = std::move(fresh);
    return {};
  });
}

// Takes in one read file, in peer order, as a read in line would have.
Result<PeerRead> settle_peer(std::string_view app_id, PeerFile& peer) {
  Cache& c = cache();
  const auto& path = peer.path;
  if (!peer.file) return fail(peer.file.error());
  if (!*peer.file) {
    // One empty digest per sibling while its file is missing, so that unchanged inputs stay the same.
    auto& empty = c.absent_peers[path];
    if (!empty) {
      auto made = std::make_shared<PeerDigest>();
      made->app_id = std::string(app_id);
      empty = std::move(made);
    }
    c.peers.erase(path);
    return PeerRead{empty, std::nullopt};
  }
  c.absent_peers.erase(path);
  c.peers[path] = peer.digest;
  if (auto checked = check_snapshot_identity(Snapshot{peer.digest->version, peer.digest->app_id, {}}, app_id);
      !checked)
    return fail(checked.error());
  return PeerRead{peer.digest, std::move(**peer.file)};
}

Result<std::vector<PeerRead>> read_peers(const std::vector<std::string_view>& connected) {
  // Siblings no longer connected keep nothing here.
  std::set<std::filesystem::path> paths;
  for (auto id : connected) paths.insert(snapshot_path(id));
  std::erase_if(cache().peers, [&](const auto& kept) { return !paths.contains(kept.first); });
  std::erase_if(cache().absent_peers, [&](const auto& kept) { return !paths.contains(kept.first); });
  // Each file is large and read on its own: side by side they take the time of the largest.
  std::vector<PeerFile> files(connected.size());
  for (std::size_t i = 0; i < connected.size(); ++i) {
    files[i].path = snapshot_path(connected[i]);
    if (auto found = cache().peers.find(files[i].path); found != cache().peers.end()) files[i].kept = found->second;
  }
  side_by_side(files.size(), [&](std::size_t i) { read_peer_file(files[i]); });
  std::vector<PeerRead> peers;
  for (std::size_t i = 0; i < connected.size(); ++i) {
    auto peer = settle_peer(connected[i], files[i]);
    if (!peer) return fail(peer.error());
    peers.push_back(std::move(*peer));
  }
  return peers;
}

// Streams one peer's file again, handing over the entries `wanted` picks by their position.
Status stream_peer(const PeerRead& peer, const std::function<bool(std::size_t index)>& wanted,
                   const std::function<Status(SnapshotEntry&& entry)>& take) {
  if (!peer.file) return {};
  Status taken;
  // Entries not wanted are only checked, not built.
  const std::function<bool(std::size_t)> pick = [&](std::size_t at) { return taken && wanted(at); };
  auto read = read_snapshot_stream(peer.file->source(), pick, [&](SnapshotEntry&& entry) {
    if (taken) taken = take(std::move(entry));
  });
  if (!read) {
    // The same bytes parsed a moment ago; only reading them again can fail.
    return fail(read.error().io ? read.error().text : "Contact Sync data is invalid: " + read.error().text);
  }
  return taken;
}

// The own entries from the cache when the file is still the version they came from, else read.
Result<std::vector<OwnEntry>> read_own(const std::optional<FileIdentity>& identity) {
  Cache& c = cache();
  const auto path = snapshot_path(kOwnAppId);
  if (identity && c.own_valid && c.own_identity == identity && c.own_path == path) {
    c.own_valid = false;  // back in the cache only when the pass ends well
    return std::move(c.own);
  }
  c.own_valid = false;
  c.own.clear();
  std::vector<OwnEntry> own;
  Snapshot head{1, std::string(kOwnAppId), {}};
  auto file = read_shared_stream(path, [&](const OpenedFile& opened) -> std::expected<void, StreamFailure> {
    own.clear();
    auto read = read_snapshot_stream(opened.source(), [&](SnapshotEntry&& entry) {
      own.push_back(own_entry_from(std::move(entry)));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    head.version = read->version;
    head.app_id = std::move(read->app_id);
    return {};
  });
  if (!file) return fail(file.error());
  ++c.own_generation;
  if (!*file) return std::vector<OwnEntry>{};
  if (auto checked = check_snapshot_identity(head, kOwnAppId); !checked) return fail(checked.error());
  return own;
}

// Keeps the own entries for the next pass; only called when memory and file agree.
void keep_own(std::vector<OwnEntry> own) {
  Cache& c = cache();
  // Replaced texts stay in their blocks until a block empties; many edits later they are moved.
  if (kept_texts_wasteful()) {
    std::vector<KeptText*> texts;
    texts.reserve(own.size());
    for (auto& entry : own) texts.push_back(&entry.contact_text);
    compact_kept_texts(texts);
  }
  c.own_path = snapshot_path(kOwnAppId);
  c.own_identity = identity_of(c.own_path);
  c.own = std::move(own);
  c.own_valid = c.own_identity.has_value();
}

Status write_own(const std::vector<OwnEntry>& own) {
  return write_shared_pieces(snapshot_path(kOwnAppId), [&](const SnapshotTextWriter::Sink& sink) -> Status {
    SnapshotTextWriter writer(1, kOwnAppId, sink);
    for (const auto& entry : own)
      if (auto put = writer.entry(entry.head(), entry.contact_text.view()); !put) return put;
    return writer.finish();
  });
}

// Puts entries[order[i]] at position i, in place: a second list of 100,000 entries would be
// fresh memory, and its page faults cost more than the moves.
void place_in_order(std::vector<OwnEntry>& entries, const std::vector<std::uint32_t>& order) {
  std::vector<char> placed(entries.size(), 0);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (placed[start]) continue;
    OwnEntry held = std::move(entries[start]);
    for (std::size_t at = start;;) {
      placed[at] = 1;
      const std::size_t from = order[at];
      if (from == start) {
        entries[at] = std::move(held);
        break;
      }
      entries[at] = std::move(entries[from]);
      at = from;
    }
  }
}

bool sorted_by_sync_id(const std::vector<OwnEntry>& entries) {
  return std::is_sorted(entries.begin(), entries.end(),
                        [](const OwnEntry& a, const OwnEntry& b) { return a.sync_id < b.sync_id; });
}

void sort_by_sync_id(std::vector<OwnEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const OwnEntry& a, const OwnEntry& b) { return a.sync_id < b.sync_id; });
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

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_key(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::int64_t> data_version(db::Connection& connection) {
  auto statement = connection.prepare("PRAGMA data_version");
  if (!statement) return fail(statement.error().message);
  auto row = statement->step();
  if (!row) return fail(row.error().message);
  if (!*row) return fail("the database gave no data version");
  return statement->get_int_at(0);
}

// A count the database gives, as a size to reserve: none when it cannot tell.
std::optional<std::size_t> row_count(db::Connection& connection, const char* sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  const std::int64_t count = statement->get_int_at(0);
  if (count < 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// The connected siblings in peer order. A missing connection file is read four times with pauses
// between, so the five files are read side by side: with four siblings off, a pass would otherwise
// wait out twelve pauses in a row.
std::vector<std::string_view> connected_peers() {
  std::array<char, kPeers.size()> enabled{};
  side_by_side(kPeers.size(), [&](std::size_t i) {
    enabled[i] = connection_enabled(kOwnAppId, kPeers[i].app_id) ? 1 : 0;
  });
  std::vector<std::string_view> connected;
  for (std::size_t i = 0; i < kPeers.size(); ++i)
    if (enabled[i]) connected.push_back(kPeers[i].app_id);
  return connected;
}

struct Pass {
  const Database& database;
  bool automatic;

  // The connection that watches the database between passes, opened again when the file is
  // another one. Answers whether nothing was committed since the own entries saw the contacts.
  Result<bool> database_unchanged(std::uint64_t own_generation) {
    Cache::Watch& w = cache().watch;
    const auto key = file_key(database.path());
    const bool same_file = key && w.connection && w.path == database.path() && w.device == key->first &&
                           w.inode == key->second;
    if (!same_file) {
      w = Cache::Watch{};
      auto connection = database.connect();
      if (!connection) return fail(connection.error());
      w.connection.emplace(std::move(*connection));
      w.path = database.path();
      if (key) std::tie(w.device, w.inode) = *key;
      return false;
    }
    if (!w.valid || w.own_generation != own_generation) return false;
    auto version = data_version(*w.connection);
    if (!version) return fail(version.error());
    return *version == w.data_version;
  }

  // Publishing: only rows that changed since their entry last saw them are built into contacts.
  Result<std::uint64_t> publish(std::vector<OwnEntry>& own, const std::vector<PeerRead>& peers,
                                std::uint64_t own_generation) {
    auto unchanged = database_unchanged(own_generation);
    if (!unchanged) return fail(unchanged.error());
    Cache::Watch& w = cache().watch;
    if (*unchanged) return 0;
    w.valid = false;
    db::Connection& connection = *w.connection;
    // Read before the contacts: a commit in between makes the next pass look again.
    auto version = data_version(connection);
    if (!version) return fail(version.error());

    const PeerCandidates candidates{
        [&, identity = IdentityKeys{}](const SyncContact& local) mutable {
          identity_keys_into(local.email, local.phone, local.telegram_user_id, identity);
          for (std::size_t k = 0; k < identity.count; ++k) {
            const std::uint64_t h = identity_hash(identity.keys[k]);
            for (const auto& peer : peers)
              if (std::binary_search(peer.digest->identity_hashes.begin(), peer.digest->identity_hashes.end(), h))
                return true;
          }
          return false;
        },
        [&](const std::vector<const SyncContact*>& locals) -> Result<std::vector<Snapshot>> {
          std::unordered_set<std::string> keys;
          for (const SyncContact* local : locals)
            for (auto& key : identity_keys(*local)) keys.insert(std::move(key));
          std::vector<Snapshot> subsets;
          for (const auto& peer : peers) {
            Snapshot subset{peer.digest->version, peer.digest->app_id, {}};
            auto streamed = stream_peer(
                peer, [](std::size_t) { return true; },
                [&](SnapshotEntry&& entry) -> Status {
                  for (const auto& key : identity_keys(entry.contact))
                    if (keys.contains(key)) {
                      subset.entries.push_back(std::move(entry));
                      break;
                    }
                  return {};
                });
            if (!streamed) return fail(streamed.error());
            subsets.push_back(std::move(subset));
          }
          return subsets;
        }};
    std::optional<PrefaultAhead> backing;
    if (own.empty()) {
      // A first publication: the entries are made in a list of their final size, not one grown
      // through doublings that each fill fresh memory, and its pages are backed meanwhile.
      if (auto rows = row_count(connection, "SELECT count(*) FROM contacts"); rows && *rows > 0) {
        own.reserve(*rows);
        backing.emplace(own.data(), own.capacity() * sizeof(OwnEntry));
      }
    }
    Reconciler reconciler(own, candidates, now_millis());
    auto scanned = scan_local(
        connection,
        [&](std::string_view local_id, const RowDigest& digest) { return reconciler.unchanged(local_id, digest); },
        [&](LocalRow&& row) { reconciler.row(std::move(row)); });
    if (!scanned) return fail(scanned.error());
    auto published = reconciler.finish();
    if (!published) return fail(published.error());
    if (*published != 0) ++cache().own_revision;
    w.data_version = *version;
    w.own_generation = own_generation;
    w.valid = true;
    return *published;
  }

  Result<ContactSyncRunResult> operator()() {
    ContactSyncRunResult result;
    auto preferences = read_preferences();
    if (!preferences) return fail(preferences.error());

    const std::vector<std::string_view> connected = connected_peers();
    if (connected.empty()) {
      result.completed_at = now_millis();
      return result;
    }

    const auto own_identity = identity_of(snapshot_path(kOwnAppId));
    auto own_read = read_own(own_identity);
    if (!own_read) return fail(own_read.error());
    std::vector<OwnEntry> own = std::move(*own_read);
    const std::uint64_t own_generation = cache().own_generation;
    {
      auto peers = read_peers(connected);
      if (!peers) return fail(peers.error());
      auto published = publish(own, *peers, own_generation);
      if (!published) return fail(published.error());
      result.published = *published;
    }
    // What publishing changed must reach the file. When the merge then has nothing to apply, the
    // file is written once, sorted, after it: a first publication of 100,000 contacts would
    // otherwise write 100 MB twice within moments.
    bool publication_unwritten = result.published != 0 || !own_identity;

    if (automatic && preferences->mode == ContactSyncMode::manual) {
      if (publication_unwritten) {
        if (auto written = write_own(own); !written) return fail(written.error());
      }
      result.completed_at = now_millis();
      keep_own(std::move(own));
      return result;
    }

    auto peers = read_peers(connected);
    if (!peers) {
      if (publication_unwritten) {
        if (auto written = write_own(own); !written) return fail(written.error());
      }
      return fail(peers.error());
    }
    const std::int64_t now = now_millis();
    result.completed_at = now;

    std::unordered_map<std::string, std::size_t> own_by_sync_id;

    // Positions of the entries to apply: [0] own entries (a later duplicate of an own sync id can
    // win), then per peer, each in file order.
    std::vector<std::vector<std::size_t>> to_apply(peers->size() + 1);
    std::size_t applying = 0;
    std::size_t distinct = 0;
    std::vector<std::uint32_t> own_order;  // the own entries by sync id, as the merge saw them
    Cache::MergeMemo& memo = cache().merge;
    std::vector<std::shared_ptr<const PeerDigest>> merged_peers;
    for (const auto& peer : *peers) merged_peers.push_back(peer.digest);
    const bool same_inputs = memo.valid && memo.own_generation == own_generation &&
                             memo.own_revision == cache().own_revision && memo.peers == merged_peers;
    memo.valid = false;
    if (same_inputs) {
      result.skipped = memo.skipped;
      distinct = memo.skipped;
    } else {
      // Every input walked once in sync-id order: the own entries, then each sibling's, so that
      // the first candidate seen for an id is the one the rules keep on a tie.
      struct Cursor {
        const std::vector<std::uint32_t>* order;
        std::size_t at = 0;
      };
      own_order =
          positions_by_sync_id(own.size(), [&](std::size_t i) -> std::string_view { return own[i].sync_id; });
      std::vector<Cursor> cursors{Cursor{&own_order}};
      for (const auto& peer : *peers) cursors.push_back(Cursor{&peer.digest->by_sync_id});
      struct Candidate {
        std::string_view sync_id;
        std::int64_t updated_at;
        std::string_view source_app;
      };
      const auto candidate = [&](std::size_t source, std::uint32_t index) -> Candidate {
        if (source == 0) return {own[index].sync_id, own[index].updated_at, own[index].source_app};
        const PeerDigest& digest = *(*peers)[source - 1].digest;
        const auto& key = digest.keys[index];
        return {digest.sync_id(key), key.updated_at, digest.sources[key.source]};
      };
      const auto head = [&](std::size_t source) -> std::optional<std::string_view> {
        const Cursor& c = cursors[source];
        if (c.at == c.order->size()) return std::nullopt;
        return candidate(source, (*c.order)[c.at]).sync_id;
      };
      for (;;) {
        std::optional<std::string_view> least;
        for (std::size_t source = 0; source < cursors.size(); ++source)
          if (auto id = head(source); id && (!least || *id < *least)) least = id;
        if (!least) break;
        const std::string_view sync_id = *least;
        ++distinct;
        std::optional<Candidate> mine;  // the first own entry with this id
        Candidate winner{};
        std::size_t winner_source = 0;
        std::uint32_t winner_index = 0;
        bool first = true;
        for (std::size_t source = 0; source < cursors.size(); ++source) {
          Cursor& c = cursors[source];
          while (c.at < c.order->size()) {
            const std::uint32_t index = (*c.order)[c.at];
            const Candidate seen = candidate(source, index);
            if (seen.sync_id != sync_id) break;
            ++c.at;
            if (source == 0 && !mine) mine = seen;
            if (first || seen.updated_at > winner.updated_at ||
                (seen.updated_at == winner.updated_at && seen.source_app > winner.source_app)) {
              winner = seen;
              winner_source = source;
              winner_index = index;
            }
            first = false;
          }
        }
        if (mine && mine->updated_at >= winner.updated_at && mine->source_app == winner.source_app) {
          ++result.skipped;
          continue;
        }
        to_apply[winner_source].push_back(winner_index);
        ++applying;
      }
    }
    for (auto& positions : to_apply) std::sort(positions.begin(), positions.end());

    // Siblings see the publication before a long apply begins.
    if (applying != 0 && publication_unwritten) {
      if (auto written = write_own(own); !written) return fail(written.error());
      publication_unwritten = false;
    }
    reach("before_apply");
    std::optional<std::string> failure;
    if (applying != 0) {
      own_by_sync_id.reserve(own.size());
      for (std::size_t i = 0; i < own.size(); ++i) own_by_sync_id.emplace(own[i].sync_id, i);
      failure = apply_all(own, own_by_sync_id, *peers, to_apply, result);
    }
    bool dirty = result.applied + result.archived + result.deleted != 0;
    if (dirty) ++cache().own_revision;
    if (applying == 0 && own_order.size() == own.size()) {
      // Nothing applied: the order the merge found is the sorted one, no need to sort again.
      if (!std::is_sorted(own_order.begin(), own_order.end())) {
        place_in_order(own, own_order);
        dirty = true;
      }
    } else if (!same_inputs && !sorted_by_sync_id(own)) {
      // With unchanged inputs the entries are as the last complete pass left them: sorted.
      sort_by_sync_id(own);
      dirty = true;
    }
    if (failure) {
      // What was committed is recorded, so the next pass does not meet it as a foreign change.
      if (dirty || publication_unwritten) (void)write_own(own);
      return fail(*failure);
    }
    // A pass that changed nothing leaves the snapshot file as it is: written again it would hold
    // the same bytes (the time of the pass is kept in the settings file), and the interface asks
    // for a pass every 2 seconds.
    if (dirty || publication_unwritten) {
      if (auto written = write_own(own); !written) return fail(written.error());
    }
    reach("before_recording");
    if (auto recorded = record_last_sync(now); !recorded) return fail(recorded.error());
    // Every winner is now the own version: unchanged inputs would give this many skipped.
    memo = Cache::MergeMemo{own_generation, cache().own_revision, std::move(merged_peers), distinct, true};
    keep_own(std::move(own));
    return result;
  }

  // Applies in batches, one transaction each, with a savepoint per contact, taking the entries
  // from the peers' files as they were read for the merge. Returns the first failure; every
  // contact committed before it is already recorded in `own`.
  std::optional<std::string> apply_all(std::vector<OwnEntry>& own,
                                       std::unordered_map<std::string, std::size_t>& own_by_sync_id,
                                       const std::vector<PeerRead>& peers,
                                       const std::vector<std::vector<std::size_t>>& to_apply,
                                       ContactSyncRunResult& result) {
    auto connection = database.connect();
    if (!connection) return connection.error();
    // Each contact's savepoint journals the pages it changes; kept in memory, not in a temporary
    // file that would take gigabytes of writes for a large first merge.
    (void)connection->execute("PRAGMA temp_store=MEMORY");
    ContactApplier applier(*connection);
    std::vector<SnapshotEntry> batch;
    std::vector<std::string> local_ids;
    std::optional<std::string> failure;

    auto apply_batch = [&]() -> Status {
      if (batch.empty()) return {};
      auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
      if (!transaction) return fail(transaction.error().message);
      local_ids.clear();
      for (const auto& entry : batch) {
        std::optional<std::string> local_id;
        if (auto found = own_by_sync_id.find(entry.sync_id); found != own_by_sync_id.end())
          local_id = own[found->second].local_id;
        auto applied = applier.apply(local_id, entry);
        if (!applied) {
          failure = applied.error();
          break;
        }
        local_ids.push_back(std::move(*applied));
      }
      if (auto committed = transaction->commit(); !committed) {
        failure.reset();
        return fail(committed.error().message);
      }
      for (std::size_t i = 0; i < local_ids.size(); ++i) {
        SnapshotEntry& entry = batch[i];
        entry.local_id = std::move(local_ids[i]);
        switch (entry.state) {
          case ContactState::active: ++result.applied; break;
          case ContactState::archived: ++result.archived; break;
          case ContactState::deleted: ++result.deleted; break;
        }
        if (auto found = own_by_sync_id.find(entry.sync_id); found != own_by_sync_id.end()) {
          own[found->second] = own_entry_from(std::move(entry));
        } else {
          own.push_back(own_entry_from(std::move(entry)));
          own_by_sync_id.emplace(own.back().sync_id, own.size() - 1);
        }
      }
      batch.clear();
      if (failure) return fail(*failure);
      return {};
    };

    {
      // Taken out first: applying replaces own entries.
      std::vector<SnapshotEntry> own_winners;
      for (std::size_t index : to_apply[0]) own_winners.push_back(snapshot_entry_of(own[index]));
      for (auto& entry : own_winners) {
        batch.push_back(std::move(entry));
        if (batch.size() < kApplyBatch) continue;
        if (auto applied = apply_batch(); !applied) return applied.error();
      }
      if (auto applied = apply_batch(); !applied) return applied.error();
    }
    for (std::size_t p = 0; p < peers.size(); ++p) {
      const auto& positions = to_apply[p + 1];
      if (positions.empty()) continue;
      std::size_t next = 0;
      auto streamed = stream_peer(
          peers[p],
          [&](std::size_t index) {
            if (next < positions.size() && positions[next] == index) {
              ++next;
              return true;
            }
            return false;
          },
          [&](SnapshotEntry&& entry) -> Status {
            batch.push_back(std::move(entry));
            if (batch.size() < kApplyBatch) return {};
            return apply_batch();
          });
      if (streamed) streamed = apply_batch();
      if (!streamed) return streamed.error();
    }
    if (const std::uint64_t left_out = applier.values_left_out(); left_out > 0) {
      std::fprintf(stderr,
                   "Contact Sync: %llu custom values from other applications were longer than 16,384 characters "
                   "and were left empty.\n",
                   static_cast<unsigned long long>(left_out));
    }
    return std::nullopt;
  }
};

}  // namespace

MergedEntries merge_snapshots(const std::vector<SnapshotEntry>& own, const std::vector<const Snapshot*>& peers) {
  std::size_t total = own.size();
  for (const Snapshot* peer : peers) total += peer->entries.size();
  Newest<const SnapshotEntry*> newest(total);
  for (const auto& entry : own) newest.consider(entry.sync_id, entry.updated_at, entry.source_app, &entry);
  for (const Snapshot* peer : peers)
    for (const auto& entry : peer->entries) newest.consider(entry.sync_id, entry.updated_at, entry.source_app, &entry);
  MergedEntries merged;
  for (const auto& winner : newest.winners()) merged.winners.push_back(winner.ref);
  merged.by_sync_id = std::move(newest.by_sync_id());
  return merged;
}

Result<ContactSyncRunResult> run(const Database& database, bool automatic) {
  std::unique_lock guard(run_lock());
  if (run_lock_broken) return fail(std::string(kUnavailable));
  try {
    // A snapshot write a kill cut short leaves a large file the siblings see in their folder.
    remove_leftover_temporaries(snapshot_path(kOwnAppId));
    return Pass{database, automatic}();
  } catch (...) {
    // An unexpected failure may have left the pass half done in memory; no later pass trusts it.
    run_lock_broken = true;
    cache() = Cache{};
    return fail(std::string(kUnavailable));
  }
}

Status run_automatic(const Database& database) {
  auto ran = run(database, /*automatic=*/true);
  if (!ran) return fail(std::move(ran).error());
  return {};
}

void install_hook(const Database& database) { database.set_contact_sync(run_automatic); }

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
