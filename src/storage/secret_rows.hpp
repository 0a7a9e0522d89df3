#pragma once
// Credential-store entries kept in step with the rows that use them, across a kill or a refused
// write. A replacement is written beside the entry in use (its staged entry) before the row change;
// the row change commits, in the same transaction, the steps that follow it (`secret_steps`): the
// staged value put in place, an entry removed, a new account's entry still to be stored. The steps
// are done at once after the commit, and whatever a kill left of them at the next start, so no entry
// outlives its row and no row keeps a stale one.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::secret_rows {

// Where a replacement of `entry` waits for its row: the same service, the name + ".staged".
secrets::Entry staged(const secrets::Entry& entry);

// Before the row change: `secret` is written to the staged entry, under a committed step that
// removes it, so a kill or a refused row change leaves nothing the next start keeps.
Status stage(const Database& database, const secrets::Entry& entry, std::string_view secret);

// In the caller's transaction, beside the row change that takes the staged replacement into use.
Status queue_promotion(db::Connection& connection, const secrets::Entry& entry);
// In the caller's transaction, beside the row change that stops using `entry` (a delete).
Status queue_removal(db::Connection& connection, const secrets::Entry& entry);
// In the caller's transaction that inserts the account row `row_id`: until `store_new` has
// written `entry`, a start removes the row (a kill came between the two).
Status queue_new_account(db::Connection& connection, const secrets::Entry& entry, std::int64_t row_id);

// In the caller's transaction that makes a row name `entry`: the removal queued before the entry was
// written (with `queue_removal`, committed on its own) is dropped.
Status forget(db::Connection& connection, const secrets::Entry& entry);

// After the caller's commit: the steps queued for `entry` and its staged entry. An error is the
// store's sentence; the steps it could not do stay queued for the next start.
Status settle(const Database& database, const secrets::Entry& entry);
// After the commit of `queue_new_account`: the entry is written and the row kept.
Status store_new(const Database& database, const secrets::Entry& entry, std::string_view secret);

// At the start, before any command runs: every step a kill left.
void settle_all(const Database& database);

// After the start, off the window's thread: each account's passwords looked up once in the store,
// so the account lists can tell which is missing (`secrets::CredentialStore::known_missing`).
void look_up_account_secrets(const Database& database);

}  // namespace quillmarsh::secret_rows
