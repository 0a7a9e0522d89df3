/*
 * Sends one message through an SMTP account and keeps the local records in step with what the
 * server may have received. send_individual_email_for_database checks the form, gathers account,
 * password, contact and signature, renders the content and has record_sent store a "prepared" Sent
 * copy before the server is contacted. During the send, the release_data hook calls settle_records
 * to mark that copy as leaving and to count the usage; the outcome then keeps or withdraws it.
 * Recorded carries the row ids between these steps. If the early record cannot be used,
 * record_sent runs after the server's acceptance instead.
 */
#include "inbox/individual_send.hpp"

#include <exception>
#include <utility>

#include <unicode/utf8.h>

#include "common/address.hpp"
#include "common/attachment_name.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "sending/render.hpp"
#include "storage/account_rows.hpp"
#include "storage/contact_rows.hpp"
#include "storage/models/json.hpp"
#include "storage/secrets.hpp"

namespace quillmarsh::imap_client {

namespace {

constexpr std::string_view kSentMailbox = "QUILLMARSH_SENT";
constexpr std::size_t kSnippetCharacters = 180;

std::unexpected<mailer::SendError> refuse(std::string message) {
  return std::unexpected(mailer::SendError{std::move(message), false});
}

// Cuts after a number of UTF-8 characters, not bytes, so a multi-byte character is not split. For
// 200 times "é" (400 bytes) and a count of 180, i stops at 360; a shorter text comes back whole.
std::string first_characters(const std::string& text, std::size_t count) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::size_t n = 0; n < count && i < length; ++n) U8_FWD_1(text.data(), i, length);
  return text.substr(0, static_cast<std::size_t>(i));
}

// Splits at runs of ASCII white space and yields no empty words: " Ana  Maria " gives "Ana" and
// "Maria".
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no white space after it to push it out of the loop.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// What a record written before the send holds, for the outcome to settle.
struct Recorded {
  std::int64_t account_id = 0;
  std::string recipient;
  std::int64_t usage_id = 0;  // 0 until the data starts to leave
  std::int64_t copy_id = 0;  // 0 when the message already had its copy (sent again under its Message-ID)
};

// The one individual usage event of a message that may have left.
db::DbResult<std::int64_t> insert_usage(db::Connection& connection, std::int64_t account_id, const std::string& recipient) {
  // Runs on the caller's connection, so the event belongs to the caller's open transaction and
  // disappears with it if that is not committed.
  auto usage = connection.prepare(
      "INSERT INTO smtp_usage_events (smtp_account_id, usage_type, recipient) VALUES (?1, 'individual', ?2)");
  if (!usage) return std::unexpected(usage.error());
  usage->bind(1, account_id).bind(2, recipient);
  if (auto done = usage->run(); !done) return std::unexpected(done.error());
  return connection.last_insert_rowid();
}

// The Sent copy's state before any of its data left: nothing can have arrived, so a run stopped
// there leaves it shown as not sent (and an automatic reply is sent again).
constexpr std::string_view kPrepared = "prepared";

