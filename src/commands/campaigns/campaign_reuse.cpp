/*
 * Duplicates a campaign as a fresh draft, and deletes a campaign that is not running. The copy is
 * made in SQL inside one immediate transaction: the campaign row goes in first because its new id
 * keys the copied lists, accounts and attachments, then an event is added and all of it commits
 * together. Deletion checks the status and then removes the one row, leaving the dependent rows to
 * the database.
 */
#include "commands/campaigns/campaign_reuse.hpp"

#include "commands/campaigns/campaign_reads.hpp"
#include "sending/app_state.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// Runs one INSERT ... SELECT whose SQL must take the source campaign as ?1 and the new one as ?2.
// The row count is dropped, so a source with no attachments, for example, is a success and the
// copy has none either.
Status copy_part(db::Connection& connection, std::string_view sql, std::int64_t source, std::int64_t copy,
                 std::string_view step) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(step, statement.error());
  statement->bind(1, source).bind(2, copy);
  if (auto done = statement->run(); !done) return unable(step, done.error());
  return {};
}

}  // namespace

Result<models::Campaign> reuse_campaign(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Immediate takes SQLite's write lock up front, so no other connection can change the source
  // between the copying statements.
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  if (!transaction) return unable("start reusing the campaign", transaction.error());
  // The status is the literal 'draft' whatever the source's was. Columns not listed, test_sent_at
  // and reviewed_at among them, are not taken from the source, so its test and approval do not
  // carry over. A campaign named "Spring" becomes "Spring · Reuse", and copying that one adds the
  // suffix again.
  auto copy = connection->prepare(
      "INSERT INTO campaigns (name, subject, message_format, html_body, text_body, list_id, status, delay_min_seconds, "
      "delay_max_seconds, verify_before_send, signature_id, signature_html, signature_text, recipient_consent_filter, "
      "recipient_status_filter) "
      "SELECT name || ' \u00B7 Reuse', subject, message_format, html_body, text_body, list_id, 'draft', delay_min_seconds, "
      "delay_max_seconds, verify_before_send, signature_id, signature_html, signature_text, recipient_consent_filter, "
      "recipient_status_filter FROM campaigns WHERE id = ?1");
  if (!copy) return unable("copy the campaign", copy.error());
  copy->bind(1, campaign_id);
  auto inserted = copy->run();
  if (!inserted) return unable("copy the campaign", inserted.error());
  // A missing source is no SQL error here: the SELECT yields nothing and zero rows are inserted.
  // Without this check the id read next would belong to some earlier insert.
  if (*inserted == 0) return fail("The campaign no longer exists.");
  // Must be read before the inserts below, which move the connection's last rowid on.
  const std::int64_t new_id = connection->last_insert_rowid();

  if (auto done = copy_part(*connection,
                            "INSERT INTO campaign_lists (campaign_id, list_id) SELECT ?2, list_id FROM campaign_lists "
                            "WHERE campaign_id = ?1",
                            campaign_id, new_id, "copy campaign audiences");
      !done) {
    return std::unexpected(done.error());
  }
  if (auto done = copy_part(*connection,
                            "INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id, enabled, campaign_limit) "
                            "SELECT ?2, smtp_account_id, enabled, campaign_limit FROM campaign_smtp_accounts "
                            "WHERE campaign_id = ?1",
                            campaign_id, new_id, "copy SMTP rotation settings");
      !done) {
    return std::unexpected(done.error());
  }
  // Inserting in id order lets the new ids follow the source's order. The data itself is copied,
  // so the draft keeps its attachments when the source is deleted.
  if (auto done = copy_part(*connection,
                            "INSERT INTO campaign_attachments (campaign_id, filename, content_type, size_bytes, data) "
                            "SELECT ?2, filename, content_type, size_bytes, data FROM campaign_attachments "
                            "WHERE campaign_id = ?1 ORDER BY id",
                            campaign_id, new_id, "copy campaign attachments");
      !done) {
    return std::unexpected(done.error());
  }
  auto event = connection->prepare(
      "INSERT INTO campaign_events (campaign_id, event_type, detail) "
      "VALUES (?1, 'reused', 'Campaign draft created from a previous campaign.')");
  if (!event) return unable("record campaign reuse", event.error());
  event->bind(1, new_id);
  if (auto done = event->run(); !done) return unable("record campaign reuse", done.error());
  if (auto done = transaction->commit(); !done) return unable("commit the reused campaign", done.error());
  // The read is given the database, not this connection, so it comes after the commit that makes
  // the new rows visible.
  return campaign_by_id(state.database, new_id);
}

Status delete_campaign(AppState& state, std::int64_t campaign_id) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto read = connection->prepare("SELECT status FROM campaigns WHERE id = ?1");
  if (!read) return fail("The campaign no longer exists.");
  read->bind(1, campaign_id);
  auto row = read->step();
  if (!row || !*row) return fail("The campaign no longer exists.");
  // Other statuses pass, so a scheduled or paused campaign can be deleted directly.
  if (read->get_text("status") == "running") return fail("Pause the campaign before deleting it.");
  // Ends the read's cursor before the same connection writes to that table.
  read->reset();
  // The deliveries go by cascade; a trigger keeps their successes of the day in the daily count.
  auto remove = connection->prepare("DELETE FROM campaigns WHERE id = ?1");
  if (!remove) return unable("delete the campaign", remove.error());
  remove->bind(1, campaign_id);
  if (auto done = remove->run(); !done) return unable("delete the campaign", done.error());
  return {};
}

}  // namespace quillmarsh::commands
