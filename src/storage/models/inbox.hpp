/*
 * Defines the records that carry mail data to and from JSON: account settings, stored messages,
 * attachments, folder counts, a single outgoing mail and a sync tally. A Schema beside each struct
 * links camelCase keys to its members. Account settings come as two types, and only the one for
 * saving has a password member, so a listing of accounts has no field to carry a password out. A
 * stored message keeps its attachment list as JSON text, which read_incoming_attachments turns
 * back into records, while attachment bytes travel in a type of their own.
 */
#pragma once
// IMAP settings, stored incoming mail and its attachments, individual sending and sync summaries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/models/campaign.hpp"
#include "storage/models/json.hpp"

namespace quillmarsh::models {

// There is no id of its own here: smtp_account_id is the one identifier, so these settings hang on
// a sending account.
struct ImapAccount {
  std::int64_t smtp_account_id = 0;
  std::string account_name;
  std::string email;
  std::string host;
  // Wider than the 16 bits of a TCP port, so the type alone does not keep the value within 65535.
  std::int64_t port = 0;
  std::string security;  // "tls", "ssl" or "starttls"
  std::string username;
  std::string mailbox;
  // When true, the IMAP login relies on the SMTP account's password, so password_missing below
  // concerns only the false case.
  bool use_smtp_password = false;
  bool enabled = false;
  // This and last_error are optional, so "nothing to report" stays distinct from an empty string.
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error;
  std::int64_t unread_count = 0;
  std::int64_t total_count = 0;
  // The start found no IMAP password in the store for settings that use their own.
  bool password_missing = false;
  bool operator==(const ImapAccount&) const = default;
};

template <>
struct Schema<ImapAccount> {
  using R = ImapAccount;
  static constexpr std::string_view name = "ImapAccount";
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("accountName", &R::account_name),
      field("email", &R::email),
      field("host", &R::host),
      field("port", &R::port),
      field("security", &R::security),
      field("username", &R::username),
      field("mailbox", &R::mailbox),
      field("useSmtpPassword", &R::use_smtp_password),
      field("enabled", &R::enabled),
      field("lastSyncedAt", &R::last_synced_at),
      field("lastError", &R::last_error),
      field("unreadCount", &R::unread_count),
      field("totalCount", &R::total_count),
      field("passwordMissing", &R::password_missing),
  };
};

// Leaves out the sync time, last error, counts and password_missing of ImapAccount, so a save
// request cannot overwrite what syncing and startup record.
struct SaveImapAccountInput {
  std::int64_t smtp_account_id = 0;
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;  // empty keeps the stored one; for the credential store only
  std::string mailbox;
  bool use_smtp_password = false;
  bool enabled = false;
  bool operator==(const SaveImapAccountInput&) const = default;
};

template <>
struct Schema<SaveImapAccountInput> {
  using R = SaveImapAccountInput;
  static constexpr std::string_view name = "SaveImapAccountInput";
  // The password key has no default here; the empty string is the value that stands for keeping
  // the stored password.
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("host", &R::host),
      field("port", &R::port),
      field("security", &R::security),
      field("username", &R::username),
      field("password", &R::password),
      field("mailbox", &R::mailbox),
      field("useSmtpPassword", &R::use_smtp_password),
      field("enabled", &R::enabled),
  };
};

// Also the element of the `attachments_json` text of a stored message.
struct IncomingAttachment {
  std::optional<std::int64_t> id;  // set exactly when the bytes are stored
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string content_id;
  bool is_inline = false;
  bool is_available = false;
  bool operator==(const IncomingAttachment&) const = default;
};

template <>
struct Schema<IncomingAttachment> {
  using R = IncomingAttachment;
  static constexpr std::string_view name = "IncomingAttachment";
  // Text that leaves out contentId, isInline or isAvailable still reads, and those members take
  // their empty value. The other four keys are listed without a default.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("filename", &R::filename),
      field("contentType", &R::content_type),
      field("sizeBytes", &R::size_bytes),
      field("contentId", &R::content_id, empty_default),
      field("isInline", &R::is_inline, empty_default),
      field("isAvailable", &R::is_available, empty_default),
  };
};

