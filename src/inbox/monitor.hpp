#pragma once
// The mail monitor (a background task for the life of the process) and the command that
// synchronises mailboxes on demand. Both run the pass on the blocking pool, and hand what it
// stored to the auto-reply floor through the state's incoming-mail hooks.
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "inbox/sync.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::imap_client {

// From the end of an account's pass to its next one.
inline constexpr std::chrono::seconds kMonitorPause{10};

// True when an IMAP account is enabled, unsubscribe monitoring is on, or an enabled auto-reply
// setting has a mode other than "off".
Result<bool> mail_work_configured(const Database& database);

// The mail monitor: while there is mail work, each enabled account is read `pause` after its own
// last pass ended (at most a few at once), then its new mail is announced, contacts may have
// changed and the auto-reply pass runs. With no account enabled, an empty pass stands in for them.
runtime::Task<void> start_imap_monitor(AppState state, std::chrono::milliseconds pause = kMonitorPause,
                                       SyncSeams seams = {});

// The command `sync_imap_accounts`; `retry_skipped` when the user asked for it (the inbox's button),
// so messages skipped as too large are tried once more.
runtime::Task<Result<models::ImapSyncResult>> sync_imap_accounts(AppState& state, std::optional<std::int64_t> account_id,
                                                                 std::optional<bool> retry_skipped = std::nullopt);

}  // namespace quillmarsh::imap_client
