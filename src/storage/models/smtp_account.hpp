/*
 * Carries sending accounts and sender domains between JSON and the program, each record paired
 * with a Schema that names its keys. Verification takes three records in turn:
 * BeginSmtpVerificationInput brings the settings, SmtpVerificationStarted answers with the
 * account's id and an expiry, and ConfirmSmtpVerificationInput returns that id with the code. A
 * test connection is a shorter exchange that involves no account id. Later changes go through the
 * metadata input for one account or the bulk input for several. Only make_sender_domain computes
 * anything; the other records are filled by their users.
 */
#pragma once
// Sending accounts, their verification and tests, and sender domains.
// No output record here carries a password, a verification code or its digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct SmtpAccount {
  std::int64_t id = 0;
  std::string name;
  std::string provider;
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string from_email;
  std::string reply_to_email;
  std::string from_name;
  std::int64_t default_limit = 0;
  // The struct does not add them up, so whoever fills it must keep the four in step: 3, 2 and 1
  // below make 6 here.
  std::int64_t sent_today = 0;  // the sum of the next three
  std::int64_t campaign_sent_today = 0;
  std::int64_t test_sent_today = 0;
  std::int64_t carvello_sent_today = 0;
  // Two independent flags. A new row in smtp_accounts is active but not verified by its column
  // defaults, while both start as false here until the row is read.
  bool is_active = false;
  bool is_verified = false;
  std::string verification_recipient;
  // None stands for the null the column holds until a first test. created_at is a plain string
  // because its column is never null; SQLite's CURRENT_TIMESTAMP fills it with UTC text.
  std::optional<std::string> last_tested_at;
  std::string created_at;
  // The start found no password in the store for the account: it must be entered again.
  bool password_missing = false;
  // The day's counts take part, so two readings of one account differ once a message has gone out
  // between them.
  bool operator==(const SmtpAccount&) const = default;
};

// The row also holds a verification expiry, which has no member here: a caller sees it only in
// SmtpVerificationStarted.
template <>
struct Schema<SmtpAccount> {
  using R = SmtpAccount;
  static constexpr std::string_view name = "SmtpAccount";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("provider", &R::provider),
      field("host", &R::host),
      field("port", &R::port),
      field("security", &R::security),
      field("username", &R::username),
      field("fromEmail", &R::from_email),
      field("replyToEmail", &R::reply_to_email),
      field("fromName", &R::from_name),
      field("defaultLimit", &R::default_limit),
      field("sentToday", &R::sent_today),
      field("campaignSentToday", &R::campaign_sent_today),
      field("testSentToday", &R::test_sent_today),
      field("carvelloSentToday", &R::carvello_sent_today),
      field("isActive", &R::is_active),
      field("isVerified", &R::is_verified),
      field("verificationRecipient", &R::verification_recipient),
      field("lastTestedAt", &R::last_tested_at),
      field("createdAt", &R::created_at),
      field("passwordMissing", &R::password_missing),
  };
};

struct BeginSmtpVerificationInput {
  // None for an account that has no row yet. The caller then learns the new id from the account_id
  // in the answer.
  std::optional<std::int64_t> id;
  std::string name;
  std::string provider;
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;  // on its way to the credential store only; empty keeps the stored one
  std::string from_email;
  std::string reply_to_email;
  std::string from_name;
  // The account's row requires this column and gives it no default, so the value must be known
  // before the row can be written.
  std::string verification_recipient;
  std::int64_t default_limit = 0;
  bool operator==(const BeginSmtpVerificationInput&) const = default;
};

// The password is a key here because this record only travels inward. Its JSON therefore holds the
// password as plain text and does not belong in a log or an answer.
template <>
struct Schema<BeginSmtpVerificationInput> {
  using R = BeginSmtpVerificationInput;
  static constexpr std::string_view name = "BeginSmtpVerificationInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("provider", &R::provider),
      field("host", &R::host),
      field("port", &R::port),
      field("security", &R::security),
      field("username", &R::username),
      field("password", &R::password),
      field("fromEmail", &R::from_email),
      field("replyToEmail", &R::reply_to_email),
      field("fromName", &R::from_name),
      field("verificationRecipient", &R::verification_recipient),
      field("defaultLimit", &R::default_limit),
  };
};

// The account_id must be kept by the caller: ConfirmSmtpVerificationInput has no other way to say
// which account the code belongs to.
struct SmtpVerificationStarted {
  std::int64_t account_id = 0;
  std::string expires_at;
  std::string recipient;
  std::string smtp_response;
  bool operator==(const SmtpVerificationStarted&) const = default;
};

template <>
struct Schema<SmtpVerificationStarted> {
  using R = SmtpVerificationStarted;
  static constexpr std::string_view name = "SmtpVerificationStarted";
  static constexpr auto fields = std::tuple{
      field("accountId", &R::account_id),
      field("expiresAt", &R::expires_at),
      field("recipient", &R::recipient),
      field("smtpResponse", &R::smtp_response),
  };
};

struct ConfirmSmtpVerificationInput {
  std::int64_t account_id = 0;
  // Text rather than a number, so leading zeros survive: "004217" read as a number would become
  // 4217. The account row keeps only a hash, so the code has to arrive exactly as it was issued.
  std::string code;
  bool operator==(const ConfirmSmtpVerificationInput&) const = default;
};

template <>
struct Schema<ConfirmSmtpVerificationInput> {
  using R = ConfirmSmtpVerificationInput;
  static constexpr std::string_view name = "ConfirmSmtpVerificationInput";
  static constexpr auto fields = std::tuple{
      field("accountId", &R::account_id),
      field("code", &R::code),
  };
};

