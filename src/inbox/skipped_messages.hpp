#pragma once
// Messages a pass could not take: one over a limit of the session, or whose batch needed more
// memory than allowed, found by splitting the batch. Each is kept by UID and UIDVALIDITY with the
// limits it was tried under and what is known of it, so later passes leave it on the server
// whatever size the server gives it, and try it again only once the limits change.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh::imap_client {

struct SkippedMessage {
  std::uint32_t uid = 0;
  std::string limits;  // the limits it was tried under, as `SyncSeams` give them
  std::string sender;
  std::string subject;
  std::optional<std::uint64_t> size;  // what the server said, when it said anything
  std::string reason;                 // why it could not be taken, in the user's words
};
using SkippedMessages = std::unordered_map<std::uint32_t, SkippedMessage>;

Result<SkippedMessages> skipped_messages(const Database& database, std::int64_t account_id, const std::string& mailbox,
                                         std::optional<std::uint32_t> uid_validity);

Status remember_skipped(const Database& database, std::int64_t account_id, const std::string& mailbox,
                        std::optional<std::uint32_t> uid_validity, const SkippedMessage& message);

// After a pass: only the messages still skipped are kept, of the mailbox and UIDVALIDITY read.
Status keep_only_skipped(const Database& database, std::int64_t account_id, const std::string& mailbox,
                         std::optional<std::uint32_t> uid_validity, const std::vector<std::uint32_t>& still_skipped);

}  // namespace quillmarsh::imap_client
