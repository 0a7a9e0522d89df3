#pragma once
// The storing step of one account's synchronisation: the fetched messages into the local inbox, a
// short transaction for each batch, without undoing the user's local choices, and then the flags and
// the new-mail cursor.
// Stored messages are keyed by account, mailbox, UIDVALIDITY and UID: after a server renumbers a
// mailbox, a message that comes back takes over its older row (re-keyed), new messages are stored
// apart and the rows of messages that do not come back stay as they are.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "inbox/parse.hpp"
#include "storage/db.hpp"

namespace quillmarsh::imap_client {

// A mailbox's UIDVALIDITY as rows store it: 0 stands for a server that named none (a real one is never 0).
inline std::int64_t uid_validity_key(std::optional<std::uint32_t> validity) { return validity ? *validity : 0; }

// Up to which message of which mailbox (and UIDVALIDITY) new mail was announced.
struct ImapNotificationCursor {
  std::optional<std::string> mailbox;
  std::optional<std::int64_t> uid_validity;
  std::optional<std::int64_t> last_uid;

  bool matches(const std::string& mailbox, std::optional<std::uint32_t> uid_validity) const;
  bool should_notify(const std::string& mailbox, std::optional<std::uint32_t> uid_validity, std::uint32_t uid) const;
  std::int64_t next_uid(const std::string& mailbox, std::optional<std::uint32_t> uid_validity,
                        std::int64_t highest_uid) const;
};

Result<ImapNotificationCursor> read_notification_cursor(db::Connection& connection, std::int64_t account_id);

Status save_notification_cursor(db::Connection& connection, std::int64_t account_id, const std::string& mailbox,
                                std::optional<std::uint32_t> uid_validity, std::int64_t uid);

// What is already stored of one mailbox and UIDVALIDITY.
struct KnownMessage {
  std::int64_t id = 0;
  bool is_read = false;
  bool is_starred = false;
  std::optional<std::int64_t> read_override;
  std::optional<std::int64_t> starred_override;
  bool attachments_current = false;  // its attachment list says which bytes are stored
};
using KnownMessages = std::unordered_map<std::uint32_t, KnownMessage>;

Result<KnownMessages> known_messages(const Database& database, std::int64_t account_id, const std::string& mailbox,
                                     std::optional<std::uint32_t> uid_validity);

// Server flags of a message whose stored copy is complete.
struct FlagUpdate {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
};

struct StoreInput {
  std::int64_t account_id = 0;
  std::string mailbox;
  std::vector<ParsedIncomingMessage> messages;  // fetched with their bodies, in fetch order
  std::vector<FlagUpdate> flag_updates;         // fetched with flags only
  KnownMessages known;
  bool monitoring = false;
  ImapNotificationCursor cursor;
  std::optional<std::uint32_t> uid_validity;
  std::int64_t uid_to_save = 0;
  bool any_uid_chosen = false;
  // Left in last_error after a successful pass (messages the parser refused), else null.
  std::optional<std::string> note;
  // False for a batch of the pass: its messages alone. The pass's last store (true) writes the
  // flags, the STOP catch-up, the account's status and the cursor too.
  bool last = true;
};

struct StoreOutcome {
  std::int64_t new_messages = 0;
  std::int64_t notification_count = 0;
  bool contacts_changed = false;
  std::chrono::steady_clock::duration transaction_time{};  // from BEGIN to COMMIT
};

inline constexpr std::size_t kMaxCachedAttachmentBytes = 25u * 1024u * 1024u;

Result<StoreOutcome> store_messages(const Database& database, const StoreInput& input);

}  // namespace quillmarsh::imap_client