// Settings for one test connection; saved nowhere.
struct TestSmtpCredentialsInput {
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  // With no account id in this record, nothing links it to a stored password. An empty one
  // therefore cannot mean "keep the stored one" as it does in BeginSmtpVerificationInput.
  std::string password;
  std::string from_email;
  std::string recipient;
  bool operator==(const TestSmtpCredentialsInput&) const = default;
};

template <>
struct Schema<TestSmtpCredentialsInput> {
  using R = TestSmtpCredentialsInput;
  static constexpr std::string_view name = "TestSmtpCredentialsInput";
  static constexpr auto fields = std::tuple{
      field("host", &R::host),
      field("port", &R::port),
      field("security", &R::security),
      field("username", &R::username),
      field("password", &R::password),
      field("fromEmail", &R::from_email),
      field("recipient", &R::recipient),
  };
};

struct SmtpTestResult {
  // The outcome is read from this flag, not from the text, which the type allows for success and
  // failure alike.
  bool success = false;
  std::string response;
  bool operator==(const SmtpTestResult&) const = default;
};

template <>
struct Schema<SmtpTestResult> {
  using R = SmtpTestResult;
  static constexpr std::string_view name = "SmtpTestResult";
  static constexpr auto fields = std::tuple{
      field("success", &R::success),
      field("response", &R::response),
  };
};

// Leaves out host, port, security, username and password, so the connection that was verified
// cannot be altered through it. The texts are not optional: the caller sends all four values, and
// an empty from_name is a value, not a request to leave the name alone.
struct UpdateSmtpAccountMetadataInput {
  std::int64_t account_id = 0;
  std::string name;
  std::string from_email;
  std::string reply_to_email;
  std::string from_name;
  bool operator==(const UpdateSmtpAccountMetadataInput&) const = default;
};

template <>
struct Schema<UpdateSmtpAccountMetadataInput> {
  using R = UpdateSmtpAccountMetadataInput;
  static constexpr std::string_view name = "UpdateSmtpAccountMetadataInput";
  static constexpr auto fields = std::tuple{
      field("accountId", &R::account_id),
      field("name", &R::name),
      field("fromEmail", &R::from_email),
      field("replyToEmail", &R::reply_to_email),
      field("fromName", &R::from_name),
  };
};

// Here an absent value does mean "leave alone". Accounts {4, 7} with no limit and is_active set to
// false are both switched off, and each keeps its own limit.
struct BulkUpdateSmtpAccountsInput {
  std::vector<std::int64_t> account_ids;
  std::optional<std::int64_t> default_limit;  // none keeps each account's own
  // Has three states. Testing the optional itself asks whether a value was given, not what it is:
  // an optional that holds false still tests as true, so the value must be read separately.
  std::optional<bool> is_active;
  bool operator==(const BulkUpdateSmtpAccountsInput&) const = default;
};

template <>
struct Schema<BulkUpdateSmtpAccountsInput> {
  using R = BulkUpdateSmtpAccountsInput;
  static constexpr std::string_view name = "BulkUpdateSmtpAccountsInput";
  static constexpr auto fields = std::tuple{
      field("accountIds", &R::account_ids),
      field("defaultLimit", &R::default_limit),
      field("isActive", &R::is_active),
  };
};

struct ImportSmtpInput {
  std::string filename;
  // The text of the file itself, so the import does not have to open anything under filename.
  std::string content;
  bool operator==(const ImportSmtpInput&) const = default;
};

template <>
struct Schema<ImportSmtpInput> {
  using R = ImportSmtpInput;
  static constexpr std::string_view name = "ImportSmtpInput";
  static constexpr auto fields = std::tuple{
      field("filename", &R::filename),
      field("content", &R::content),
  };
};

// The two dns members have no columns in sender_domains; make_sender_domain fills them, and a
// record built by hand would leave them empty.
struct SenderDomain {
  std::int64_t id = 0;
  std::string domain;
  std::string verification_token;
  std::string dns_name;   // "_quillmarsh." + domain
  std::string dns_value;  // "quillmarsh-verification=" + verification_token
  std::string status;     // "pending" or "verified"
  // None until a first check, as the column starts out null.
  std::optional<std::string> checked_at;
  std::string created_at;
  bool operator==(const SenderDomain&) const = default;
};

template <>
struct Schema<SenderDomain> {
  using R = SenderDomain;
  static constexpr std::string_view name = "SenderDomain";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("domain", &R::domain),
      field("verificationToken", &R::verification_token),
      field("dnsName", &R::dns_name),
      field("dnsValue", &R::dns_value),
      field("status", &R::status),
      field("checkedAt", &R::checked_at),
      field("createdAt", &R::created_at),
  };
};

// The derived DNS record is formed from the stored columns every time, never stored.
inline SenderDomain make_sender_domain(std::int64_t id, std::string domain, std::string token, std::string status,
                                       std::optional<std::string> checked_at, std::string created_at) {
  SenderDomain d;
  d.id = id;
  // Both derived texts must be built before the moves below. A moved-from string has no specified
  // content, so a later read could give just "_quillmarsh." with no domain. Domain "mail" with
  // token "t1" gives "_quillmarsh.mail" and "quillmarsh-verification=t1".
  d.dns_name = "_quillmarsh." + domain;
  d.dns_value = "quillmarsh-verification=" + token;
  d.domain = std::move(domain);
  d.verification_token = std::move(token);
  d.status = std::move(status);
  d.checked_at = std::move(checked_at);
  d.created_at = std::move(created_at);
  return d;
}

}  // namespace quillmarsh::models
