/*
 * Builds whole campaigns by reading their rows first and then merging in the results of separate
 * queries for audiences, delivery counts, accounts and attachments. The campaign rows have to come
 * first, because the later rows find their campaign through a map from id to the record. The same
 * helpers serve a read of one campaign and of all: an optional id decides both the SQL condition
 * and the binding. Accounts and attachments can also be read alone, by passing no map.
 */
#include "commands/campaigns/campaign_reads.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>

#include "sending/app_state.hpp"
#include "sending/deliveries.hpp"

namespace quillmarsh::commands {

namespace {

using db::unable;

// The condition that narrows a read to the one campaign bound as ?1; nothing when all are read.
std::string where(std::string_view column, bool one) {
  // The leading space lets the text follow a FROM clause directly: "c.id" gives " WHERE c.id =
  // ?1". The column name becomes part of the SQL, so it must be a constant of the code.
  return one ? " WHERE " + std::string(column) + " = ?1" : std::string();
}

// The inner join leaves out a campaign whose list_id matches no list, while the left join keeps
// one without a signature, with a null signature_name. campaign_from_row reads these columns by
// name, so a renamed or dropped column has to change there too.
std::string campaign_rows_sql(bool one) {
  return "SELECT c.id, c.name, c.subject, c.message_format, c.html_body, c.text_body, c.list_id, c.status, "
         "c.delay_min_seconds, c.delay_max_seconds, c.verify_before_send, c.signature_id, s.name AS signature_name, "
         "c.signature_html, c.signature_text, c.created_at, c.updated_at, c.started_at, c.completed_at, "
         "c.test_sent_at, c.reviewed_at, c.scheduled_at, c.cancelled_at, c.repeat_after_seconds, "
         "c.ignore_smtp_daily_limit, c.recipient_consent_filter, c.recipient_status_filter, c.unsubscribe_enabled "
         "FROM campaigns c JOIN email_lists l ON l.id = c.list_id "
         "LEFT JOIN email_signatures s ON s.id = c.signature_id" +
         where("c.id", one) + " ORDER BY c.updated_at DESC, c.id DESC";
}

// Counting each (campaign, status) group straight off the index is several times cheaper than
// evaluating a sum per status for every delivery row.
std::string delivery_counts_sql(bool one) {
  // A campaign with 90 successful and 10 failed deliveries comes back as two rows, not 100;
  // add_count turns them into totals.
  return "SELECT campaign_id, status, COUNT(*) AS n FROM deliveries" + where("campaign_id", one) +
         " GROUP BY campaign_id, status";
}

// Called once per status group. Each group raises the total, but a status without a branch, such
// as cancelled, raises nothing else, so the parts may add up to less. Groups of 5 successful, 1
// sending, 2 retrying and 3 cancelled give total 11, successful 5 and pending 3.
void add_count(models::Campaign& c, std::string_view status, std::int64_t n) {
  c.total += n;
  if (status == "successful") c.successful += n;
  else if (status == "failed") c.failed += n;
  else if (status == "suppressed") c.suppressed += n;
  else if (status == "pending" || status == "sending" || status == "retrying") c.pending += n;
}

// Fills only what the campaign query selects. The audience, counts, accounts and attachments stay
// as constructed until read_campaigns adds them. Columns that may be null go through the optional
// getters.
models::Campaign campaign_from_row(const db::Statement& row) {
  models::Campaign c;
  c.id = row.get_int("id");
  c.name = row.get_text("name");
  c.subject = row.get_text("subject");
  c.message_format = row.get_text("message_format");
  c.html_body = row.get_text("html_body");
  c.text_body = row.get_text("text_body");
  c.list_id = row.get_int("list_id");
  c.status = row.get_text("status");
  c.delay_min_seconds = row.get_int("delay_min_seconds");
  c.delay_max_seconds = row.get_int("delay_max_seconds");
  c.verify_before_send = row.get_bool("verify_before_send");
  c.unsubscribe_enabled = row.get_bool("unsubscribe_enabled");
  c.recipient_consent_filter = row.get_text("recipient_consent_filter");
  c.recipient_status_filter = row.get_text("recipient_status_filter");
  c.signature_id = row.get_optional_int("signature_id");
  c.signature_name = row.get_optional_text("signature_name");
  c.signature_html = row.get_text("signature_html");
  c.signature_text = row.get_text("signature_text");
  c.created_at = row.get_text("created_at");
  c.updated_at = row.get_text("updated_at");
  c.started_at = row.get_optional_text("started_at");
  c.completed_at = row.get_optional_text("completed_at");
  c.test_sent_at = row.get_optional_text("test_sent_at");
  c.reviewed_at = row.get_optional_text("reviewed_at");
  c.scheduled_at = row.get_optional_text("scheduled_at");
  c.cancelled_at = row.get_optional_text("cancelled_at");
  c.repeat_after_seconds = row.get_int("repeat_after_seconds");
  c.ignore_smtp_daily_limit = row.get_bool("ignore_smtp_daily_limit");
  return c;
}

// Runs one read over every campaign (or the one in `id`), handing each row to `take`. The three
// texts are the steps of the failure sentences: preparing, running, reading a later row.
template <class Take>
Status each_row(db::Connection& connection, const std::string& sql, std::optional<std::int64_t> id,
                const std::array<std::string_view, 3>& steps, Take take) {
  auto statement = connection.prepare(sql);
  if (!statement) return unable(steps[0], statement.error());
  // The SQL must contain ?1 exactly when an id is given, which holds when both the condition and
  // this binding depend on the same optional.
  if (id) statement->bind(1, *id);
  for (bool first = true;; first = false) {
    auto row = statement->step();
    // The first step runs the query, so its failure gets the second text and a failure on a later
    // row the third.
    if (!row) return unable(first ? steps[1] : steps[2], row.error());
    // The end of the rows is a success, also when there were none; `take` is then not called at
    // all.
    if (!*row) return {};
    // `take` gets the live statement, so it must copy out what it needs before the next step moves
    // it to another row.
    take(*statement);
  }
}

// Works in two ways. Without `into` the selections are returned; with it each goes to its campaign
// in the map and the returned vector stays empty, so that only the error is of use to the caller.
// The ORDER BY keeps each campaign's accounts in ascending id either way.
Result<std::vector<models::CampaignSmtpSelection>> read_selections(db::Connection& connection,
                                                                   std::optional<std::int64_t> id,
                                                                   std::map<std::int64_t, models::Campaign*>* into) {
  std::vector<models::CampaignSmtpSelection> selections;
  auto done = each_row(
      connection,
      "SELECT campaign_id, smtp_account_id, enabled, campaign_limit FROM campaign_smtp_accounts" +
          where("campaign_id", id.has_value()) + " ORDER BY campaign_id, smtp_account_id",
      id, {"prepare campaign SMTP accounts", "read campaign SMTP accounts", "read a campaign SMTP account"},
      [&](const db::Statement& row) {
        models::CampaignSmtpSelection selection{row.get_int("smtp_account_id"), row.get_bool("enabled"),
                                                row.get_int("campaign_limit")};
        // push_back returns void, so this return merely leaves the lambda early.
        if (!into) return selections.push_back(selection);
        // find rather than [], which would insert a null pointer for a campaign that is not in the
        // map. Such a row is skipped.
        if (auto found = into->find(row.get_int("campaign_id")); found != into->end()) {
          found->second->smtp_accounts.push_back(selection);
        }
      });
  if (!done) return std::unexpected(done.error());
  return selections;
}

// Has the same two modes as read_selections. Only the name, type and size are selected, so listing
// campaigns does not load the files' contents.
Result<std::vector<models::CampaignAttachment>> read_attachments(db::Connection& connection,
                                                                 std::optional<std::int64_t> id,
                                                                 std::map<std::int64_t, models::Campaign*>* into) {
  std::vector<models::CampaignAttachment> attachments;
  auto done = each_row(
      connection,
      "SELECT id, campaign_id, filename, content_type, size_bytes FROM campaign_attachments" +
          where("campaign_id", id.has_value()) + " ORDER BY campaign_id, id",
      id, {"prepare campaign attachments", "read campaign attachments", "read a campaign attachment"},
      [&](const db::Statement& row) {
        models::CampaignAttachment attachment{row.get_int("id"), row.get_text("filename"),
                                              row.get_text("content_type"), row.get_int("size_bytes")};
        if (!into) return attachments.push_back(std::move(attachment));
        if (auto found = into->find(row.get_int("campaign_id")); found != into->end()) {
          found->second->attachments.push_back(std::move(attachment));
        }
      });
  if (!done) return std::unexpected(done.error());
  return attachments;
}

// The campaigns with everything they carry, on one connection.
Result<std::vector<models::Campaign>> read_campaigns(db::Connection& connection, std::optional<std::int64_t> id) {
  std::vector<models::Campaign> campaigns;
  // Built on the first call and kept, as the text depends on nothing but whether one campaign is
  // read.
  static const std::string one_sql = campaign_rows_sql(true);
  static const std::string all_sql = campaign_rows_sql(false);
  const std::array<std::string_view, 3> row_steps =
      id ? std::array<std::string_view, 3>{"read the campaign", "read the campaign", "read the campaign"}
         : std::array<std::string_view, 3>{"prepare campaigns", "read campaigns", "read a campaign"};
  auto rows = each_row(connection, id ? one_sql : all_sql, id, row_steps,
                       [&](const db::Statement& row) { campaigns.push_back(campaign_from_row(row)); });
  if (!rows) return std::unexpected(rows.error());
  // Having no campaigns is a valid answer to reading all of them, but a given id without a row is
  // a failure. It is checked here, before the other queries run for nothing.
  if (id && campaigns.empty()) return quillmarsh::unable("read the campaign", "Query returned no rows");

  std::map<std::int64_t, models::Campaign*> by_id;
  // The map points into the vector's elements, so nothing may be added to or removed from
  // `campaigns` from here on: a reallocation would leave the pointers dangling.
  for (auto& campaign : campaigns) by_id[campaign.id] = &campaign;
  // One row per campaign and list. A single pass fills list_ids and list_names together, so the
  // same index in both means the same list, in ascending list id.
  auto audiences = each_row(
      connection,
      "SELECT cl.campaign_id, l.id, l.name FROM campaign_lists cl JOIN email_lists l ON l.id = cl.list_id" +
          where("cl.campaign_id", id.has_value()) + " ORDER BY cl.campaign_id, cl.list_id",
      id, {"prepare campaign audiences", "read campaign audiences", "read a campaign audience"},
      [&](const db::Statement& row) {
        auto found = by_id.find(row.get_int("campaign_id"));
        if (found == by_id.end()) return;
        models::Campaign& campaign = *found->second;
        campaign.list_ids.push_back(row.get_int("id"));
        campaign.list_names.push_back(row.get_text("name"));
        // The separator goes in only once there is text before it: "News" and "Offers" become
        // "News, Offers".
        if (!campaign.list_name.empty()) campaign.list_name += ", ";
        campaign.list_name += campaign.list_names.back();
      });
  if (!audiences) return std::unexpected(audiences.error());
  // A campaign without deliveries has no group here and keeps its initial counts.
  auto counts = each_row(connection, delivery_counts_sql(id.has_value()), id,
                         {"count campaign deliveries", "count campaign deliveries", "count campaign deliveries"},
                         [&](const db::Statement& row) {
                           if (auto found = by_id.find(row.get_int("campaign_id")); found != by_id.end()) {
                             add_count(*found->second, row.get_text("status"), row.get_int("n"));
                           }
                         });
  if (!counts) return std::unexpected(counts.error());
  // Only the failed rows are looked at: the index leads to them by campaign and status.
  auto unconfirmed = each_row(
      connection,
      "SELECT campaign_id, COUNT(*) AS n FROM deliveries WHERE status = 'failed' AND error_category = '" +
          std::string(worker::kUnconfirmedCategory) + "'" + (id ? " AND campaign_id = ?1" : "") + " GROUP BY campaign_id",
      id, {"count campaign deliveries", "count campaign deliveries", "count campaign deliveries"},
      [&](const db::Statement& row) {
        if (auto found = by_id.find(row.get_int("campaign_id")); found != by_id.end()) {
          // Assigned rather than added, because the grouping gives at most one row per campaign.
          // These deliveries have the status failed, so they are already part of that count and
          // must not be added to the total again.
          found->second->unconfirmed = row.get_int("n");
        }
      });
  if (!unconfirmed) return std::unexpected(unconfirmed.error());
  // The selections are now in the campaigns through by_id; the returned vector is empty and only
  // the error matters. The attachments work the same way.
  if (auto done = read_selections(connection, id, &by_id); !done) return std::unexpected(done.error());
  if (auto done = read_attachments(connection, id, &by_id); !done) return std::unexpected(done.error());
  return campaigns;
}

}  // namespace

Result<models::Campaign> campaign_by_id(const Database& database, std::int64_t campaign_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  auto campaigns = read_campaigns(*connection, campaign_id);
  if (!campaigns) return std::unexpected(campaigns.error());
  // front() needs an element, and read_campaigns guarantees one by failing when the given id has
  // no row.
  return std::move(campaigns->front());
}

// Does not look for the campaign itself, so an unknown id gives an empty list rather than a
// failure.
Result<std::vector<models::CampaignSmtpSelection>> campaign_selections(const Database& database,
                                                                       std::int64_t campaign_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  return read_selections(*connection, campaign_id, nullptr);
}

// As with the selections, an empty list may mean no attachments or no such campaign.
Result<std::vector<models::CampaignAttachment>> campaign_attachments(const Database& database,
                                                                     std::int64_t campaign_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  return read_attachments(*connection, campaign_id, nullptr);
}

Result<std::vector<models::MailAttachment>> load_mail_attachments(const Database& database, std::int64_t campaign_id) {
  auto connection = database.connect();
  if (!connection) return std::unexpected(connection.error());
  // The qualifier matters: the function of the same name in this namespace returns only the
  // descriptions, without contents.
  return worker::campaign_attachments(*connection, campaign_id);
}

Result<std::vector<models::Campaign>> list_campaigns(AppState& state) {
  auto connection = state.database.connect();
  if (!connection) return std::unexpected(connection.error());
  // Without an id no condition is added and nothing is bound, so each query covers all campaigns
  // at once instead of running again for each.
  return read_campaigns(*connection, std::nullopt);
}

}  // namespace quillmarsh::commands
