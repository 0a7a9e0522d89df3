/*
 * Reads a campaign's SMTP accounts with their usage in one query, then drops in memory those that
 * have reached a limit. The query decides by flags (enabled, active, verified) and sets the order;
 * the filter looks only at counts, so an account at its limit still comes back from the first
 * step. The counts are those of the moment of reading: later sends show only after another read.
 */
#include "sending/accounts.hpp"

#include <algorithm>
#include <string>

#include "storage/daily_sent_count.hpp"

namespace quillmarsh::worker {

namespace {

// Every count is a range over an index: deliveries by (campaign, account, status), and the day's
// counts by (account, time).
std::string rotation_sql() {
  // The three `..._sent_today` columns read by name below come from daily_sent_count_columns, so
  // its column names and those reads must change together.
  return "SELECT a.id, a.name, a.provider, a.host, a.port, a.security, a.username, a.from_email, a.reply_to_email, "
         "a.from_name, a.default_limit, " +
         daily_sent_count_columns("a.id") +
         ", a.is_active, a.is_verified, a.verification_recipient, a.last_tested_at, a.created_at, csa.campaign_limit, "
         "(SELECT COUNT(*) FROM deliveries d WHERE d.campaign_id = csa.campaign_id AND d.smtp_account_id = a.id "
         "AND d.status = 'successful') AS campaign_sent "
         "FROM campaign_smtp_accounts csa JOIN smtp_accounts a ON a.id = csa.smtp_account_id "
         "WHERE csa.campaign_id = ?1 AND csa.enabled = 1 AND a.is_active = 1 AND a.is_verified = 1 ORDER BY a.id";
}

}  // namespace

Result<std::vector<SendingAccount>> sending_accounts(db::Connection& connection, std::int64_t campaign_id) {
  // Assembled on the first call only; later calls hand prepare_cached the same text.
  static const std::string sql = rotation_sql();
  auto statement = connection.prepare_cached(sql);
  if (!statement) return db::unable("prepare SMTP rotation", statement.error());
  statement->bind(1, campaign_id);
  std::vector<SendingAccount> accounts;
  for (;;) {
    auto row = statement->step();
    // An error after some rows discards the accounts already read: the caller gets the whole list
    // or a failure, and the wording tells which step failed.
    if (!row) return db::unable(accounts.empty() ? "read SMTP rotation" : "read an SMTP rotation account", row.error());
    if (!*row) break;
    SendingAccount item;
    auto& a = item.account;
    a.id = statement->get_int("id");
    a.name = statement->get_text("name");
    a.provider = statement->get_text("provider");
    a.host = statement->get_text("host");
    a.port = statement->get_int("port");
    a.security = statement->get_text("security");
    a.username = statement->get_text("username");
    a.from_email = statement->get_text("from_email");
    a.reply_to_email = statement->get_text("reply_to_email");
    a.from_name = statement->get_text("from_name");
    a.default_limit = statement->get_int("default_limit");
    a.campaign_sent_today = statement->get_int("campaign_sent_today");
    a.test_sent_today = statement->get_int("test_sent_today");
    a.carvello_sent_today = statement->get_int("carvello_sent_today");
    // One daily limit covers all three kinds of mail: 40 campaign, 5 test and 3 carvello sends
    // count as 48.
    a.sent_today = a.campaign_sent_today + a.test_sent_today + a.carvello_sent_today;
    a.is_active = statement->get_bool("is_active");
    a.is_verified = statement->get_bool("is_verified");
    a.verification_recipient = statement->get_text("verification_recipient");
    a.last_tested_at = statement->get_optional_text("last_tested_at");
    a.created_at = statement->get_text("created_at");
    item.campaign_limit = statement->get_int("campaign_limit");
    item.campaign_sent = statement->get_int("campaign_sent");
    accounts.push_back(std::move(item));
  }
  return accounts;
}

std::vector<SendingAccount> usable_accounts(std::vector<SendingAccount> accounts, bool ignore_daily_limits) {
  std::erase_if(accounts, [&](const SendingAccount& item) {
    // Reaching the limit is enough: with a limit of 100, 99 sent stays and 100 goes, and a limit
    // of 0 always excludes. This test applies even when daily limits are ignored.
    if (item.campaign_sent >= item.campaign_limit) return true;
    return !ignore_daily_limits && item.account.sent_today >= item.account.default_limit;
  });
  return accounts;
}

}  // namespace quillmarsh::worker
