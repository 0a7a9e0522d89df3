/*
 * Serves the locally stored mail to the interface: lists a folder view, counts folders, changes a
 * message's flags or folder, blocks a sender, and reads or saves an attachment. Each operation
 * opens its own connection from the `Database` it is given and keeps no state between calls, so
 * what they share is the tables. Listing has two halves: one function writes the SQL and the
 * values to bind, the other binds, steps and turns each row into a model through the shared column
 * list. Both attachment operations load the stored bytes through the same function and differ in
 * what they do with them. Failures come back as error values with wording meant for the user.
 */
#include "inbox/inbox_commands.hpp"

#include <array>
#include <filesystem>

#include "common/address.hpp"
#include "common/base64.hpp"
#include "common/replacing_file.hpp"
#include "common/text.hpp"

namespace quillmarsh::imap_client {

namespace {

// Folder names map to fixed SQL: the user's text only chooses among them, never reaches the query.
// A "+" keeps each column's own indexes out of the list's plan, which walks the listing index.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kViews{{
    {"all", "+e.local_folder NOT IN ('drafts', 'spam', 'trash')"},
    {"inbox", "+e.local_folder = 'inbox'"},
    {"sent", "+e.local_folder = 'sent'"},
    {"spam", "+e.local_folder = 'spam'"},
    {"trash", "+e.local_folder = 'trash'"},
    {"drafts", "+e.local_folder = 'drafts'"},
    {"starred", "+e.is_starred = 1 AND +e.local_folder NOT IN ('spam', 'trash')"},
    {"important", "+e.is_important = 1 AND +e.local_folder NOT IN ('spam', 'trash')"},
}};

// The folders a message can be moved to. "all", "starred" and "important" are missing because they
// are views computed from the folder and the flags, not values that `local_folder` holds.
constexpr std::array<std::string_view, 5> kDestinations{"inbox", "sent", "spam", "drafts", "trash"};

