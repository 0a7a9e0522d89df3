/*
 * Builds the SQL that counts one account's messages on one UTC day, and runs it for a single
 * account. The public count functions differ only in whether they pass a day on to the shared
 * helper. The column text splices its arguments in as SQL, so they must be expressions or
 * placeholders and not plain values.
 */
#include "storage/daily_sent_count.hpp"

#include <optional>

namespace quillmarsh {

namespace {

// Timestamps are UTC texts beginning 'YYYY-MM-DD', so the day is [day, next day) in text order;
// comparing date(column) instead would hide the column from its index.
std::string within_day(std::string_view column, std::string_view utc_day) {
  // For '2024-03-31' the upper bound is '2024-04-01', so '2024-03-31 23:59:59' counts and
  // '2024-04-01 00:00:00' does not.
  std::string day(utc_day);
  return std::string(column) + " >= " + day + " AND " + std::string(column) + " < date(" + day + ", '+1 day')";
}

Result<DailySentCounts> count(db::Connection& connection, std::int64_t account_id,
                              std::optional<std::string_view> utc_day) {
  // Numbered placeholders let one bound value serve every place where the text repeats ?1 or ?2.
  const std::string sql = "SELECT " + daily_sent_count_columns("?1", utc_day ? "?2" : "date('now')");
  auto statement = connection.prepare(sql);
  if (!statement) return db::unable("count the messages sent today", statement.error());
  statement->bind(1, account_id);
  // Without a day the text has no ?2, and binding it would be a range error that step() reports.
  if (utc_day) statement->bind(2, *utc_day);
  auto row = statement->step();
  if (!row) return db::unable("count the messages sent today", row.error());
  DailySentCounts counts;
  if (*row) {
    counts.campaign = statement->get_int("campaign_sent_today");
    counts.usage = statement->get_int("test_sent_today");
    counts.carvello = statement->get_int("carvello_sent_today");
  }
  return counts;
}

}  // namespace

// SUM over no rows is NULL, and NULL plus a number is NULL. Without COALESCE, an account with 12
// deliveries and no tally would read as 0 instead of 12.
std::string daily_sent_count_columns(std::string_view account_id, std::string_view utc_day) {
  const std::string id(account_id);
  // Successes whose delivery rows were removed since still count, through their day's tally.
  return "((SELECT COUNT(*) FROM deliveries AS daily_d WHERE daily_d.smtp_account_id = " + id +
         " AND daily_d.status = 'successful' AND " + within_day("daily_d.sent_at", utc_day) +
         ") + (SELECT COALESCE(SUM(daily_r.sent_count), 0) FROM removed_campaign_sends AS daily_r "
         "WHERE daily_r.smtp_account_id = " + id + " AND daily_r.sent_on = " + std::string(utc_day) +
         ")) AS campaign_sent_today, "
         "(SELECT COUNT(*) FROM smtp_usage_events AS daily_u WHERE daily_u.smtp_account_id = " + id + " AND " +
         within_day("daily_u.created_at", utc_day) +
         ") AS test_sent_today, "
         "(SELECT COUNT(*) FROM integration_deliveries AS daily_i WHERE daily_i.smtp_account_id = " + id +
         " AND daily_i.source_app = 'carvello' AND daily_i.status = 'successful' AND " +
         within_day("daily_i.sent_at", utc_day) + ") AS carvello_sent_today";
}

Result<DailySentCounts> count_sent_today(db::Connection& connection, std::int64_t account_id) {
  return count(connection, account_id, std::nullopt);
}

Result<DailySentCounts> count_sent_on(db::Connection& connection, std::int64_t account_id, std::string_view utc_day) {
  return count(connection, account_id, utc_day);
}

}  // namespace quillmarsh
