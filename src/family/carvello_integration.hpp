#pragma once
// Documents sent on request of the invoicing sibling application (Carvello). It writes a request
// file and PDF files into the integration folder and launches us with
// `--carvello-integration <request path>`; every outcome is answered by one JSON response file
// beside the request, and nothing else ever reaches the caller.
//
// The folder is private to this user (mode 0700, owned by us, writable by no one else) because the
// system temporary folder on Linux is shared by every user of the machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "sending/mailer.hpp"
#include "runtime/app.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::carvello {

inline constexpr std::string_view kSwitch = "--carvello-integration";
inline constexpr std::string_view kFolderName = "carvello-quillmarsh";
inline constexpr std::int64_t kProtocolVersion = 2;
inline constexpr std::int64_t kRequestLimitBytes = 262'144;
inline constexpr std::int64_t kAttachmentLimitBytes = 20 * 1024 * 1024;
inline constexpr std::int64_t kMessageAttachmentLimitBytes = 25 * 1024 * 1024;

enum class IntegrationAction { status, send };

struct IntegrationAttachment {
  std::string path;
  std::string file_name;
  std::string content_type;
};

struct IntegrationMessage {
  std::string source_kind;
  std::string source_id;
  std::string display_number;
  std::string to_email;
  std::string subject;
  std::string text_body;
  std::string html_body;
  std::vector<IntegrationAttachment> attachments;
};

struct IntegrationRequest {
  std::int64_t version = 0;
  std::string request_id;
  IntegrationAction action = IntegrationAction::status;
  std::optional<std::int64_t> smtp_account_id;
  std::vector<IntegrationMessage> messages;
};

struct IntegrationSmtpAccount {
  std::int64_t id = 0;
  std::string name;
  std::string from_email;
  bool operator==(const IntegrationSmtpAccount&) const = default;
};

struct IntegrationFailure {
  std::string source_id;
  std::string display_number;
  std::string message;
  bool operator==(const IntegrationFailure&) const = default;
};

struct IntegrationResponse {
  std::int64_t version = kProtocolVersion;
  std::string request_id;
  bool ok = false;
  bool ready = false;
  std::string app_version;
  std::vector<IntegrationSmtpAccount> smtp_accounts;
  std::optional<std::int64_t> selected_smtp_account_id;
  std::optional<std::string> smtp_account_name;
  std::optional<std::string> smtp_from_email;
  std::int64_t sent_count = 0;
  std::int64_t failed_count = 0;
  std::vector<IntegrationFailure> failures;
  std::string message;

  static IntegrationResponse error(std::string request_id, std::string message);
  static IntegrationResponse not_ready(std::string request_id, std::string message,
                                       std::vector<IntegrationSmtpAccount> accounts,
                                       std::optional<std::int64_t> selected_id);
  static IntegrationResponse ready_to_send(std::string request_id, const models::SmtpAccount& selected,
                                           std::vector<IntegrationSmtpAccount> accounts);

  // Keys in the order the sibling reads them.
  nlohmann::ordered_json to_json() const;
};

// Where the integration finds its folder and how it reaches SMTP servers; the defaults are the
// application's (the system temporary folder, the transport's own options).
struct Environment {
  std::filesystem::path temp_folder;  // empty: std::filesystem::temp_directory_path()
  mailer::TransportOptions transport;
};

// The integration folder in canonical form, created (mode 0700) when missing. It must be a real
// folder, not a link, owned by the effective user and writable by no one else.
Result<std::filesystem::path> integration_root(const Environment& environment = {});

// Checks and decodes the request file (place, kind, size, JSON). Errors are the fixed sentences.
Result<IntegrationRequest> read_request(const std::filesystem::path& root, const std::filesystem::path& request_path);

// Strict decoding of the request text: duplicate keys, wrong types, a version outside 0..255 and an
// unknown action all fail.
Result<IntegrationRequest> decode_request(std::string_view text);

// The usable accounts (active and verified), newest first.
Result<std::vector<IntegrationSmtpAccount>> list_accounts(db::Connection& connection);
// The first usable account, restricted to `account_id` when given; nullopt when none matches.
Result<std::optional<models::SmtpAccount>> select_account(db::Connection& connection,
                                                          std::optional<std::int64_t> account_id);

// One row of integration_deliveries on its own connection, kept with the request it was sent for.
Status record_delivery(const Database& database, std::int64_t account_id, const IntegrationMessage& message,
                       std::string_view status, std::string_view response, std::string_view request_id = {});
// The same on the caller's connection.
Status record_delivery(db::Connection& connection, std::int64_t account_id, const IntegrationMessage& message,
                       std::string_view status, std::string_view response, std::string_view request_id = {});

// Whether this document already went to this recipient for a request of this id (the invoicing
// app sends a request again when it never got the answer). An empty id is never matched.
Result<bool> already_sent(db::Connection& connection, std::string_view request_id, const IntegrationMessage& message);

// The action `send`. An error fails the whole send before anything was sent. Documents a request
// of the same id already sent are not sent again and count as sent.
Result<IntegrationResponse> send_messages(const Database& database, const models::SmtpAccount& account,
                                          const IntegrationRequest& request,
                                          const std::vector<IntegrationSmtpAccount>& accounts,
                                          const Environment& environment = {});

// The blocking body of one request; every failure becomes a response.
IntegrationResponse process_request(const Database& database, const std::filesystem::path& request_path,
                                    const Environment& environment = {});

// "<stem>.response.json" beside the request path as given ("request" when there is no usable stem).
std::filesystem::path response_path(const std::filesystem::path& request_path);

// Writes the response through a fresh temporary file and one rename. Only inside `root`: a response
// whose folder lies elsewhere is dropped with an error.
Status write_response(const std::filesystem::path& root, const std::filesystem::path& response_file,
                      const IntegrationResponse& response);

// Finds `--carvello-integration <path>` among the arguments (program path first) and starts one
// request task for it; true when the arguments were consumed. A relative path is taken in
// `working_folder` (the launch's own folder; empty: this process's). With `exit_after_answer` the
// application exits with code 0 once no request is left in flight.
bool handle_arguments(const runtime::App& app, const std::vector<std::string>& arguments, bool exit_after_answer,
                      const std::filesystem::path& working_folder = {}, const Environment& environment = {});

// Blocks until every request task of this process has written its response (or dropped it).
void wait_for_requests();

}  // namespace quillmarsh::carvello
