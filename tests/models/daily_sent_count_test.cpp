/*
 * Checks how many mails an account has sent on one day, added up from deliveries, usage events and
 * integration deliveries. The fixture seeds accounts, a campaign and contacts, and the tests add
 * rows dated around midnight before asking for counts. Day limits are in UTC, as SQLite's date
 * functions are, so the process time zone is varied to show that it has no effect. The last test
 * reads SQLite's query plan to make sure that the counts go through indexes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "storage/daily_sent_count.hpp"
#include "storage/db.hpp"
#include "models/database_fixture.hpp"

namespace quillmarsh {
namespace {

// Sets TZ for the test's lifetime and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; the destructor needs the same call after it changes
    // the variable back.
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means that TZ was not set at all, which differs from set to an empty text and is undone
  // with unsetenv.
  std::optional<std::string> old_;
};

class DailySentCount : public test::InitializedDatabase {
 protected:
  void SetUp() override {
    // Must come first: it opens the connection that exec uses.
    InitializedDatabase::SetUp();
    // Two accounts; account 1 sends, account 2 only adds noise that must not count for 1.
    exec(R"(
      INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient)
        VALUES (1, 'A', 'h', 25, 'none', 'u', 'a@x.y', 'v@x.y'), (2, 'B', 'h', 25, 'none', 'u', 'b@x.y', 'v@x.y');
      INSERT INTO email_lists (id, name) VALUES (1, 'L');
      INSERT INTO campaigns (id, name, subject, list_id) VALUES (1, 'C', 'S', 1);
    )");
    for (int i = 1; i <= 8; ++i) {
      exec("INSERT INTO contacts (id, email, consent_source) VALUES (" + std::to_string(i) + ", 'c" +
           std::to_string(i) + "@x.y', 'form')");
    }
  }

  // status is put in quotes here, but sent_at goes in as a bare SQL expression. Callers can
  // therefore pass datetime('now') or NULL, and a fixed time has to bring its own quotes, as in
  // "'2024-02-29 00:00:00'".
  void delivery(int contact, int account, const char* status, const char* sent_at) {
    exec("INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) VALUES (1, " +
         std::to_string(contact) + ", " + std::to_string(account) + ", '" + status + "', " + sent_at + ")");
  }

  // One of each kind today and yesterday, the day's edges included.
  void fill() {
    delivery(1, 1, "successful", "datetime('now')");
    delivery(2, 1, "failed", "datetime('now')");
    delivery(3, 1, "successful", "datetime(date('now'), '-1 second')");  // 23:59:59 yesterday
    delivery(4, 1, "successful", "date('now') || ' 00:00:00'");
    delivery(5, 2, "successful", "datetime('now')");
    delivery(6, 1, "pending", "NULL");
    exec(R"(
      INSERT INTO smtp_usage_events (smtp_account_id, usage_type, created_at) VALUES
        (1, 'verification', datetime('now')), (1, 'individual', datetime('now')),
        (1, 'test', datetime('now', '-1 day')), (2, 'test', datetime('now'));
      INSERT INTO integration_deliveries
          (source_app, source_kind, source_id, display_number, smtp_account_id, recipient, status, sent_at) VALUES
        ('carvello', 'invoice', '1', 'INV-1', 1, 'r@x.y', 'successful', datetime('now')),
        ('carvello', 'invoice', '2', 'INV-2', 1, 'r@x.y', 'failed', datetime('now')),
        ('carvello', 'invoice', '3', 'INV-3', 1, 'r@x.y', 'successful', datetime('now', '-1 day'));
    )");
  }
};

TEST_F(DailySentCount, CountsOnlyTodaysSuccessesOfTheAccountInAnyTimeZone) {
  fill();
  // For account 1, deliveries 1 and 4 count, then the verification and individual events, then
  // INV-1: 2 + 2 + 1 = 5. Failed, pending and yesterday's rows drop out.
  const DailySentCounts expected{2, 2, 1};
  // Kiritimati is 14 hours ahead of UTC and Etc/GMT+12 is 12 hours behind, despite its sign. At
  // any moment at least one of them has a local date other than the UTC date, so a count by local
  // day would fail at any hour.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "Etc/GMT+12", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    TimeZone tz(zone);
    auto counts = count_sent_today(*connection_, 1);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(*counts, expected);
    EXPECT_EQ(counts->total(), 5);
  }
  auto other = count_sent_today(*connection_, 2);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, (DailySentCounts{1, 1, 0}));
  // An account without rows gives zeros, not an error.
  auto nobody = count_sent_today(*connection_, 99);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->total(), 0);
}

TEST_F(DailySentCount, AGivenDayCountsThatDayOnly) {
  // The day includes its first second and ends before the next midnight. After 2024-02-29 comes
  // 2024-03-01, so the leap day must not run over into March.
  exec("INSERT INTO smtp_usage_events (smtp_account_id, usage_type, created_at) VALUES "
       "(1, 'test', '2024-02-29 23:59:59'), (1, 'test', '2024-03-01 00:00:00'), (1, 'test', '2024-02-28 23:59:59')");
  delivery(1, 1, "successful", "'2024-02-29 00:00:00'");
  auto counts = count_sent_on(*connection_, 1, "2024-02-29");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (DailySentCounts{1, 1, 0}));
}

TEST_F(DailySentCount, EveryCountUsesAnIndex) {
  // The statement is only planned, so ?1 can stay unbound.
  auto plan = connection_->prepare("EXPLAIN QUERY PLAN SELECT " + daily_sent_count_columns("?1"));
  ASSERT_TRUE(plan) << plan.error().message;
  std::string details;
  for (;;) {
    auto row = plan->step();
    ASSERT_TRUE(row) << row.error().message;
    if (!*row) break;
    details += plan->get_text("detail") + "\n";
  }
  // SQLite prints > in a plan for >= too, so this text does not contradict midnight being counted.
  // Renaming an index or a daily_ alias in the query means changing these texts.
  EXPECT_NE(details.find("SEARCH daily_d USING COVERING INDEX idx_deliveries_account_successful (smtp_account_id=? AND sent_at>? AND sent_at<?)"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("SEARCH daily_u USING COVERING INDEX idx_smtp_usage_account_date (smtp_account_id=? AND created_at>? AND created_at<?)"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("SEARCH daily_i USING INDEX idx_integration_deliveries_account_sent_at (smtp_account_id=? AND sent_at>? AND sent_at<?)"),
            std::string::npos)
      << details;
  EXPECT_EQ(details.find("SCAN daily_"), std::string::npos) << details;
}

}  // namespace
}  // namespace quillmarsh
