#pragma once
// The SMTP accounts a campaign sends through, with their usage, in rotation order, and the test
// that keeps those still under their limits.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/smtp_account.hpp"

namespace quillmarsh::worker {

struct SendingAccount {
  models::SmtpAccount account;  // with the day's usage; never the password
  std::int64_t campaign_limit = 0;
  std::int64_t campaign_sent = 0;  // this campaign's successes through the account, every day
};

// Enabled for the campaign, active and verified, ascending account id.
Result<std::vector<SendingAccount>> sending_accounts(db::Connection& connection, std::int64_t campaign_id);

// The accounts still under the campaign limit and, unless ignored, the daily limit; order kept.
std::vector<SendingAccount> usable_accounts(std::vector<SendingAccount> accounts, bool ignore_daily_limits);

}  // namespace quillmarsh::worker
