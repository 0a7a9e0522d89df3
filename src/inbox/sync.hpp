#pragma once
// One synchronisation pass: every enabled IMAP account (or one given account) read into the local
// inbox. Each account succeeds or fails on its own; a process-wide claim set keeps two passes from
// reading one account at the same time. Blocking: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "inbox/imap_client.hpp"
#include "storage/db.hpp"

namespace quillmarsh::imap_client {

struct ImapSyncOutcome {
  std::vector<std::pair<std::int64_t, std::int64_t>> notification_counts;  // (account, count > 0)
  std::uint64_t accounts_synced = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t failed_accounts = 0;
  std::chrono::steady_clock::duration store_time{};  // the accounts' store transactions together
};

// Ids of the sending accounts a pass is reading now.
struct ActiveImapSyncs;
ActiveImapSyncs& active_imap_syncs();

// Holds one account id in the claim set until dropped.
class ImapSyncClaim {
 public:
  enum class Outcome { claimed, busy, unavailable };
  static std::pair<Outcome, std::optional<ImapSyncClaim>> claim(std::int64_t account_id);
  ImapSyncClaim(ImapSyncClaim&& other) noexcept;
  ImapSyncClaim& operator=(ImapSyncClaim&&) = delete;
  ImapSyncClaim(const ImapSyncClaim&) = delete;
  ~ImapSyncClaim();

 private:
  explicit ImapSyncClaim(std::int64_t id) : id_(id) {}
  std::optional<std::int64_t> id_;
};

inline constexpr std::string_view kAccountBusy = "This IMAP account is already being synchronized.";
inline constexpr std::string_view kSyncUnavailable = "IMAP synchronization is temporarily unavailable.";

// Only tests and benchmarks change these.
struct SyncSeams {
  ConnectSeams connect;
  std::size_t body_batch = 200;    // messages whose bodies one UID FETCH asks for
  std::uint64_t body_batch_bytes = 64ull << 20;  // their sizes together, at most
  std::size_t flag_batch = 2000;   // messages whose flags and sizes one UID FETCH asks for
};

// How the bodies of a pass are fetched: batches bounded by count and by bytes (the sizes the server
// gave), and no message larger than one may take.
struct BodyLimits {
  std::size_t batch_count = 200;
  std::uint64_t batch_bytes = 64ull << 20;
  std::uint64_t largest_message = 64ull << 20;
};
struct BodyBatches {
  std::vector<std::vector<std::uint32_t>> batches;
  std::vector<std::uint32_t> skipped;  // larger than `largest_message`: not fetched
};
// In the UIDs' order; a message whose size the server did not give counts as nothing.
BodyBatches plan_body_batches(const std::vector<std::uint32_t>& uids,
                              const std::unordered_map<std::uint32_t, std::uint64_t>& sizes, const BodyLimits& limits);

// `retry_skipped`: the user asked for this pass, so each message a pass skips as too large is tried
// once more, alone and after every other.
Result<ImapSyncOutcome> sync_imap_accounts_for_database(const Database& database, std::optional<std::int64_t> account_id,
                                                        const SyncSeams& seams = {}, bool retry_skipped = false);

// The monitor's pass over the accounts it chose: as in a pass over all, an account that another
// pass is reading is skipped and not counted.
Result<ImapSyncOutcome> sync_chosen_imap_accounts(const Database& database, const std::vector<std::int64_t>& ids,
                                                  const SyncSeams& seams = {});

// The enabled accounts, in no particular order.
Result<std::vector<std::int64_t>> enabled_imap_accounts(const Database& database);

// An account's error that could not be stored (a full disk): kept here until a later outcome of
// that account is, so the user still sees it.
std::optional<std::string> unsaved_imap_error(std::int64_t account_id);
void forget_unsaved_imap_error(std::int64_t account_id);

// The UIDs a pass reads of a mailbox (ascending, no duplicates): the newest 100, every UID above
// the cursor, and the unread ones given.
struct ImapNotificationCursor;
std::vector<std::uint32_t> choose_uids(const std::vector<std::uint32_t>& all_sorted,
                                       const std::vector<std::uint32_t>& unseen, const ImapNotificationCursor& cursor,
                                       const std::string& mailbox, std::optional<std::uint32_t> uid_validity);

}  // namespace quillmarsh::imap_client