// The reply of the server and the warning of the first local step that failed, if one did. With a
// `send_state` the records are written before the send, marked so, and `recorded` names them.
IndividualSendOutcome record_sent(const Database& database, std::int64_t account_id, const std::string& recipient,
                                  const models::SmtpAccount& account, const models::MailContent& content,
                                  const std::string& cc_line, const std::string& snippet, std::int64_t copy_uid,
                                  const std::string& received_at, std::vector<models::IncomingAttachment> entries,
                                  std::string reply, std::string_view send_state = {}, Recorded* recorded = nullptr) {
  // Moves the reply out, which is sound because a call to warn is the return value wherever it is
  // used. A return through it before the commit leaves the transaction uncommitted.
  auto warn = [&reply](std::string warning) -> IndividualSendOutcome {
    return SentWithWarning{std::move(reply), std::move(warning)};
  };
  auto connection = database.connect();
  if (!connection) return warn(connection.error());
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the statements below.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) {
    return warn("The email was sent, but its local copy could not be saved: " + transaction.error().message);
  }
  // A copy of this message that never left (a run stopped before its data) gives way to this one.
  if (!content.message_id.value_or("").empty()) {
    const std::string replace_failed = "The email was sent, but its Sent Mail copy could not be saved: ";
    // The order matters: the attachment rows are found through their email rows, so they have to
    // go first. After the second statement nothing would lead to them any more.
    for (const char* sql :
         {"DELETE FROM incoming_attachments WHERE incoming_email_id IN (SELECT id FROM incoming_emails WHERE "
          "smtp_account_id = ?1 AND local_folder = 'sent' AND message_id = ?2 AND send_state = 'prepared')",
          "DELETE FROM incoming_emails WHERE smtp_account_id = ?1 AND local_folder = 'sent' AND message_id = ?2 "
          "AND send_state = 'prepared'"}) {
      auto statement = connection->prepare(sql);
      if (!statement) return warn(replace_failed + statement.error().message);
      statement->bind(1, account_id).bind(2, *content.message_id);
      if (auto done = statement->run(); !done) return warn(replace_failed + done.error().message);
    }
  }
  // Kept even though no usage is written for a prepared copy: settle_records needs both values to
  // insert the event later.
  if (recorded) {
    recorded->account_id = account_id;
    recorded->recipient = recipient;
  }
  // A prepared message has not left, so its usage is not counted yet and usage_id stays 0. That 0
  // later tells settle_records to insert the event.
  if (send_state != kPrepared) {
    auto usage = insert_usage(*connection, account_id, recipient);
    if (!usage) return warn("The email was sent, but its usage could not be recorded: " + usage.error().message);
    if (recorded) recorded->usage_id = *usage;
  }
  std::int64_t copy_id = 0;
  bool copy_written = false;
  {
    const std::string sent_copy_failed = "The email was sent, but its Sent Mail copy could not be saved: ";
    // The check and the insert are one statement: a row is added unless this account already has a
    // Sent copy with the same Message-ID. The test for '' keeps messages without an ID from
    // counting as copies of one another. Prepared copies were deleted above, so a copy that blocks
    // the insert is in another state.
    auto copy = connection->prepare(
        "INSERT INTO incoming_emails (smtp_account_id, mailbox, uid, message_id, sender_name, sender_email, to_line, "
        "cc_line, subject, received_at, snippet, text_body, html_body, attachments_json, is_read, is_starred, "
        "local_folder, send_state) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1, 0, 'sent', ?15 "
        "WHERE NOT EXISTS (SELECT 1 FROM incoming_emails WHERE smtp_account_id = ?1 AND local_folder = 'sent' "
        "AND message_id = ?4 AND ?4 <> '')");
    if (!copy) return warn(sent_copy_failed + copy.error().message);
    copy->bind(1, account_id)
        .bind(2, kSentMailbox)
        .bind(3, copy_uid)
        .bind(4, content.message_id.value_or(""))
        .bind(5, account.from_name)
        .bind(6, account.from_email)
        .bind(7, recipient)
        .bind(8, cc_line)
        .bind(9, content.subject)
        .bind(10, received_at)
        .bind(11, snippet)
        .bind(12, content.text_body)
        .bind(13, content.html_body)
        .bind(14, models::to_json_text(entries))
        .bind(15, std::string(send_state));
    auto done = copy->run();
    if (!done) return warn(sent_copy_failed + done.error().message);
    // The same message sent again (an automatic reply after a crash) already has its copy.
    copy_written = *done > 0;
    // If the insert added no row, this is the rowid of some earlier insert on the connection, or
    // 0. The value therefore counts together with copy_written, as the next line and the
    // attachment block take care to do.
    copy_id = connection->last_insert_rowid();
    // The 0 makes settle_records skip its copy statements, so a copy that an earlier send left
    // behind is neither changed nor deleted by this one.
    if (recorded) recorded->copy_id = copy_written ? copy_id : 0;
  }
  if (copy_written && !content.attachments.empty()) {
    const std::string attachment_failed = "The email was sent, but an attachment copy could not be saved: ";
    auto insert = connection->prepare(
        "INSERT INTO incoming_attachments (incoming_email_id, part_index, filename, content_type, size_bytes, "
        "content_id, is_inline, data) VALUES (?1, ?2, ?3, ?4, ?5, '', 0, ?6)");
    if (!insert) return warn(attachment_failed + insert.error().message);
    // entries must run parallel to content.attachments: entries[i] receives the row id of
    // attachment i. The id is read right after its own insert, before the next one replaces it.
    for (std::size_t i = 0; i < content.attachments.size(); ++i) {
      const models::MailAttachment& a = content.attachments[i];
      insert->reset();
      insert->bind(1, copy_id)
          .bind(2, static_cast<std::int64_t>(i))
          .bind(3, a.file_name)
          .bind(4, a.content_type)
          .bind(5, static_cast<std::int64_t>(a.bytes.size()))
          .bind_blob(6, a.bytes.data(), a.bytes.size());
      if (auto done = insert->run(); !done) return warn(attachment_failed + done.error().message);
      entries[i].id = connection->last_insert_rowid();
      entries[i].is_available = true;
    }
    // The list is written by our own JSON writer, which cannot fail.
    auto link = connection->prepare("UPDATE incoming_emails SET attachments_json = ?1 WHERE id = ?2");
    const std::string link_failed = "The email was sent, but its attachment details could not be linked: ";
    if (!link) return warn(link_failed + link.error().message);
    link->bind(1, models::to_json_text(entries)).bind(2, copy_id);
    if (auto done = link->run(); !done) return warn(link_failed + done.error().message);
  }
  // When the commit fails, recorded may already hold ids of rows that do not exist. The caller
  // uses them after a Sent result only, so the warning returned here keeps them out of use.
  if (auto committed = transaction->commit(); !committed) {
    return warn("The email was sent, but its local records could not be saved: " + committed.error().message);
  }
  return Sent{std::move(reply)};
}