// The attachments of a stored message; text that is not such a list reads as none.
std::vector<IncomingAttachment> read_incoming_attachments(std::string_view attachments_json);

struct IncomingEmail {
  std::int64_t id = 0;
  std::int64_t smtp_account_id = 0;
  std::string account_name;
  std::string account_email;
  std::string mailbox;
  // An IMAP UID is unique only within one mailbox, so it has to be read together with the account
  // and mailbox. The id above is a separate number.
  std::int64_t uid = 0;
  std::string message_id;
  std::string sender_name;
  std::string sender_email;
  // Recipients of a stored message are one line of text each for To and Cc, unlike the address
  // lists of an outgoing mail.
  std::string to_line;
  std::string cc_line;
  std::string subject;
  std::string received_at;
  std::string snippet;
  std::string text_body;
  std::string html_body;
  // Already parsed records, whereas the stored message holds the same list as JSON text.
  std::vector<IncomingAttachment> attachments;
  bool is_read = false;
  bool is_starred = false;
  // A message has one folder, while starred, important and pinned are flags beside it. Setting a
  // flag therefore need not move the message.
  std::string local_folder;
  bool is_important = false;
  bool is_pinned = false;
  // A copy of our own sent mail recorded before the server was asked: "prepared" until its data
  // starts (nothing left; a run stopped there leaves it not sent), "sending" from then on while (or
  // when a run stopped) waiting for its answer, "unconfirmed" when none came; those two may have left.
  std::string send_state;
  bool operator==(const IncomingEmail&) const = default;
};

template <>
struct Schema<IncomingEmail> {
  using R = IncomingEmail;
  static constexpr std::string_view name = "IncomingEmail";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("smtpAccountId", &R::smtp_account_id),
      field("accountName", &R::account_name),
      field("accountEmail", &R::account_email),
      field("mailbox", &R::mailbox),
      field("uid", &R::uid),
      field("messageId", &R::message_id),
      field("senderName", &R::sender_name),
      field("senderEmail", &R::sender_email),
      field("toLine", &R::to_line),
      field("ccLine", &R::cc_line),
      field("subject", &R::subject),
      field("receivedAt", &R::received_at),
      field("snippet", &R::snippet),
      field("textBody", &R::text_body),
      field("htmlBody", &R::html_body),
      field("attachments", &R::attachments),
      field("isRead", &R::is_read),
      field("isStarred", &R::is_starred),
      field("localFolder", &R::local_folder),
      field("isImportant", &R::is_important),
      field("isPinned", &R::is_pinned),
      field("sendState", &R::send_state),
  };
};

// JSON has no binary type, so the bytes travel as base64 text. Three bytes become four characters,
// so an attachment of 3000 bytes gives 4000 characters to hold in memory.
struct IncomingAttachmentContent {
  std::int64_t id = 0;
  std::string filename;
  std::string content_type;
  std::int64_t size_bytes = 0;
  std::string base64_data;
  bool operator==(const IncomingAttachmentContent&) const = default;
};

template <>
struct Schema<IncomingAttachmentContent> {
  using R = IncomingAttachmentContent;
  static constexpr std::string_view name = "IncomingAttachmentContent";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("filename", &R::filename),
      field("contentType", &R::content_type),
      field("sizeBytes", &R::size_bytes),
      field("base64Data", &R::base64_data),
  };
};

// Absent values keep the message's own.
struct UpdateIncomingEmailInput {
  std::int64_t email_id = 0;
  // An optional bool has three states, and all three matter here. {.email_id = 7, .is_read =
  // false} marks message 7 unread and leaves the star, folder, importance and pin as they were; a
  // plain bool could not tell "false" from "not mentioned".
  std::optional<bool> is_read{};
  std::optional<bool> is_starred{};
  std::optional<std::string> local_folder{};
  std::optional<bool> is_important{};
  std::optional<bool> is_pinned{};
  bool operator==(const UpdateIncomingEmailInput&) const = default;
};

