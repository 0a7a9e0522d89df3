#pragma once
// The mail monitor (a background task for the life of the process) and the command that
// synchronises mailboxes on demand. Both run the pass on the blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "inbox/sync.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::imap_client {

inline constexpr std::chrono::seconds kMonitorPause{10};  // from the end of one cycle to the next

// True when an IMAP account is enabled, unsubscribe monitoring is on, or an enabled auto-reply
// setting has a mode other than "off".
Result<bool> mail_work_configured(const Database& database);

// One cycle: the pass over all enabled accounts when there is mail work, then the notices and
// the contacts-changed event. Never fails.
runtime::Task<void> run_monitor_cycle(AppState state, SyncSeams seams = {});

runtime::Task<void> start_imap_monitor(AppState state, std::chrono::milliseconds pause = kMonitorPause);

// The command `sync_imap_accounts`.
runtime::Task<Result<models::ImapSyncResult>> sync_imap_accounts(AppState& state, std::optional<std::int64_t> account_id);

}  // namespace quillmarsh::imap_client