// The text after the last "/" or "\", for a name handed to the interface.
std::string last_segment(const std::string& name) {
  // Either separator counts, whichever comes last: "a/b\c.pdf" gives "c.pdf". A name that ends in
  // a separator gives an empty string, which the caller has to replace.
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

// Each alias is the name under which `incoming_email_from_row` looks the value up, so an alias
// renamed or dropped here must change there too. The table aliases `e` and `s` must exist in any
// query that uses this list.
const std::string_view kIncomingEmailColumns =
    "e.id AS id, e.smtp_account_id AS smtp_account_id, s.name AS account_name, s.from_email AS account_email, "
    "e.mailbox AS mailbox, e.uid AS uid, e.message_id AS message_id, e.sender_name AS sender_name, "
    "e.sender_email AS sender_email, e.to_line AS to_line, e.cc_line AS cc_line, e.subject AS subject, "
    "e.received_at AS received_at, e.snippet AS snippet, e.text_body AS text_body, "
    "e.attachments_json AS attachments_json, e.html_body AS html_body, e.is_read AS is_read, "
    "e.is_starred AS is_starred, e.local_folder AS local_folder, e.is_important AS is_important, "
    "e.is_pinned AS is_pinned, e.send_state AS send_state";

// Reads the row the statement currently stands on, so call it after a step that returned a row and
// before the next one. Values are found by name, so the order of the select list does not matter.
models::IncomingEmail incoming_email_from_row(const db::Statement& row) {
  models::IncomingEmail email;
  email.id = row.get_int("id");
  email.smtp_account_id = row.get_int("smtp_account_id");
  email.account_name = row.get_text("account_name");
  email.account_email = row.get_text("account_email");
  email.mailbox = row.get_text("mailbox");
  email.uid = row.get_int("uid");
  email.message_id = row.get_text("message_id");
  email.sender_name = row.get_text("sender_name");
  email.sender_email = row.get_text("sender_email");
  email.to_line = row.get_text("to_line");
  email.cc_line = row.get_text("cc_line");
  email.subject = row.get_text("subject");
  email.received_at = row.get_text("received_at");
  email.snippet = row.get_text("snippet");
  email.text_body = row.get_text("text_body");
  email.attachments = models::read_incoming_attachments(row.get_text("attachments_json"));
  email.html_body = row.get_text("html_body");
  email.is_read = row.get_int("is_read") != 0;
  email.is_starred = row.get_int("is_starred") != 0;
  email.local_folder = row.get_text("local_folder");
  email.is_important = row.get_int("is_important") != 0;
  email.is_pinned = row.get_int("is_pinned") != 0;
  email.send_state = row.get_text("send_state");
  return email;
}

// Builds the text without touching the database. A placeholder is written only when its filter is
// in use, and whoever runs the query must bind under the same conditions.
Result<IncomingListQuery> incoming_list_query(std::optional<std::int64_t> account_id, const std::string& search,
                                              bool unread_only, const std::string& folder) {
  IncomingListQuery query;
  query.account_id = account_id;
  query.unread_only = unread_only;
  // The user's "%" and "_" stay wildcards; the pattern is always a bound value.
  query.pattern = "%" + text::to_lower(text::trim(search)) + "%";
  // " Inbox " and "inbox" choose the same view; the names in `kViews` are lower case for this
  // comparison.
  const std::string view = text::to_lower(text::trim(folder));
  std::string_view condition;
  for (const auto& [name, sql] : kViews) {
    if (name == view) condition = sql;
  }
  // Every entry of `kViews` has a non-empty condition, so an empty one means that no name matched.
  // A blank folder is refused as well; it does not fall back to "all".
  if (condition.empty()) return fail("Choose a valid inbox folder.");
  // The page's ids come first, walking the listing index in the list's order: it holds every column
  // the views and the search look at, so the walk never reads a row (whose bodies would be read with
  // it) and stops at the page's last message. Only the page's rows are read whole.
  std::string ids =
      "SELECT e.id AS id, e.is_pinned AS pinned, datetime(e.received_at) AS received "
      "FROM incoming_emails e "
      "CROSS JOIN smtp_accounts s ON s.id = e.smtp_account_id WHERE " +
      std::string(condition);
  if (account_id) ids += " AND +e.smtp_account_id = ?1";
  // LIKE already folds ASCII case, the only case lower() folds, and the pattern is lower case: the text
  // is matched as it is stored, without a lowered copy of every row's text.
  if (query.pattern != "%%") {
    ids += " AND (e.sender_name || ' ' || e.sender_email || ' ' || e.subject || ' ' || e.snippet) LIKE ?2";
  }
  // Written as a fixed condition, so there is no value to bind for it.
  if (unread_only) ids += " AND +e.is_read = 0";
  // The id settles ties between messages received at the same second, so which ones fall inside
  // the limit is the same on every run. The limit belongs in this inner query: outside it, every
  // matching message would be joined and read whole first.
  ids += " ORDER BY e.is_pinned DESC, datetime(e.received_at) DESC, e.id DESC LIMIT " +
         std::to_string(kIncomingListLimit);
  // CROSS JOIN makes SQLite take the page as the outer loop and look each message up by id. The
  // order is stated again because a subquery's order is not guaranteed to survive the join; it
  // reuses the page's own `pinned` and `received` values.
  query.sql = "SELECT " + std::string(kIncomingEmailColumns) + " FROM (" + ids +
              ") page CROSS JOIN incoming_emails e ON e.id = page.id JOIN smtp_accounts s ON s.id = e.smtp_account_id "
              "ORDER BY page.pinned DESC, page.received DESC, page.id DESC";
  return query;
}

Result<std::vector<models::IncomingEmail>> list_incoming_emails(const Database& database,
                                                                std::optional<std::int64_t> account_id,
                                                                std::string search, bool unread_only,
                                                                std::string folder) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  auto query = incoming_list_query(account_id, search, unread_only, folder);
  if (!query) return std::unexpected(query.error());
  auto statement = connection->prepare(query->sql);
  if (!statement) return db::unable("prepare the inbox", statement.error());
  // These two conditions mirror the ones under which `incoming_list_query` wrote ?1 and ?2. Change
  // them together, or a value is bound to a placeholder that is not in the text, or a placeholder
  // is left as NULL and matches nothing.
  if (query->account_id) statement->bind(1, *query->account_id);
  if (query->pattern != "%%") statement->bind(2, query->pattern);
  std::vector<models::IncomingEmail> emails;
  // `first` only chooses the wording of an error: a failure before any row differs from one
  // partway through. A failure partway drops the messages already read and returns the error
  // alone.
  for (bool first = true;; first = false) {
    auto row = statement->step();
    if (!row) return db::unable(first ? "read incoming messages" : "read an incoming message", row.error());
    if (!*row) break;
    emails.push_back(incoming_email_from_row(*statement));
  }
  return emails;
}

