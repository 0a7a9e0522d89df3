// The inbox list and folder counts over 100,000 stored messages of about 5 KB: list_incoming_emails
// (folder "all", with no search, a search that one message in twenty matches and one that matches
// none) with its JSON answer, and list_inbox_folder_counts, each next to the same SELECT run bare
// through the SQLite C API (rows read, nothing built).
// Targets: each command within 2 times its bare query; the list under 100 ms, a search under 200 ms.
//   bench_inbox_list [messages]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "inbox/inbox_commands.hpp"
#include "bench_support.hpp"
#include "storage/db.hpp"
#include "storage/models/json.hpp"

namespace {

using namespace quillmarsh;
using bench::best_of;
using bench::run;

// Opens the file, runs the statement and reads every column of every row; the bytes read.
std::size_t bare(const std::string& path, const imap_client::IncomingListQuery& query) {
  sqlite3* db = nullptr;
  // READWRITE without the CREATE flag makes a missing file an error instead of a new empty
  // database. Opening, preparing and closing all happen in here, so main's timing of the bare
  // query pays for them on every run.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 0;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  std::size_t bytes = 0;
  if (sqlite3_prepare_v2(db, query.sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    // A parameter left unbound is NULL in SQLite, so a query for no particular account simply
    // skips this bind.
    if (query.account_id) sqlite3_bind_int64(statement, 1, *query.account_id);
    // An empty search leaves the pattern as "%%", and then parameter 2 stays NULL too. The
    // condition must agree with the SQL that incoming_list_query builds.
    if (query.pattern != "%%") sqlite3_bind_text(statement, 2, query.pattern.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        (void)sqlite3_column_text(statement, i);
        // The length is asked for after the text call, which first converts numbers to text, so an
        // integer column holding 120 counts as 3 bytes.
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      }
    }
  }
  // Finalizing a null statement does nothing, so a failed prepare can fall through to here and
  // still close the connection.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bytes;
}

// Runs the folder count SELECT once and adds up its row into one figure that main compares with
// the command's own total. A file that cannot be opened gives -1, which no sum of counts can
// equal.
std::int64_t bare_counts(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* statement = nullptr;
  std::int64_t total = 0;
  if (sqlite3_prepare_v2(db, imap_client::kInboxFolderCountsSql.data(),
                         static_cast<int>(imap_client::kInboxFolderCountsSql.size()), &statement, nullptr) == SQLITE_OK) {
    // NULL stands for no chosen account, matching the std::nullopt that main passes to
    // list_inbox_folder_counts.
    sqlite3_bind_null(statement, 1);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // The 8 matches the eight fields main adds up; a folder added to the query has to be added
      // in both places. Only the sum is compared, so column order does not matter.
      for (int i = 0; i < 8; ++i) total += sqlite3_column_int64(statement, i);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100'000;
  bench::BenchStore store;
  if (!store.ok()) return 1;
  const Database* database = &store.database();
  {
    // Every column is derived from i, so each run gets the same mailbox. Row 42 belongs to account
    // 1, is unread and starred, and lies in 'sent'. Each step of i is ten minutes older, so
    // 100,000 rows span about 694 days. Invoice rows have i ending in 3 and therefore all land in
    // 'inbox'.
    auto c = database->connect();
    if (!c) return 1;
    // About 3 KB of text, 2 KB of HTML, a 180-character snippet; one in twenty mentions an invoice.
    const bool ok =
        run(*c, "BEGIN") &&
        run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
                "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                "verification_recipient) SELECT i, 'Account ' || i, 'h', 25, 'none', 'u', 'a' || i || '@example.com', "
                "'me@example.com' FROM n") &&
        run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(messages) +
                    ") INSERT INTO incoming_emails (smtp_account_id, uid, message_id, sender_name, sender_email, "
                    "to_line, subject, received_at, snippet, text_body, html_body, attachments_json, is_read, "
                    "is_starred, local_folder, is_important, is_pinned) SELECT 1 + i % 3, i, 'm' || i || '@x', "
                    "'Sender ' || (i % 97), 's' || (i % 97) || '@example.com', 'me@example.com', "
                    "CASE WHEN i % 20 = 3 THEN 'Your invoice ' || i ELSE 'Message ' || i END, "
                    "strftime('%Y-%m-%dT%H:%M:%SZ', 1765000000 - i * 600, 'unixepoch'), substr(printf('%.180c', 'x'), 1, 180), "
                    "printf('%.3000c', 't'), printf('%.2000c', 'h'), "
                    "'[{\"id\":null,\"filename\":\"a.pdf\",\"contentType\":\"application/pdf\",\"sizeBytes\":10}]', "
                    "i % 2, i % 7 = 0, CASE i % 10 WHEN 0 THEN 'trash' WHEN 1 THEN 'spam' WHEN 2 THEN 'sent' "
                    "ELSE 'inbox' END, i % 11 = 0, i % 500 = 0 FROM n") &&
        run(*c, "COMMIT") && run(*c, "ANALYZE");
    // The && chain stops at the first failure, so COMMIT runs only after both inserts worked.
    // ANALYZE comes last because it gathers the planner's statistics from the filled tables.
    if (!ok) return 1;
  }
  const std::string path = database->path().string();
  bool within = true;
  for (const std::string search : {"", "invoice", "no such words"}) {
    // Built from the same arguments as the command below and outside the clock, so both sides
    // answer the same question.
    auto query = imap_client::incoming_list_query(std::nullopt, search, false, "all");
    if (!query) return 1;
    std::size_t json_bytes = 0, rows = 0, bare_bytes = 0;
    // Writing the JSON is inside the timed work. The sizes are assigned, not added, so repeated
    // runs leave the figures of a single run.
    const double listed = best_of(15, [&] {
      auto list = imap_client::list_incoming_emails(*database, std::nullopt, search, false, "all");
      if (!list) std::exit(1);
      rows = list->size();
      json_bytes = models::to_json_text(*list).size();
    });
    const double bare_time = best_of(15, [&] { bare_bytes = bare(path, *query); });
    const double ratio = listed / bare_time;
    std::printf("list_incoming_emails (all, search \"%s\"): %.2f ms, %zu rows, %zu bytes of JSON\n", search.c_str(),
                listed, rows, json_bytes);
    std::printf("  bare SELECT:                            %.2f ms, %zu bytes read\n", bare_time, bare_bytes);
    const std::string path_name = "inbox list at " + std::to_string(messages) +
                                  (search.empty() ? std::string() : ", search \"" + search + "\"");
    // bench::row stands left of && so that it still runs, and reports its line, after an earlier
    // target was missed. With the operands swapped, the first miss would silence the later rows.
    within = bench::row(path_name + " (beside its bare SELECT)", bench::ms(listed), bench::ms(bare_time), ratio,
                        "at most 2x", ratio <= 2.0) && within;
    const double limit = search.empty() ? 100.0 : 200.0;
    // There is no yardstick here, so the ratio is the share of the limit used: 50 ms against 100
    // ms gives 0.5.
    within = bench::row(path_name, bench::ms(listed), "-", listed / limit,
                        "under " + bench::ms(limit), listed < limit) && within;
  }
  std::int64_t counted = 0, bare_total = 0;
  // The JSON text is thrown away, but its cost belongs to the command's time.
  const double counts = best_of(15, [&] {
    auto c = imap_client::list_inbox_folder_counts(*database, std::nullopt);
    if (!c) std::exit(1);
    counted = c->inbox + c->starred + c->all_mail + c->drafts + c->important + c->sent + c->spam + c->trash;
    (void)models::to_json_text(*c);
  });
  const double bare_time = best_of(15, [&] { bare_total = bare_counts(path); });
  std::printf("list_inbox_folder_counts: %.2f ms; bare SELECT %.2f ms\n", counts, bare_time);
  within = bench::row("inbox folder counts at " + std::to_string(messages), bench::ms(counts), bench::ms(bare_time),
                      counts / bare_time, "at most 2x", counts / bare_time <= 2.0) && within;
  // Differing totals mean the two sides did not count the same thing, so this exits with 1, as a
  // failed setup does; 2 is kept for a missed target.
  if (counted != bare_total) return 1;
  return within ? 0 : 2;
}
