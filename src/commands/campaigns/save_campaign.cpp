/*
 * Saves a campaign draft: the input is checked in memory first, then the campaign row, its account
 * rotation, its contact lists and any new attachments are written in one transaction. validate
 * turns the input into a Prepared value with sorted lists and decoded files. Inside the
 * transaction the reads come first (signature, editability, lists), then create or update writes
 * the row, and write_parts fills the tables that point to it by campaign id. A failed step returns
 * before the commit, so a half-written campaign is not committed.
 */
#include "commands/campaigns/save_campaign.hpp"

#include <algorithm>
#include <vector>

#include "commands/campaigns/campaign_reads.hpp"
#include "common/attachment_name.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "sending/app_state.hpp"
#include "sending/campaign_recipients.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

struct PreparedAttachment {
  std::string filename;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// What validate derives from the input. Later steps read lists and files from here and take the
// other fields straight from the input, which validate leaves unchanged.
struct Prepared {
  std::vector<std::int64_t> lists;  // ascending, distinct
  std::vector<PreparedAttachment> attachments;
};

// Needs no connection, so bad input is refused before a write lock is taken. The first failed rule
// decides the message, and the cheap field checks run before any attachment is decoded.
Result<Prepared> validate(const models::SaveCampaignInput& input) {
  if (text::is_blank(input.name) || text::is_blank(input.subject)) return fail("Campaign name and subject are required.");
  if (input.message_format != "html" && input.message_format != "plain") {
    return fail("Choose either HTML or plain-text message format.");
  }
  // Only the body of the chosen format must have text. The other one may be blank and is still
  // stored as given.
  const std::string& body = input.message_format == "html" ? input.html_body : input.text_body;
  if (text::is_blank(body)) return fail("Add a " + input.message_format + " message body.");
  // Equal bounds are allowed: 30 and 30 give a fixed delay, while 30 and 20 are refused. Because
  // the minimum may not be negative, the maximum cannot be either.
  if (input.delay_min_seconds < 0 || input.delay_max_seconds < input.delay_min_seconds) {
    return fail("Enter a valid delay range.");
  }
  if (auto refused = campaign_recipients::validate_filters(input.recipient_consent_filter, input.recipient_status_filter)) {
    return fail(*refused);
  }
  // One account that is both enabled and has a positive limit is enough. The rest may be disabled
  // or carry a limit of 0, which write_parts then has to deal with.
  if (std::none_of(input.smtp_accounts.begin(), input.smtp_accounts.end(),
                   [](const auto& selection) { return selection.enabled && selection.campaign_limit > 0; })) {
    return fail("Select at least one SMTP account with a sending limit.");
  }

  Prepared prepared;
  // list_id counts only when list_ids is empty. With list_ids {7, 3, 7} the result is {3, 7}, and
  // 3 becomes the primary list.
  prepared.lists = input.list_ids.empty() ? std::vector<std::int64_t>{input.list_id} : input.list_ids;
  // Sorting must come before unique, which drops only neighbouring duplicates. It also puts the
  // smallest id in front, so the single test against 0 below covers every list.
  std::sort(prepared.lists.begin(), prepared.lists.end());
  prepared.lists.erase(std::unique(prepared.lists.begin(), prepared.lists.end()), prepared.lists.end());
  if (prepared.lists.empty() || prepared.lists.front() <= 0) return fail("Select at least one contact list.");

  std::int64_t total = 0;
  for (const auto& attachment : input.attachments) {
    PreparedAttachment file;
    file.filename = attachment_file_name(attachment.filename);
    if (file.filename.empty()) return fail("Every attachment must have a valid filename.");
    auto bytes = base64::decode(text::trim(attachment.base64_data));
    if (!bytes) return fail("Unable to decode attachment " + file.filename + ": " + bytes.error());
    file.bytes = std::move(*bytes);
    // The limits apply to the decoded bytes, not to the longer base64 text, and a file of exactly
    // the limit passes.
    const auto size = static_cast<std::int64_t>(file.bytes.size());
    if (size > kAttachmentFileLimit) return fail(file.filename + " exceeds the 20 MB per-file attachment limit.");
    // The total runs across the loop, so the file that crosses the limit stops it. Two files of
    // 13,631,488 bytes each pass the per-file check, but the second brings the total to
    // 27,262,976, above 26,214,400.
    total += size;
    if (total > kAttachmentTotalLimit) return fail("Campaign attachments exceed the 25 MB total limit.");
    file.content_type = text::trim(attachment.content_type);
    if (file.content_type.empty()) file.content_type = "application/octet-stream";
    prepared.attachments.push_back(std::move(file));
  }
  return prepared;
}

struct Snapshot {
  std::string html;
  std::string text;
};

// Builds the signature text that is stored in the campaign's own columns next to signature_id. No
// id gives two empty strings; an id that cannot be read is an error, so a campaign is not saved
// silently without its chosen signature.
Result<Snapshot> signature_snapshot(db::Connection& connection, std::optional<std::int64_t> signature_id) {
  if (!signature_id) return Snapshot{};
  constexpr std::string_view kGone = "The selected email signature no longer exists.";
  auto statement = connection.prepare("SELECT html_content, text_content FROM email_signatures WHERE id = ?1");
  if (!statement) return fail(std::string(kGone));
  statement->bind(1, *signature_id);
  auto row = statement->step();
  if (!row || !*row) return fail(std::string(kGone));
  Snapshot snapshot;
  const std::string html = statement->get_text("html_content");
  const std::string text_content = statement->get_text("text_content");
  // The separator is added only when there is something to separate. A signature with HTML but
  // blank plain text leaves the text half empty instead of two stray line breaks.
  if (!text::is_blank(html)) snapshot.html = "<br><br><div class=\"quillmarsh-signature\">" + html + "</div>";
  if (!text::is_blank(text_content)) snapshot.text = "\n\n" + text_content;
  return snapshot;
}

// The fifteen content columns, bound from `first` on in the order of kContentColumns.
constexpr std::string_view kContentColumns =
    "name, subject, message_format, html_body, text_body, list_id, delay_min_seconds, delay_max_seconds, "
    "verify_before_send, signature_id, signature_html, signature_text, recipient_consent_filter, "
    "recipient_status_filter, unsubscribe_enabled";

// Shared by INSERT and UPDATE so that the order is kept in one place. With first = 1 the values
// fill ?1 to ?15; with first = 2 they fill ?2 to ?16 and leave ?1 for the id. A new column
// therefore needs a change here, in kContentColumns and in the placeholders of both statements.
void bind_content(db::Statement& statement, int first, const models::SaveCampaignInput& input, std::int64_t primary_list,
                  const Snapshot& signature) {
  int i = first;
  // The name is stored trimmed, but the subject is kept exactly as typed.
  statement.bind(i++, text::trim(input.name));
  statement.bind(i++, input.subject);
  statement.bind(i++, input.message_format);
  statement.bind(i++, input.html_body);
  statement.bind(i++, input.text_body);
  statement.bind(i++, primary_list);
  statement.bind(i++, input.delay_min_seconds);
  statement.bind(i++, input.delay_max_seconds);
  statement.bind(i++, input.verify_before_send);
  statement.bind(i++, input.signature_id);
  statement.bind(i++, signature.html);
  statement.bind(i++, signature.text);
  statement.bind(i++, input.recipient_consent_filter);
  statement.bind(i++, input.recipient_status_filter);
  statement.bind(i++, input.unsubscribe_enabled);
}

Result<std::int64_t> create(db::Connection& connection, const models::SaveCampaignInput& input,
                            std::int64_t primary_list, const Snapshot& signature) {
  auto insert = connection.prepare("INSERT INTO campaigns (" + std::string(kContentColumns) +
                                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  if (!insert) return unable("create the campaign", insert.error());
  bind_content(*insert, 1, input, primary_list, signature);
  if (auto done = insert->run(); !done) return unable("create the campaign", done.error());
  // Must be read on the connection that ran the INSERT, before another insert on it replaces the
  // value.
  return connection.last_insert_rowid();
}

// The LEFT JOIN keeps a campaign that has no deliveries, and COUNT(d.id) skips its NULL and gives
// 0. GROUP BY matters too: without it an unknown id would give one row of nulls and zeros instead
// of no row.
Status check_editable(db::Connection& connection, std::int64_t id) {
  auto read = connection.prepare(
      "SELECT c.status, COUNT(d.id) AS deliveries FROM campaigns c LEFT JOIN deliveries d ON d.campaign_id = c.id "
      "WHERE c.id = ?1 GROUP BY c.id");
  if (!read) return unable("read the campaign status", read.error());
  read->bind(1, id);
  auto row = read->step();
  if (!row) return unable("read the campaign status", row.error());
  if (!*row) return quillmarsh::unable("read the campaign status", "Query returned no rows");
  const std::string status = read->get_text("status");
  // The status alone is not enough. A campaign that is neither running nor scheduled but already
  // has one delivery is still refused, because its content belongs to mail that was queued.
  if (status == "running" || status == "scheduled" || read->get_int("deliveries") > 0) {
    return fail("A queued campaign is an immutable snapshot. Duplicate it to change its content.");
  }
  return {};
}

// Relies on check_editable having found the row in the same transaction, so it does not look at
// the number of changed rows.
Status update(db::Connection& connection, std::int64_t id, const models::SaveCampaignInput& input,
              std::int64_t primary_list, const Snapshot& signature) {
  // Besides the content, this returns the campaign to a draft and clears the test, review,
  // schedule and cancel times. They belonged to the old content, and queueing refuses an
  // unreviewed campaign, so an edit calls for a new review.
  auto change = connection.prepare(
      "UPDATE campaigns SET name = ?2, subject = ?3, message_format = ?4, html_body = ?5, text_body = ?6, "
      "list_id = ?7, delay_min_seconds = ?8, delay_max_seconds = ?9, verify_before_send = ?10, signature_id = ?11, "
      "signature_html = ?12, signature_text = ?13, recipient_consent_filter = ?14, recipient_status_filter = ?15, "
      "unsubscribe_enabled = ?16, status = 'draft', test_sent_at = NULL, reviewed_at = NULL, scheduled_at = NULL, "
      "cancelled_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1");
  if (!change) return unable("update the campaign", change.error());
  change->bind(1, id);
  bind_content(*change, 2, input, primary_list, signature);
  if (auto done = change->run(); !done) return unable("update the campaign", done.error());
  // write_parts only inserts rotation rows, so the old ones must go first or a saved campaign
  // would keep accounts the user has removed.
  auto clear = connection.prepare("DELETE FROM campaign_smtp_accounts WHERE campaign_id = ?1");
  if (!clear) return unable("update SMTP rotation", clear.error());
  clear->bind(1, id);
  if (auto done = clear->run(); !done) return unable("update SMTP rotation", done.error());
  return {};
}

// EXISTS yields a row with 0 or 1 whether or not the list is there, so the answer is in the found
// column.
Status list_exists(db::Connection& connection, std::int64_t list_id) {
  auto statement = connection.prepare("SELECT EXISTS (SELECT 1 FROM email_lists WHERE id = ?1) AS found");
  if (!statement) return unable("save a campaign audience", statement.error());
  statement->bind(1, list_id);
  auto row = statement->step();
  if (!row) return unable("save a campaign audience", row.error());
  if (!*row || !statement->get_bool("found")) return fail("Contact list " + std::to_string(list_id) + " no longer exists.");
  return {};
}

// Expects the campaign row to exist already. Lists are replaced and the rotation is written
// afresh, but attachments are only added: files from earlier saves stay.
Status write_parts(db::Connection& connection, std::int64_t id, const models::SaveCampaignInput& input,
                   const Prepared& prepared) {
  auto rotation = connection.prepare(
      "INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, enabled, campaign_limit) VALUES (?1, ?2, ?3, ?4)");
  if (!rotation) return unable("save SMTP rotation", rotation.error());
  for (const auto& selection : input.smtp_accounts) {
    // A statement that has run must be reset before new values can be bound, so each loop here
    // starts with it.
    rotation->reset();
    rotation->bind(1, id).bind(2, selection.smtp_account_id).bind(3, selection.enabled);
    // Raises a limit of 0 or less to 1, while a limit such as 50 is stored unchanged. Such values
    // get this far because validate asks for only one usable account.
    rotation->bind(4, std::max<std::int64_t>(selection.campaign_limit, 1));
    if (auto done = rotation->run(); !done) return unable("save SMTP rotation", done.error());
  }

  auto clear = connection.prepare("DELETE FROM campaign_lists WHERE campaign_id = ?1");
  if (!clear) return unable("replace campaign audiences", clear.error());
  clear->bind(1, id);
  if (auto done = clear->run(); !done) return unable("replace campaign audiences", done.error());
  // Selecting the id from email_lists makes a missing list insert nothing instead of breaking a
  // reference, so a count of 0 below means that the list is gone.
  auto audience =
      connection.prepare("INSERT INTO campaign_lists (campaign_id, list_id) SELECT ?1, id FROM email_lists WHERE id = ?2");
  if (!audience) return unable("save a campaign audience", audience.error());
  for (std::int64_t list : prepared.lists) {
    audience->reset();
    audience->bind(1, id).bind(2, list);
    auto added = audience->run();
    if (!added) return unable("save a campaign audience", added.error());
    if (*added == 0) return fail("Contact list " + std::to_string(list) + " no longer exists.");
  }

  auto attach = connection.prepare(
      "INSERT INTO campaign_attachments (campaign_id, filename, content_type, size_bytes, data) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!attach) return unable("save campaign attachment", attach.error());
  for (const auto& file : prepared.attachments) {
    attach->reset();
    attach->bind(1, id).bind(2, file.filename).bind(3, file.content_type);
    attach->bind(4, static_cast<std::int64_t>(file.bytes.size()));
    // The bytes belong to prepared, which outlives this run, so the pointer stays valid while the
    // statement uses it.
    attach->bind_blob(5, file.bytes.data(), file.bytes.size());
    if (auto done = attach->run(); !done) return unable("save campaign attachment", done.error());
  }
  return {};
}

}  // namespace

Result<models::Campaign> save_campaign(AppState& state, const models::SaveCampaignInput& input) {
  auto prepared = validate(input);
  if (!prepared) return std::unexpected(prepared.error());

  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Immediate takes the write lock before the first read. The signature, the status and the lists
  // therefore cannot change between their checks and the writes.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("start saving the campaign", transaction.error());
  auto signature = signature_snapshot(*connection, input.signature_id);
  if (!signature) return std::unexpected(signature.error());
  // Only an edit has a stored state to protect; a new campaign goes straight to the list checks.
  if (input.id) {
    if (auto done = check_editable(*connection, *input.id); !done) return std::unexpected(done.error());
  }
  // The row names its primary list: a missing list is told as such, not as a broken reference.
  for (std::int64_t list : prepared->lists) {
    if (auto found = list_exists(*connection, list); !found) return std::unexpected(found.error());
  }
  // The smallest chosen id, since the lists are ascending. It goes into the row itself, while
  // campaign_lists receives all of them, this one included.
  const std::int64_t primary_list = prepared->lists.front();
  std::int64_t id = 0;
  if (input.id) {
    id = *input.id;
    if (auto done = update(*connection, id, input, primary_list, *signature); !done) return std::unexpected(done.error());
  } else {
    auto created = create(*connection, input, primary_list, *signature);
    if (!created) return std::unexpected(created.error());
    id = *created;
  }
  if (auto done = write_parts(*connection, id, input, *prepared); !done) return std::unexpected(done.error());
  if (auto done = transaction->commit(); !done) return unable("commit the campaign", done.error());
  // The read comes after the commit because campaign_by_id is handed the database, not this
  // connection, and uncommitted rows are not visible to other connections.
  return campaign_by_id(state.database, id);
}

}  // namespace quillmarsh::commands
