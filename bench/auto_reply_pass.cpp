// The idle auto-reply pass, which runs after every monitor cycle (every 10 seconds).
// A store of 100,000 messages (50,000 answered, half of them since the start; the other 50,000
// older than the start and never taken up), 100,000 contacts and 50,000 history rows. An idle
// pass is timed beside one read of every stored sender address (SELECT count(*) FROM
// incoming_emails WHERE sender_email <> '') through the sqlite3 C API, in the same run.
// Target: the idle pass takes at most 0.25 times that read.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auto_reply/pass.hpp"
#include "bench_support.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

bool run(db::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
  return bool(done);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // bench_auto_reply_pass [messages]: half answered (half of those since the start), half older.
  const int messages = argc > 1 ? std::max(4, std::atoi(argv[1])) : 100'000;
  const std::string all = std::to_string(messages), half = std::to_string(messages / 2),
                    quarter = std::to_string(messages / 4);
  char pattern[] = "/tmp/qm-auto-reply-pass-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  auto database = Database::initialize(folder / "data");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  const std::string started_at = "2026-06-01T00:00:00+00:00";
  {
    auto c = database->connect();
    if (!c) return 1;
    // Messages 1..50,000 are answered (received every minute around the start); 50,001..100,000
    // came before the start. A text body of 1,200 and an HTML body of 2,400 bytes, as short mail has.
    const bool ok =
        run(*c, "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                "verification_recipient) VALUES (1, 'Desk', '127.0.0.1', 25, 'none', 'desk', 'desk@example.com', 'x')") &&
        run(*c, "INSERT INTO auto_reply_account_settings (smtp_account_id, mode, enabled, activated_at) "
                "VALUES (1, 'rule', 1, '2000-01-01 00:00:00')") &&
        run(*c, "BEGIN") &&
        run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + all + ") "
                "INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, subject, text_body, "
                "html_body, received_at) SELECT 1, i, 'Sender ' || i, 's' || i || '@example.com', 'Question ' || i, "
                "printf('%.1200c', 'x'), printf('<p>%.2400c</p>', 'x'), strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-06-01', "
                "CASE WHEN i <= " + half + " THEN (i - " + quarter + ") ELSE -(i) END || ' minutes') FROM n") &&
        run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + all + ") "
                "INSERT INTO contacts (email, first_name, language_code, consent_source) "
                "SELECT 's' || i || '@example.com', 'C' || i, 'en', 'bench' FROM n") &&
        run(*c, "INSERT INTO auto_reply_history (incoming_email_id, smtp_account_id, mode, sender_email, subject, "
                "action, status, attempt_count, sent_at) SELECT id, 1, 'rule', sender_email, subject, 'reply', 'sent', 1, "
                "datetime('now', '-2 days') FROM incoming_emails WHERE uid <= " + half) &&
        run(*c, "COMMIT") && run(*c, "ANALYZE");
    if (!ok) return 1;
  }

  runtime::Runtime runtime{runtime::Runtime::Sizes{2, 2}};
  std::vector<double> pass_ms, read_ms;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(database->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  std::int64_t senders = 0;
  for (int round = 0; round < 7; ++round) {
    const auto read_start = Clock::now();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM incoming_emails WHERE sender_email <> ''", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) senders = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    read_ms.push_back(ms_since(read_start));

    const auto pass_start = Clock::now();
    auto lines = runtime.block_on(auto_reply::process_pending(*database, started_at));
    pass_ms.push_back(ms_since(pass_start));
    if (!lines || !lines->empty()) {
      std::fprintf(stderr, "the idle pass was not idle: %s\n", lines ? lines->front().c_str() : lines.error().c_str());
      return 1;
    }
  }
  sqlite3_close(raw);
  const double pass = median(pass_ms), read = median(read_ms);
  std::printf("stored senders read:  %8.2f ms (%lld rows)\n", read, static_cast<long long>(senders));
  std::printf("idle auto-reply pass: %8.2f ms (median of 7)\n", pass);
  std::printf("ratio:                %8.3f (target at most 0.25)\n", pass / read);
  const bool met = bench::row("idle auto-reply pass at " + all + " messages", bench::ms(pass), bench::ms(read) + " sender read",
                              pass / read, "at most 0.25x", pass <= 0.25 * read);
  std::error_code ignored;
  if (std::getenv("QUILLMARSH_BENCH_KEEP")) {
    std::printf("store kept in %s\n", folder.c_str());
  } else {
    std::filesystem::remove_all(folder, ignored);
  }
  return met ? 0 : 2;
}
