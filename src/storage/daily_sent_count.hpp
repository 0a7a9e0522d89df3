#pragma once
// What an SMTP account has sent on one UTC day, the figure its daily limit is measured against:
// successful campaign deliveries (those whose rows were removed since included), every usage event (test, verification and individual sends) and
// successful invoicing-app deliveries. The day is a half-open range of stored UTC timestamp texts,
// so the (account, time) indexes serve every count whatever the machine's time zone.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/db.hpp"

namespace quillmarsh {

struct DailySentCounts {
  std::int64_t campaign = 0;  // deliveries with status 'successful'
  std::int64_t usage = 0;     // smtp_usage_events of any type
  std::int64_t carvello = 0;  // integration_deliveries of 'carvello' with status 'successful'
  std::int64_t total() const { return campaign + usage + carvello; }
  bool operator==(const DailySentCounts&) const = default;
};

// The three counts as SQL columns campaign_sent_today, test_sent_today and carvello_sent_today, for
// the account named by `account_id` (an SQL expression such as "a.id" or "?1") on the UTC day given
// by `utc_day` (an SQL expression yielding 'YYYY-MM-DD'; the database's current UTC date by default).
// Account lists embed these columns so every reader counts the same way.
std::string daily_sent_count_columns(std::string_view account_id, std::string_view utc_day = "date('now')");

// The counts of the current UTC day, on the caller's connection (inside its transaction, if any).
Result<DailySentCounts> count_sent_today(db::Connection& connection, std::int64_t account_id);
// The counts of the given UTC day, 'YYYY-MM-DD'.
Result<DailySentCounts> count_sent_on(db::Connection& connection, std::int64_t account_id, std::string_view utc_day);

}  // namespace quillmarsh