// The records written before the send, as it goes on: "sending" once its data starts to leave (the
// usage event is written then), and once its outcome is known kept as sent (""), kept as perhaps sent
// ("unconfirmed"), or taken back ("withdraw") when the server surely has nothing. A failure here
// leaves them as they were, which never loses a message that left once its data started.
Status settle_records(const Database& database, Recorded& recorded, std::string_view outcome) {
  // Works in one transaction of its own, so usage, attachments and copy change together or stay as
  // they were.
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("save the sent message copy", transaction.error());
  std::vector<std::pair<std::string, std::int64_t>> steps;
  std::int64_t usage_id = recorded.usage_id;
  if (outcome == "withdraw") {
    // For a message that did not leave, usage_id is still 0 and the first step is skipped below.
    // The attachment rows go before the email row they refer to.
    steps = {{"DELETE FROM smtp_usage_events WHERE id = ?1", recorded.usage_id},
             {"DELETE FROM incoming_attachments WHERE incoming_email_id = ?1", recorded.copy_id},
             {"DELETE FROM incoming_emails WHERE id = ?1", recorded.copy_id}};
  } else {
    // The first call, with "sending", inserts the event; later calls find its id and do not count
    // the message twice. If "sending" stored 41, the closing call with "" goes straight to the
    // update.
    if (usage_id == 0) {
      auto usage = insert_usage(*connection, recorded.account_id, recorded.recipient);
      if (!usage) return db::unable("record the email's usage", usage.error());
      usage_id = *usage;
    }
    // The outcome word becomes part of the SQL text, so callers pass fixed words. That leaves the
    // row id as the single parameter of a step, and the loop below can serve both branches with
    // one bind.
    steps = {{"UPDATE incoming_emails SET send_state = '" + std::string(outcome) +
                  "', updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
              recorded.copy_id}};
  }
  for (const auto& [sql, id] : steps) {
    // An id of 0 means that no such row was written for this message.
    if (id == 0) continue;
    auto statement = connection->prepare(sql);
    if (!statement) return db::unable("save the sent message copy", statement.error());
    statement->bind(1, id);
    if (auto done = statement->run(); !done) return db::unable("save the sent message copy", done.error());
  }
  if (auto done = transaction->commit(); !done) return db::unable("save the sent message copy", done.error());
  // Set after the commit, so a failed call does not leave the id of an event that was never
  // stored. After a withdrawal it is 0 again.
  recorded.usage_id = outcome == "withdraw" ? 0 : usage_id;
  return {};
}

}  // namespace

