/*
 * Builds the SQL that picks a campaign's recipients and runs it, either as a count or as an insert
 * of delivery rows. Both statements join the same tables and apply the same eligibility clause,
 * and they part over suppressed contacts: the count leaves them out, the insert stores them as
 * 'suppressed'. The fragments fit together through the aliases `c` and `campaign` and the campaign
 * id in ?1, so a change to one of those names must reach the others.
 */
#include "sending/campaign_recipients.hpp"

#include <string>

namespace quillmarsh::campaign_recipients {

// A deleted contact keeps its row (and may keep list rows written by older versions): it is never
// a recipient, whatever the status filter says.
const std::string_view kEligibleContact = R"(
    (campaign.recipient_status_filter = 'all' OR c.status = campaign.recipient_status_filter)
    AND (campaign.recipient_consent_filter = 'all'
         OR (campaign.recipient_consent_filter = 'opt_in' AND c.consent IN ('opt_in', 'unknown'))
         OR (campaign.recipient_consent_filter = 'opt_out' AND c.consent = 'opt_out'))
    AND c.archived_at IS NULL
    AND c.email <> ''
    AND c.verification_status NOT IN ('invalid', 'incomplete')
    AND c.status <> 'deleted')";

namespace {

// suppressions.email compares without case (ASCII, as lower() folds), so the index serves.
constexpr std::string_view kSuppressed = R"(EXISTS (
    SELECT 1 FROM suppressions s
    WHERE s.email = c.email
      AND (s.scope = 'global'
           OR (s.scope = 'list' AND s.list_id IN (SELECT list_id FROM campaign_lists WHERE campaign_id = ?1)))))";

// Ends in AND, so a condition has to follow directly. A contact on two of the campaign's lists
// comes out of this join twice, hence the DISTINCT in both statements.
constexpr std::string_view kRecipientsFrom = R"(
    FROM campaign_lists cl
    JOIN campaigns campaign ON campaign.id = cl.campaign_id
    JOIN list_contacts lc ON lc.list_id = cl.list_id
    JOIN contacts c ON c.id = lc.contact_id
    WHERE cl.campaign_id = ?1 AND )";

std::string count_sql() {
  std::string sql = "SELECT COUNT(DISTINCT c.id) AS eligible";
  sql.append(kRecipientsFrom).append(kEligibleContact).append(" AND NOT ").append(kSuppressed);
  return sql;
}

std::string insert_sql() {
  // OR IGNORE passes over a contact whose delivery would break a uniqueness rule, which lets the
  // insert run again after lists have grown.
  std::string sql =
      "INSERT OR IGNORE INTO deliveries (campaign_id, contact_id, status) "
      "SELECT DISTINCT ?1, c.id, CASE WHEN ";
  sql.append(kSuppressed).append(" THEN 'suppressed' ELSE 'pending' END");
  sql.append(kRecipientsFrom).append(kEligibleContact);
  return sql;
}

}  // namespace

db::DbResult<std::int64_t> eligible_count(db::Connection& connection, std::int64_t campaign_id) {
  static const std::string sql = count_sql();
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, campaign_id);
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? statement->get_int("eligible") : 0;
}

db::DbResult<std::int64_t> insert_deliveries(db::Connection& connection, std::int64_t campaign_id) {
  static const std::string sql = insert_sql();
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, campaign_id);
  return statement->run();
}

std::optional<std::string> validate_filters(std::string_view consent_filter, std::string_view status_filter) {
  // An unlisted consent value would match no branch of kEligibleContact and leave the campaign
  // without recipients. Consent is checked first, so two bad values give the consent message.
  if (consent_filter != "all" && consent_filter != "opt_in" && consent_filter != "opt_out") {
    return "Choose All, Opt-in (including Unknown), or Opt-out for consent.";
  }
  if (status_filter != "all" && status_filter != "subscribed" && status_filter != "unsubscribed") {
    return "Choose All, Subscribe, or Unsubscribe for contact status.";
  }
  return std::nullopt;
}

}  // namespace quillmarsh::campaign_recipients
