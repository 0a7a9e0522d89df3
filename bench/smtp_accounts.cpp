// The account list with today's counters: 20 accounts over 1,000,000 deliveries and 100,000 usage
// events (a tenth of each today), through list_smtp_accounts, next to a bare SQLite program that opens
// a connection and counts the same figures with range predicates on the same indexes.
// Target: the list at most 1.5 times the bare time.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/accounts/smtp_accounts.hpp"
#include "bench_support.hpp"
#include "storage/db.hpp"

namespace {

using namespace quillmarsh;
using bench::best_of;
using bench::run;

// Opens the file and counts each account's three figures of today, as a hand-written program would.
std::int64_t bare_counts(const std::string& path) {
  // The open and close sit inside this function, so each timed call pays for a fresh connection.
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
  sqlite3_busy_timeout(db, 5000);
  // The date columns stand bare on one side of each comparison, so an index on them can serve the
  // range. The ranges are half-open: midnight today counts, midnight tomorrow does not.
  // date('now') is in UTC, as are the seeded times.
  const char* sql =
      "SELECT a.id, a.name, "
      "(SELECT COUNT(*) FROM deliveries d WHERE d.smtp_account_id = a.id AND d.status = 'successful' "
      "AND d.sent_at >= date('now') AND d.sent_at < date('now', '+1 day')), "
      "(SELECT COUNT(*) FROM smtp_usage_events u WHERE u.smtp_account_id = a.id "
      "AND u.created_at >= date('now') AND u.created_at < date('now', '+1 day')), "
      "(SELECT COUNT(*) FROM integration_deliveries i WHERE i.smtp_account_id = a.id AND i.source_app = 'carvello' "
      "AND i.status = 'successful' AND i.sent_at >= date('now') AND i.sent_at < date('now', '+1 day')) "
      "FROM smtp_accounts a ORDER BY a.created_at DESC";
  // Stays null if the prepare fails; the total is then 0 and sqlite3_finalize accepts the null.
  sqlite3_stmt* statement = nullptr;
  std::int64_t total = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      total += sqlite3_column_int64(statement, 2) + sqlite3_column_int64(statement, 3) +
               sqlite3_column_int64(statement, 4);
    }
  }
  // Must come before the close, because sqlite3_close refuses with SQLITE_BUSY while a statement
  // is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  // Integer division, but the recursive seed queries emit their first row before testing the
  // limit, so a count of 0 still inserts one row.
  const int usage = deliveries / 10;
  bench::BenchStore store;
  if (!store.ok()) return 1;
  const Database* database = &store.database();
  {
    auto c = database->connect();
    if (!c) return 1;
    // Every tenth row falls on today; the rest spread over the past 300 days.
    const std::string when = "CASE WHEN i % 10 = 0 THEN datetime('now', 'start of day', '+' || (i % 86000) || "
                             "' seconds') ELSE datetime('now', '-' || (1 + i % 300) || ' days') END";
    // The chain stops at the first failure, and parent rows go in before the deliveries that name
    // their ids. With 1,000,000 deliveries, 100,000 fall today; 14,285 of those have i divisible
    // by 70 and are 'failed', leaving 85,715, and 10,000 usage events bring the total to 95,715.
    // Since i is a multiple of 10 for today's rows, 1 + i % 20 puts them all on accounts 1 and 11.
    // ANALYZE follows the commit so the planner has statistics for the full tables.
    bool ok = run(*c, "INSERT INTO email_lists (id, name) VALUES (1, 'L')") &&
              run(*c, "INSERT INTO campaigns (id, name, subject, list_id) VALUES (1, 'C', 'S', 1)") &&
              run(*c, "BEGIN") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                      "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                      "verification_recipient, is_verified) SELECT i, 'A' || i, 'h', 25, 'none', 'u', "
                      "'a' || i || '@example.com', 'me@example.com', 1 FROM n") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(deliveries) +
                          ") INSERT INTO contacts (id, email, consent_source) SELECT i, 'r' || i || '@example.com', "
                          "'t' FROM n") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(deliveries) +
                          ") INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) "
                          "SELECT 1, i, 1 + i % 20, CASE WHEN i % 7 = 0 THEN 'failed' ELSE 'successful' END, " +
                          when + " FROM n") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(usage) +
                          ") INSERT INTO smtp_usage_events (smtp_account_id, usage_type, created_at) "
                          "SELECT 1 + i % 20, 'individual', " + when + " FROM n") &&
              run(*c, "COMMIT") && run(*c, "ANALYZE");
    if (!ok) return 1;
  }
  const std::string path = database->path().string();
  std::int64_t listed_total = 0, bare_total = 0;
  const double listed = best_of(20, [&] {
    auto accounts = commands::list_smtp_accounts(*database);
    if (!accounts || accounts->size() != 20) std::exit(1);
    // Reset on every pass, or repeated runs would add up and no longer match the bare total.
    listed_total = 0;
    for (const auto& a : *accounts) listed_total += a.sent_today;
  });
  const double bare = best_of(20, [&] { bare_total = bare_counts(path); });
  std::printf("list_smtp_accounts: %.2f ms (sent today %lld)\n", listed, static_cast<long long>(listed_total));
  std::printf("bare SQLite:        %.2f ms (sent today %lld)\n", bare, static_cast<long long>(bare_total));
  std::printf("ratio: %.2f (target at most 1.5)\n", listed / bare);
  // The exit status reports whether both sides counted the same, not whether the ratio met its
  // target. A bare run that cannot open the file yields -1, which fails this comparison.
  return listed_total == bare_total ? 0 : 1;
}
