#pragma once
// The sending accounts as the user manages them: the list with today's usage, one account, the
// edit of its names and addresses, bulk limits and switches, and deletion with its passwords.
// Accounts are created and their server settings changed only by the verification flow and the
// CSV import; no password ever goes into a row.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::commands {

// Most recently created first.
Result<std::vector<models::SmtpAccount>> list_smtp_accounts(const Database& database);
Result<models::SmtpAccount> get_smtp(const Database& database, std::int64_t account_id);

// Trimmed and lower-cased; empty means no Reply-To. Error: "Enter a valid Reply-To email address.".
Result<std::string> normalize_reply_to_email(std::string_view value);

Result<models::SmtpAccount> update_smtp_account_metadata(const Database& database,
                                                         const models::UpdateSmtpAccountMetadataInput& input);
// One transaction: every listed account changes, or none does. Answers the whole list.
Result<std::vector<models::SmtpAccount>> bulk_update_smtp_accounts(const Database& database,
                                                                   const models::BulkUpdateSmtpAccountsInput& input);
// The row first (refused while a campaign, delivery or sibling-app delivery names it), then the
// IMAP and the SMTP password.
Status delete_smtp_account(const Database& database, std::int64_t account_id);
Status delete_smtp_accounts(const Database& database, const std::vector<std::int64_t>& account_ids);

// The server settings every flow accepts: host and user name not blank, port 1 to 65535, and
// security exactly "starttls", "none", "ssl" or "tls".
bool valid_smtp_settings(std::string_view host, std::string_view username, std::int64_t port,
                         std::string_view security);

// A stored account's row removed again after a failed creation, and its entries after it; a failure
// here is not reported.
void remove_account_row(const Database& database, std::int64_t account_id);

}  // namespace quillmarsh::commands