Result<models::SmtpAccount> load_smtp_for_individual(const Database& database, std::int64_t account_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto statement = connection->prepare("SELECT " + smtp_account_columns_only() +
                                       " FROM smtp_accounts AS a WHERE a.id = ?1");
  if (!statement) return db::unable("read the sending account", statement.error());
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable("read the sending account", row.error());
  if (!*row) return fail("The selected sending account no longer exists.");
  auto account = smtp_account_from_row(*statement);
  if (!account) {
    // The row reader names its own step; this routine's step is the sending account.
    constexpr std::string_view own = "Unable to read the SMTP account: ";
    std::string cause = account.error();
    // Cuts the row reader's own opening words, so the message names one step: "Unable to read the
    // SMTP account: bad port" becomes "bad port" before unable() adds the step of this routine.
    if (cause.starts_with(own)) cause.erase(0, own.size());
    return unable("read the sending account", cause);
  }
  return account;
}

Result<models::Contact> recipient_contact(const Database& database, const std::string& recipient_address,
                                          const std::string& recipient_name, std::chrono::system_clock::time_point now) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // The column is lower-cased but the parameter is not, so the caller has to pass a lower-case
  // address; otherwise an existing contact would not be found.
  auto statement = connection->prepare("SELECT " + std::string(kContactColumns) +
                                       " FROM contacts c WHERE lower(c.email) = ?1 AND c.status <> 'deleted' "
                                       "AND c.archived_at IS NULL ORDER BY c.updated_at DESC, c.id DESC LIMIT 1");
  if (!statement) return db::unable("read the recipient contact", statement.error());
  statement->bind(1, recipient_address);
  auto row = statement->step();
  if (!row) return db::unable("read the recipient contact", row.error());
  if (*row) return contact_from_row(*statement);

  // This contact is returned for rendering and is not stored. The first word of the name becomes
  // the first name and the others the last name: "Ana Maria Silva" gives "Ana" and "Maria Silva".
  // A blank name leaves the name fields empty, and the message then goes out without a display
  // name.
  models::Contact made_up;
  made_up.email = recipient_address;
  const std::string name = text::trim(recipient_name);
  auto words = words_of(name);
  if (!words.empty()) {
    made_up.first_name = words.front();
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (i > 1) made_up.last_name += ' ';
      made_up.last_name += words[i];
    }
  }
  made_up.display_name = name;
  made_up.display_name_custom = !name.empty();
  made_up.consent = "unknown";
  made_up.status = "subscribed";
  made_up.created_at = time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  made_up.custom_fields = nlohmann::json::object();
  return made_up;
}

Result<SignatureBlocks> individual_signature(const Database& database, std::optional<std::int64_t> signature_id) {
  if (!signature_id) return SignatureBlocks{};
  constexpr std::string_view missing = "The selected email signature no longer exists.";
  auto connection = database.connect();
  if (!connection) return fail(std::string(missing));
  auto statement = connection->prepare("SELECT html_content, text_content FROM email_signatures WHERE id = ?1");
  if (!statement) return fail(std::string(missing));
  statement->bind(1, *signature_id);
  auto row = statement->step();
  if (!row || !*row) return fail(std::string(missing));
  SignatureBlocks blocks;
  const std::string html = statement->get_text("html_content");
  const std::string plain = statement->get_text("text_content");
  // The separator is part of the block, so the caller can simply append it to the body. A blank
  // signature adds neither separator nor wrapper, and the two forms are judged apart: one may be
  // empty while the other is used.
  if (!text::is_blank(html)) blocks.html = "<br><br><div class=\"quillmarsh-signature\">" + html + "</div>";
  if (!text::is_blank(plain)) blocks.text = "\n\n" + plain;
  return blocks;
}