// The messages are counted per group of the flags index, in its order (no sort, no row read), and the
// few groups then summed per folder: one expression per group instead of eight per message.
const std::string_view kInboxFolderCountsSql =
    "SELECT COALESCE(SUM(n * (local_folder = 'inbox')), 0) AS inbox, "
    "COALESCE(SUM(n * (is_starred = 1 AND local_folder NOT IN ('spam', 'trash'))), 0) AS starred, "
    "COALESCE(SUM(n * (local_folder NOT IN ('drafts', 'spam', 'trash'))), 0) AS all_mail, "
    "COALESCE(SUM(n * (local_folder = 'drafts')), 0) AS drafts, "
    "COALESCE(SUM(n * (is_important = 1 AND local_folder NOT IN ('spam', 'trash'))), 0) AS important, "
    "COALESCE(SUM(n * (local_folder = 'sent')), 0) AS sent, COALESCE(SUM(n * (local_folder = 'spam')), 0) AS spam, "
    "COALESCE(SUM(n * (local_folder = 'trash')), 0) AS trash "
    "FROM (SELECT local_folder, is_starred, is_important, count(*) AS n FROM incoming_emails "
    "WHERE ?1 IS NULL OR smtp_account_id = ?1 "
    "GROUP BY smtp_account_id, local_folder, is_read, is_starred, is_important)";

// The counts overlap, since one message can belong to several views: a group of 3 starred inbox
// messages adds 3 to `inbox`, 3 to `starred` and 3 to `all_mail`. They must not be added up to get
// a total.
Result<models::InboxFolderCounts> list_inbox_folder_counts(const Database& database,
                                                           std::optional<std::int64_t> account_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  constexpr std::string_view step = "count inbox folders";
  auto statement = connection->prepare(kInboxFolderCountsSql);
  if (!statement) return db::unable(step, statement.error());
  // Without an account the parameter is NULL, which makes `?1 IS NULL` true and counts every
  // account.
  statement->bind(1, account_id);
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  models::InboxFolderCounts counts;
  if (!*row) return counts;
  counts.inbox = statement->get_int("inbox");
  counts.starred = statement->get_int("starred");
  counts.all_mail = statement->get_int("all_mail");
  counts.drafts = statement->get_int("drafts");
  counts.important = statement->get_int("important");
  counts.sent = statement->get_int("sent");
  counts.spam = statement->get_int("spam");
  counts.trash = statement->get_int("trash");
  return counts;
}

