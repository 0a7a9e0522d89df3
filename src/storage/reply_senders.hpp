#pragma once
// Who sent what a reply in an account's mailbox answers: the account's own From address and name,
// and those of the sending accounts with the same From address (rotation accounts sharing one
// mailbox). Mail programs name them above what they quote.
#include <cstdint>

#include "common/reply_text.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh {

// On the caller's connection (inside its transaction, if any). Nothing for an unknown account.
Result<reply::Senders> reply_senders(db::Connection& connection, std::int64_t smtp_account_id);

}  // namespace quillmarsh
