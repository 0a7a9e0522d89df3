#pragma once
// Sending accounts and sender domains read from their rows, one way for every reader.
#include <string>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh {

// The select list of an SmtpAccount over `smtp_accounts AS a`, today's sent counts included:
//   "SELECT " + smtp_account_select_list() + " FROM smtp_accounts AS a ORDER BY a.created_at DESC"
std::string smtp_account_select_list();
// The same columns without today's counts (they read as 0), for readers that need the account only.
std::string smtp_account_columns_only();
// A NULL in any column but last_tested_at, or a value of another storage class, fails the row.
Result<models::SmtpAccount> smtp_account_from_row(const db::Statement& row);

// The select list of a SenderDomain over `sender_domains AS d`.
std::string sender_domain_select_list();
Result<models::SenderDomain> sender_domain_from_row(const db::Statement& row);

}  // namespace quillmarsh