// An absent field leaves its column unchanged, because COALESCE falls back to the stored value.
// False is not absent: `is_read` = false writes 0 to both `is_read` and `read_override`, while the
// fields not given keep what they had.
Status update_incoming_email(const Database& database, models::UpdateIncomingEmailInput input) {
  std::optional<std::string> folder;
  if (input.local_folder) {
    folder = text::to_lower(text::trim(*input.local_folder));
    if (std::find(kDestinations.begin(), kDestinations.end(), *folder) == kDestinations.end()) {
      return fail("Choose a valid destination folder.");
    }
  }
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  constexpr std::string_view step = "update the incoming message";
  // A read or starred choice is also kept as the user's own, which later synchronisations respect.
  auto statement = connection->prepare(
      "UPDATE incoming_emails SET is_read = COALESCE(?2, is_read), is_starred = COALESCE(?3, is_starred), "
      "local_folder = COALESCE(?4, local_folder), is_important = COALESCE(?5, is_important), "
      "is_pinned = COALESCE(?6, is_pinned), read_override = COALESCE(?2, read_override), "
      "starred_override = COALESCE(?3, starred_override), updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, input.email_id)
      .bind(2, input.is_read)
      .bind(3, input.is_starred)
      .bind(4, folder)
      .bind(5, input.is_important)
      .bind(6, input.is_pinned);
  auto changed = statement->run();
  if (!changed) return db::unable(step, changed.error());
  // The update matches on the id alone, and SQLite counts a matched row even when its values stay
  // the same, so zero means that no such message exists.
  if (*changed == 0) return fail("The incoming message no longer exists.");
  return {};
}

Result<std::int64_t> block_inbox_sender(const Database& database, std::string sender_email) {
  const std::string address = text::to_lower(text::trim(sender_email));
  if (!address::is_valid(address)) return fail("The sender does not have a valid email address.");
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  // The block entry and the move are committed together, so a sender is not left blocked with the
  // messages unmoved. The immediate kind takes the write lock at the start instead of at the first
  // write.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("block this sender", transaction.error());
  {
    auto insert = connection->prepare(
        "INSERT INTO blocked_inbox_senders (email) VALUES (?1) "
        "ON CONFLICT (email) DO UPDATE SET updated_at = CURRENT_TIMESTAMP");
    if (!insert) return db::unable("save the blocked sender", insert.error());
    insert->bind(1, address);
    if (auto done = insert->run(); !done) return db::unable("save the blocked sender", done.error());
  }
  std::int64_t moved = 0;
  {
    constexpr std::string_view step = "move blocked messages to Spam";
    // Clearing the pin matters because lists put pinned messages first, and a blocked message
    // would otherwise head the Spam view. Messages already in Spam match too and are counted: 2 in
    // the inbox, 1 in Spam and 1 in Trash give 3.
    auto move = connection->prepare(
        "UPDATE incoming_emails SET local_folder = 'spam', is_pinned = 0, updated_at = CURRENT_TIMESTAMP "
        "WHERE lower(sender_email) = ?1 AND local_folder NOT IN ('sent', 'drafts', 'trash')");
    if (!move) return db::unable(step, move.error());
    move->bind(1, address);
    auto changed = move->run();
    if (!changed) return db::unable(step, changed.error());
    moved = *changed;
  }
  if (auto committed = transaction->commit(); !committed) {
    return db::unable("finish blocking this sender", committed.error());
  }
  return moved;
}

Result<StoredAttachment> load_incoming_attachment(const Database& database, std::int64_t attachment_id) {
  auto connection = database.connect();
  if (!connection) return fail(connection.error());
  constexpr std::string_view step = "read the attachment";
  auto statement =
      connection->prepare("SELECT filename, content_type, data FROM incoming_attachments WHERE id = ?1");
  if (!statement) return db::unable(step, statement.error());
  statement->bind(1, attachment_id);
  auto row = statement->step();
  if (!row) return db::unable(step, row.error());
  if (!*row) return fail("This attachment is not stored locally. Refresh the account and try again.");
  // The values are copied into the result while the statement still stands on the row, so they
  // outlive the statement and the connection. The whole attachment is held in memory.
  return StoredAttachment{statement->get_text("filename"), statement->get_text("content_type"),
                          statement->get_blob("data")};
}

Result<models::IncomingAttachmentContent> get_incoming_attachment_content(const Database& database,
                                                                          std::int64_t attachment_id) {
  auto stored = load_incoming_attachment(database, attachment_id);
  if (!stored) return std::unexpected(stored.error());
  models::IncomingAttachmentContent content;
  content.id = attachment_id;
  // Only the last part of the stored name is handed on: "docs/report.pdf" becomes "report.pdf",
  // and "docs/" becomes empty and then "attachment".
  content.filename = last_segment(text::trim(stored->filename));
  if (text::is_blank(content.filename)) content.filename = "attachment";
  content.content_type = stored->content_type;
  // The size of the stored bytes, not of the encoded text, which is longer: 3 bytes become 4
  // characters.
  content.size_bytes = static_cast<std::int64_t>(stored->data.size());
  content.base64_data = base64::encode(stored->data.data(), stored->data.size());
  return content;
}

Result<std::string> save_incoming_attachment(const Database& database, std::int64_t attachment_id,
                                             std::string output_path) {
  const std::string path = text::trim(output_path);
  if (path.empty()) return fail("Choose where to save the attachment.");
  auto stored = load_incoming_attachment(database, attachment_id);
  if (!stored) return std::unexpected(stored.error());
  const std::filesystem::path target(path);
  const auto name = target.filename();
  // A path such as "/home/ann/" has no filename part, and "." or ".." names a directory, so none
  // of them can be the file to write.
  if (name.empty() || name == "." || name == "..") return fail("Choose a valid attachment filename.");
  // The view carries an explicit length, so zero bytes inside the attachment do not cut it short.
  // It points into `stored`, which must stay alive until the write is done.
  const auto* bytes = reinterpret_cast<const char*>(stored->data.data());
  if (auto saved = replace_file(target, std::string_view(bytes, stored->data.size())); !saved) {
    return unable("save the attachment", saved.error());
  }
  return path;
}

}  // namespace quillmarsh::imap_client