template <>
struct Schema<UpdateIncomingEmailInput> {
  using R = UpdateIncomingEmailInput;
  static constexpr std::string_view name = "UpdateIncomingEmailInput";
  static constexpr auto fields = std::tuple{
      field("emailId", &R::email_id),
      field("isRead", &R::is_read),
      field("isStarred", &R::is_starred),
      field("localFolder", &R::local_folder),
      field("isImportant", &R::is_important),
      field("isPinned", &R::is_pinned),
  };
};

// The eight folder counts of the local inbox (views included), every message counted.
struct InboxFolderCounts {
  // A starred message also lies in a folder, so one message can count more than once and the
  // numbers need not add up to all_mail.
  std::int64_t inbox = 0;
  std::int64_t starred = 0;
  std::int64_t all_mail = 0;
  std::int64_t drafts = 0;
  std::int64_t important = 0;
  std::int64_t sent = 0;
  std::int64_t spam = 0;
  std::int64_t trash = 0;
  bool operator==(const InboxFolderCounts&) const = default;
};

template <>
struct Schema<InboxFolderCounts> {
  using R = InboxFolderCounts;
  static constexpr std::string_view name = "InboxFolderCounts";
  static constexpr auto fields = std::tuple{
      field("inbox", &R::inbox),
      field("starred", &R::starred),
      field("allMail", &R::all_mail),
      field("drafts", &R::drafts),
      field("important", &R::important),
      field("sent", &R::sent),
      field("spam", &R::spam),
      field("trash", &R::trash),
  };
};

// Describes one mail to one main recipient; further addresses go in the Cc and Bcc lists, which
// may stay empty.
struct SendIndividualEmailInput {
  std::int64_t smtp_account_id = 0;
  std::string to_email;
  std::string recipient_name;
  std::vector<std::string> cc_emails;
  std::vector<std::string> bcc_emails;
  std::string subject;
  std::string text_body;
  std::string html_body;
  // No value means that the request names no signature, which differs from naming one with id 0.
  std::optional<std::int64_t> signature_id;
  // The element type is shared with campaigns, which is why this header includes campaign.hpp.
  std::vector<CampaignAttachmentInput> attachments;
  bool operator==(const SendIndividualEmailInput&) const = default;
};

template <>
struct Schema<SendIndividualEmailInput> {
  using R = SendIndividualEmailInput;
  static constexpr std::string_view name = "SendIndividualEmailInput";
  // The shortest request holds five keys: smtpAccountId, toEmail, subject, textBody and htmlBody.
  // The rest fall back to their empty value when left out.
  static constexpr auto fields = std::tuple{
      field("smtpAccountId", &R::smtp_account_id),
      field("toEmail", &R::to_email),
      field("recipientName", &R::recipient_name, empty_default),
      field("ccEmails", &R::cc_emails, empty_default),
      field("bccEmails", &R::bcc_emails, empty_default),
      field("subject", &R::subject),
      field("textBody", &R::text_body),
      field("htmlBody", &R::html_body),
      field("signatureId", &R::signature_id, empty_default),
      field("attachments", &R::attachments, empty_default),
  };
};

// Failures are counted beside the successes, so one broken account can be reported without hiding
// what the others received.
struct ImapSyncResult {
  std::int64_t accounts_synced = 0;
  std::int64_t messages_received = 0;
  std::int64_t failed_accounts = 0;
  bool operator==(const ImapSyncResult&) const = default;
};

template <>
struct Schema<ImapSyncResult> {
  using R = ImapSyncResult;
  static constexpr std::string_view name = "ImapSyncResult";
  static constexpr auto fields = std::tuple{
      field("accountsSynced", &R::accounts_synced),
      field("messagesReceived", &R::messages_received),
      field("failedAccounts", &R::failed_accounts),
  };
};

}  // namespace quillmarsh::models
