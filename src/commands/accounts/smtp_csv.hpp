#pragma once
// Sending accounts in and out as CSV. Imported accounts are unverified copies; passwords go to the
// credential store on import and are never exported.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/csv.hpp"
#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/import.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::commands {

struct SmtpImportRow {
  std::string name;
  std::string provider;
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;  // as typed: never trimmed
  std::string from_email;
  std::string reply_to_email;
  std::string from_name;
  std::string verification_recipient;
  std::int64_t default_limit = 500;
};

using SmtpColumns = csv::Columns;

// One data record by the file's rules; the error is the sentence after "Row n: ".
Result<SmtpImportRow> parse_smtp_import_row(const csv::Record& record, const SmtpColumns& columns);

// Field separator "|" for a ".txt" name (any case), "," otherwise. One connection per row and no
// transaction: the accounts appear one by one.
Result<models::ImportResult> import_smtp_accounts(const Database& database, const models::ImportSmtpInput& input);

// Every account in list order, 13 columns, empty passwords; answers the written file's path.
Result<std::string> export_smtp_accounts(const Database& database, const std::optional<std::string>& output_path);

}  // namespace quillmarsh::commands