Result<std::vector<std::string>> normalize_copy_recipients(const std::vector<std::string>& entries,
                                                           std::string_view label, std::set<std::string>& used) {
  std::vector<std::string> addresses;
  for (const std::string& entry : entries) {
    std::size_t start = 0;
    while (start <= entry.size()) {
      // Without a further separator find_first_of gives npos; the minimum turns it into the
      // entry's length, so that end + 1 cannot wrap round. For "a;b" the pieces start at 0 and 2,
      // then start becomes 4, which is past the length of 3, and the loop ends. A separator at the
      // very end yields one empty piece, skipped below.
      const std::size_t end = std::min(entry.find_first_of(",;", start), entry.size());
      std::string piece = text::to_lower(text::trim(std::string_view(entry).substr(start, end - start)));
      start = end + 1;
      // Because used is shared between calls, the first place an address appears in wins: one that
      // is already the recipient is dropped from Cc, and one in Cc is dropped from Bcc.
      if (piece.empty() || used.contains(piece)) continue;
      if (!address::is_valid(piece)) {
        return fail("Enter a valid " + std::string(label) + " email address: " + piece);
      }
      used.insert(piece);
      addresses.push_back(std::move(piece));
    }
  }
  return addresses;
}

Result<std::vector<models::MailAttachment>> decode_individual_attachments(
    const std::vector<models::CampaignAttachmentInput>& attachments) {
  std::vector<models::MailAttachment> decoded;
  std::size_t total = 0;
  for (const models::CampaignAttachmentInput& input : attachments) {
    const std::string name = attachment_file_name(input.filename);
    if (name.empty()) return fail("Every attachment must have a valid filename.");
    auto bytes = base64::decode(text::trim(input.base64_data));
    if (!bytes) return fail("Unable to decode attachment " + name + ": " + bytes.error());
    // Both limits apply to the decoded bytes, not to the longer Base64 text, and a size exactly at
    // a limit passes. Files of 15 MB and 12 MB are each small enough, but their sum of 27 MB is
    // refused.
    if (bytes->size() > kMaxIndividualAttachmentBytes) {
      return fail(name + " exceeds the 20 MB per-file attachment limit.");
    }
    total += bytes->size();
    if (total > kMaxIndividualAttachmentsTotal) return fail("Email attachments exceed the 25 MB total limit.");
    std::string type = text::trim(input.content_type);
    if (type.empty()) type = "application/octet-stream";
    decoded.push_back(models::MailAttachment{name, std::move(type), std::move(*bytes)});
  }
  return decoded;
}

std::string individual_message_id(std::int64_t account_id, std::string_view from_email) {
  std::string domain;
  // The domain is taken from an address with an "@" only. Without one, or with nothing after it,
  // the fixed local domain keeps the right-hand side of the Message-ID from being empty.
  if (from_email.find('@') != std::string_view::npos) domain = text::ascii_lower(text::trim(address::domain_of(from_email)));
  if (domain.empty()) domain = "quillmarsh.local";
  return "quillmarsh.individual." + std::to_string(account_id) + "." + uuid::v4() + "@" + domain;
}

