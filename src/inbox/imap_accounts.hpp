#pragma once
// The IMAP settings of the sending accounts: saved only after a live test (connect, SELECT,
// LOGOUT) with the password that will be used, the IMAP password kept in the keyring only; listed
// in the user's order with the local inbox counts; moved in and out as CSV.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/csv.hpp"
#include "common/result.hpp"
#include "inbox/imap_client.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"
#include "storage/models/import.hpp"
#include "storage/models/inbox.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::imap_client {

Result<std::vector<models::ImapAccount>> list_imap_accounts(const Database& database);
Status delete_imap_account(const Database& database, std::int64_t account_id);
Result<std::vector<models::ImapAccount>> reorder_imap_accounts(const Database& database,
                                                               std::vector<std::int64_t> account_ids);

// Connect, select the mailbox, log out. Blocking. The error is the user's sentence.
Status test_imap_connection(const ImapConnectionSettings& settings, const std::string& password,
                            const ConnectSeams& seams = {});

// The whole save; `seams` only for tests.
runtime::Task<Result<models::ImapAccount>> save_imap_account_for_database(runtime::Runtime& runtime, Database database,
                                                                        models::SaveImapAccountInput input,
                                                                        ConnectSeams seams = {});
// The command `save_imap_account`.
runtime::Task<Result<models::ImapAccount>> save_imap_account(AppState& state, models::SaveImapAccountInput input);

// One data row of an IMAP account file, by the file's rules.
struct ImapImportRow {
  std::string account_name;
  std::string account_email;
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;  // exactly as read: never trimmed
  std::string mailbox;
  bool use_smtp_password = true;
  bool enabled = true;
};

// "0", "no", "false" and "disabled" (trimmed, any case) are false; anything else true.
bool parse_import_bool(std::string_view text);
// The error is the sentence after "Row n: ".
Result<ImapImportRow> parse_imap_import_row(const csv::Record& record, const csv::Columns& columns);

// The import, row by row, each row tested live before it is stored. Blocking.
Result<models::ImportResult> import_imap_accounts_for_database(const Database& database,
                                                               const models::ImportSmtpInput& input,
                                                               const ConnectSeams& seams = {});
// The command `import_imap_accounts`: the import on the blocking pool.
runtime::Task<Result<models::ImportResult>> import_imap_accounts(AppState& state, models::ImportSmtpInput input);

// Ten columns in the user's order, passwords always empty; answers the written file's path.
Result<std::string> export_imap_accounts(const Database& database, const std::optional<std::string>& output_path);

}  // namespace quillmarsh::imap_client
