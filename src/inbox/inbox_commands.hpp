#pragma once
// The local inbox as the interface reads and files it: folders and views, search, counts, the
// user's own flags, blocked senders and stored attachments. Nothing here talks to a mail server.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/inbox.hpp"

namespace quillmarsh::imap_client {

inline constexpr std::int64_t kIncomingListLimit = 250;

// The select list incoming_email_from_row reads, over `incoming_emails e JOIN smtp_accounts s`.
extern const std::string_view kIncomingEmailColumns;
// Attachment text that is not a list of attachments reads as none.
models::IncomingEmail incoming_email_from_row(const db::Statement& row);

// The list's own SELECT for one request, with the values it binds (?1 account or null, ?2 the
// search pattern, ?3 unread only). Also run bare by the benchmark.
struct IncomingListQuery {
  std::string sql;
  std::optional<std::int64_t> account_id;
  std::string pattern;
  bool unread_only = false;
};
Result<IncomingListQuery> incoming_list_query(std::optional<std::int64_t> account_id, const std::string& search,
                                              bool unread_only, const std::string& folder);

Result<std::vector<models::IncomingEmail>> list_incoming_emails(const Database& database,
                                                                std::optional<std::int64_t> account_id,
                                                                std::string search, bool unread_only,
                                                                std::string folder);
// The folder counts' SELECT (?1 the account or null); also run bare by the benchmark.
extern const std::string_view kInboxFolderCountsSql;
Result<models::InboxFolderCounts> list_inbox_folder_counts(const Database& database,
                                                           std::optional<std::int64_t> account_id);
Status update_incoming_email(const Database& database, models::UpdateIncomingEmailInput input);
// The number of the sender's messages now in Spam.
Result<std::int64_t> block_inbox_sender(const Database& database, std::string sender_email);

struct StoredAttachment {
  std::string filename;
  std::string content_type;
  std::vector<unsigned char> data;
};
Result<StoredAttachment> load_incoming_attachment(const Database& database, std::int64_t attachment_id);

Result<models::IncomingAttachmentContent> get_incoming_attachment_content(const Database& database,
                                                                          std::int64_t attachment_id);
// Writes the bytes to exactly the path the user chose; answers the trimmed path.
Result<std::string> save_incoming_attachment(const Database& database, std::int64_t attachment_id,
                                             std::string output_path);

}  // namespace quillmarsh::imap_client