// Database, input, options and seams are taken by value, so they live in the coroutine's frame
// across its waits. The runtime is a reference and has to outlive the task. Checks come in order
// and the first failure ends the routine before anything is recorded or sent.
runtime::Task<IndividualSendResult> send_individual_email_for_database(runtime::Runtime& runtime, Database database,
                                                                     models::SendIndividualEmailInput input,
                                                                     IndividualSendOptions options,
                                                                     IndividualSendSeams seams) {
  // 1-3. The form.
  const std::string trimmed_to = text::trim(input.to_email);
  if (!address::is_valid(trimmed_to)) co_return refuse("Enter a valid recipient email address.");
  const std::string subject_template = text::trim(input.subject);
  if (subject_template.empty()) co_return refuse("Enter an email subject.");
  if (text::is_blank(input.text_body) && text::is_blank(input.html_body)) {
    co_return refuse("Write an email message before sending.");
  }
  // 4-6. The account and its password.
  auto account = load_smtp_for_individual(database, input.smtp_account_id);
  if (!account) co_return refuse(account.error());
  if (!account->is_active || !account->is_verified) co_return refuse("Select an active, verified sending account.");
  const std::int64_t account_id = account->id;
  // Reading the password may block, so it is handed to runtime.blocking; the lambda holds its own
  // copies of the id and the reader.
  auto read_password = [account_id, reader = seams.smtp_password]() -> Result<std::string> {
    return reader ? reader(account_id) : secrets::get_smtp_password(account_id);
  };
  auto password = co_await runtime.blocking(std::move(read_password));
  if (!password) co_return refuse(password.error());
  // 7-9. Recipient, contact, signature.
  const std::string recipient = text::to_lower(trimmed_to);
  auto clock = seams.now ? seams.now : [] { return std::chrono::system_clock::now(); };
  auto contact = recipient_contact(database, recipient, input.recipient_name, clock());
  if (!contact) co_return refuse(contact.error());
  auto signature = individual_signature(database, input.signature_id);
  if (!signature) co_return refuse(signature.error());
  // 10. Cc and Bcc.
  std::set<std::string> used{recipient};
  auto cc = normalize_copy_recipients(input.cc_emails, "Cc", used);
  if (!cc) co_return refuse(cc.error());
  auto bcc = normalize_copy_recipients(input.bcc_emails, "Bcc", used);
  if (!bcc) co_return refuse(bcc.error());
  // 11. Attachments.
  auto attachments = decode_individual_attachments(input.attachments);
  if (!attachments) co_return refuse(attachments.error());
  input.attachments.clear();  // the decoded bytes replace the Base64 text
  // 12-13. Display name, preparation time, copy UID, Message-ID.
  std::optional<std::string> display_name;
  if (!text::is_blank(contact->display_name)) display_name = contact->display_name;
  const auto prepared_at = std::chrono::floor<std::chrono::microseconds>(clock());
  // Server-given IMAP UIDs are positive, so a negative number keeps local copies apart from them.
  // It is the preparation time in microseconds with its sign turned: one second after the epoch
  // would give -1000000. received_at below comes from the same instant.
  const std::int64_t copy_uid = -prepared_at.time_since_epoch().count();
  const std::string message_id =
      options.message_id.empty() ? individual_message_id(account_id, account->from_email) : options.message_id;
  // 14. Rendering, each text and signature block on its own.
  auto render = [&](const std::string& text) {
    return options.verbatim ? text : mailer::render_for_contact(text, *contact);
  };
  models::MailContent content;
  content.to_email = recipient;
  content.to_name = display_name;
  content.cc = std::move(*cc);
  content.bcc = std::move(*bcc);
  content.subject = render(subject_template);
  // With a blank HTML body the message has no HTML part, and the HTML signature is left out with
  // it. The text part is built in either case, so it may consist of the signature alone.
  if (!text::is_blank(input.html_body)) content.html_body = render(input.html_body) + render(signature->html);
  content.text_body = render(input.text_body) + render(signature->text);
  content.attachments = std::move(*attachments);
  content.message_id = message_id;
  content.in_reply_to = options.in_reply_to;
  content.references = options.references;
  content.auto_submitted = options.auto_submitted;
  // 15. The Sent copy's values.
  std::string cc_line;
  // Joins the addresses as "a, b" for the Sent copy. Bcc addresses are not put into the copy's
  // values.
  for (const std::string& address : content.cc) cc_line += (cc_line.empty() ? "" : ", ") + address;
  const std::string snippet = first_characters(content.text_body, kSnippetCharacters);
  const std::string received_at = time::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(prepared_at));
  std::vector<models::IncomingAttachment> entries;
  // Ids and availability stay unset here; record_sent fills them in once the attachment rows
  // exist.
  for (const models::MailAttachment& a : content.attachments) {
    models::IncomingAttachment entry;
    entry.filename = a.file_name;
    entry.content_type = a.content_type;
    entry.size_bytes = static_cast<std::int64_t>(a.bytes.size());
    entries.push_back(std::move(entry));
  }
  // Recorded before the server is asked, as prepared; as being sent, with its usage counted, just
  // before its data leaves. A run stopped before that leaves the copy "not sent", one stopped after
  // it "may have been sent". When either record cannot be written (a full disk) the message goes as
  // before and is recorded after its acceptance.
  Recorded recorded;
  // Sent means here that the prepared records were committed, not that the server accepted
  // anything; the empty reply is thrown away. The entries are passed as a copy because the call at
  // the end may still need them.
  const bool recorded_first =
      std::holds_alternative<Sent>(record_sent(database, account_id, recipient, *account, content, cc_line, snippet,
                                               copy_uid, received_at, entries, std::string(), kPrepared, &recorded));
  // 16. The send, off the runtime's own threads.
  struct Leaving {
    bool started = false;  // the data was released
    bool settled = false;  // the records written first follow the outcome
  } leaving{false, recorded_first};
  mailer::TransportOptions transport = seams.transport;
  transport.release_data = [&leaving, &recorded, &database, asked = seams.transport.release_data] {
    // The caller's own hook is asked first. If it refuses, nothing has been marked yet and the
    // copy is still "prepared".
    if (asked && !asked()) return false;
    // If the mark cannot be written, the early records are given up and the data still leaves;
    // record_sent then writes them after acceptance. Should the withdrawal fail too, the copy
    // stays "prepared", and record_sent deletes it by its Message-ID before inserting the new one.
    if (leaving.settled && !settle_records(database, recorded, "sending")) {
      leaving.settled = false;
      (void)settle_records(database, recorded, "withdraw");
    }
    // Set before the data is released, so a failure from here on counts as a message that may have
    // arrived.
    leaving.started = true;
    return true;
  };
  // The send works through pointers to locals of this frame instead of copies of the message and
  // its attachments. These objects must stay in place until the wait below is over.
  const models::SmtpAccount* sender = &*account;
  const std::string* secret = &*password;
  const models::MailContent* message = &content;
  const mailer::TransportOptions* options_used = &transport;
  const Leaving* left = &leaving;
  auto send = [sender, secret, message, options_used, left]() -> mailer::SendResult {
    // Stopped after its data started, the message may have arrived: never transient then.
    auto stopped = [left](std::string cause) {
      return std::unexpected(mailer::SendError{"The individual email stopped unexpectedly: " + std::move(cause),
                                               !left->started, left->started});
    };
    // An exception is turned into a result, so that the records are still settled below. Before
    // the data starts it gives a transient error; afterwards it gives an unconfirmed one that is
    // not transient.
    try {
      return mailer::send_mail(*sender, *secret, *message, *options_used);
    } catch (const std::exception& error) {
      return stopped(error.what());
    } catch (...) {
      return stopped("unknown failure");
    }
  };
  auto sent = co_await runtime.blocking(std::move(send));
  if (leaving.settled) {
    // An unconfirmed failure keeps the copy and the usage event, since the message may have
    // arrived; other failures remove both.
    if (!sent) {
      (void)settle_records(database, recorded, sent.error().unconfirmed ? "unconfirmed" : "withdraw");
      co_return std::unexpected(std::move(sent.error()));
    }
    // The server has the message by now, so a failure to save is a warning and not an error, which
    // could lead to a second send. The copy then keeps its last committed state.
    if (auto done = settle_records(database, recorded, ""); !done) {
      co_return SentWithWarning{std::move(*sent), "The email was sent, but its local records could not be saved: " +
                                                      done.error()};
    }
    co_return Sent{std::move(*sent)};
  }
  // Reached when no early records are in force. The call below leaves send_state at its empty
  // default, so the usage is counted at once and the copy is stored as sent.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // 17. The local records, all or none.
  co_return record_sent(database, account_id, recipient, *account, content, cc_line, snippet, copy_uid, received_at,
                        std::move(entries), std::move(*sent));
}

runtime::Task<Result<std::string>> send_individual_email(AppState& state_ref, models::SendIndividualEmailInput input) {
  // The parameter is a reference, so a copy in this frame keeps the state available while the send
  // is awaited.
  AppState state = state_ref;
  // The task is made outside the co_await: GCC 12 destroys temporaries of such an expression twice.
  IndividualSendOptions options;
  IndividualSendSeams seams;
  auto task = send_individual_email_for_database(state.app_handle.runtime(), state.database, std::move(input),
                                                 std::move(options), std::move(seams));
  auto outcome = co_await std::move(task);
  // Only the message text goes on to the caller; the transient and unconfirmed flags end here.
  if (!outcome) co_return fail(std::move(outcome.error().message));
  if (auto* warned = std::get_if<SentWithWarning>(&*outcome)) co_return warned->reply + " " + warned->warning;
  co_return std::get<Sent>(*outcome).reply;
}

}  // namespace quillmarsh::imap_client
