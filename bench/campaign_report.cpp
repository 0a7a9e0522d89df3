// The Reports page's reads over one campaign of 300,000 deliveries to 300,000 contacts, each next to
// a bare baseline, all in one run:
//   the report command's answer (the page's first request: rows read, JSON text written) beside the
//     sqlite3 shell writing the same delivery rows with ".mode json": target at most 3 times, and the
//     program's peak resident memory while it answers: under 200 MB;
//   dashboard_summary beside the same seven counts through the bare SQLite library: at most 1.5 times;
//   export_campaign_report beside a bare libxlsxwriter loop writing the same cells: at most 1.5 times;
//   then, the campaign grown to 1,000,000 deliveries (the second argument, or twice the first), the page's own request
//     (one page of 100 deliveries with the total): a deep page (in the middle and at the end, after or
//     before a delivery id as the pager asks) beside the first page: at most 1.5 times; and the
//     program's peak resident memory while it answers, under 200 MB.
//   bench_campaign_report [deliveries] [grown deliveries]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/campaigns/campaign_report.hpp"
#include "storage/db.hpp"
#include "storage/models/json.hpp"

// The process's environment, passed on to posix_spawnp so that the sqlite3 child runs with the
// same variables as this program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;

// Returns false after printing the failing statement, which lets the setup chains below stop at
// the first error.
bool run(db::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
  return bool(done);
}

// Keeps the fastest round, the one least disturbed by other work on the machine. The result of the
// work is not seen here, so the callbacks that can fail end the process themselves. At least one
// round is needed for a real figure, or the starting value comes back.
template <class F>
double best_of(int rounds, F&& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// The sqlite3 shell writing the query's rows as JSON into `out`.
bool shell_json(const std::string& database, const std::string& sql, const std::filesystem::path& out) {
  // The open is carried out in the child, on its standard output, so this process keeps its own
  // output. Truncating means each round writes the file afresh.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The argument array wants writable char pointers, hence the local strings, which must live
  // until the spawn call returns. No command shell is involved, so the SQL travels as one argument
  // and its quotes need no escaping.
  std::string program = "sqlite3", mode = "-json", readonly = "-readonly";
  std::string db = database, query = sql;
  char* argv[] = {program.data(), readonly.data(), mode.data(), db.data(), query.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number, with 0 for success.
  const bool started = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waits only if the child was started, and accepts nothing but a normal exit with status 0; a
  // child killed by a signal counts as a failure.
  return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One statement with seven scalar subqueries, so a single step yields all the counts in one row.
// The last column adds the month's campaign and integration sends and is the one compared with
// dashboard_summary.
constexpr const char* kDashboardSql =
    "SELECT (SELECT COUNT(*) FROM smtp_accounts), (SELECT COUNT(*) FROM smtp_accounts WHERE is_verified = 1), "
    "(SELECT COUNT(*) FROM email_lists), "
    "(SELECT COUNT(*) FROM contacts WHERE status = 'subscribed' AND archived_at IS NULL AND consent <> 'opt_out' "
    "AND email <> '' AND verification_status NOT IN ('invalid', 'incomplete')), "
    "(SELECT COUNT(*) FROM campaigns WHERE status = 'draft'), (SELECT COUNT(*) FROM campaigns WHERE status = 'running'), "
    "(SELECT COUNT(*) FROM deliveries WHERE sent_at >= datetime('now', 'start of month') AND status = 'successful') + "
    "(SELECT COUNT(*) FROM integration_deliveries WHERE sent_at >= datetime('now', 'start of month') "
    "AND status = 'successful')";

// Opens the file and runs the seven counts, as a hand-written program would.
std::int64_t bare_dashboard(const std::string& path) {
  // Each call opens and closes its own connection, so the cost of opening the file and reading the
  // schema is part of the yardstick.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  // Stays -1 if the statement cannot be prepared or gives no row. A real count is never negative,
  // so the comparison in main notices the failure.
  std::int64_t sent = -1;
  if (sqlite3_prepare_v2(db, kDashboardSql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    // Column numbers start at 0, so 6 is the seventh count.
    sent = sqlite3_column_int64(statement, 6);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return sent;
}

// The report's cells written straight from memory, without widths or a move into place.
bool bare_workbook(const models::CampaignReport& report, const std::filesystem::path& path) {
  lxw_workbook_options options{};
  // In this mode libxlsxwriter writes out a row once a later one begins and keeps little in
  // memory. Cells therefore have to be written in rising row order, as both loops below do; a cell
  // for an earlier row would be lost.
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
  if (!workbook) return false;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Deliveries");
  const char* headers[] = {"Email", "Status", "SMTP account", "Attempts", "Provider response", "Error category",
                           "Queued at", "Sent at", "Next attempt at", "Updated at"};
  // Headers take row 0, so data starts at row 1. The bound of 10 has to match the header array and
  // the columns written for each delivery.
  for (lxw_col_t col = 0; col < 10; ++col) worksheet_write_string(sheet, 0, col, headers[col], nullptr);
  lxw_row_t row = 1;
  for (const auto& d : report.deliveries) {
    worksheet_write_string(sheet, row, 0, d.email.c_str(), nullptr);
    worksheet_write_string(sheet, row, 1, d.status.c_str(), nullptr);
    // A delivery without an account, such as the queued ones here, gives an empty string. With no
    // cell format libxlsxwriter skips an empty string, so no cell is stored.
    worksheet_write_string(sheet, row, 2, d.smtp_account_name ? d.smtp_account_name->c_str() : "", nullptr);
    worksheet_write_number(sheet, row, 3, static_cast<double>(d.attempt_count), nullptr);
    worksheet_write_string(sheet, row, 4, d.provider_response.c_str(), nullptr);
    worksheet_write_string(sheet, row, 5, d.error_category.c_str(), nullptr);
    worksheet_write_string(sheet, row, 6, d.queued_at.c_str(), nullptr);
    worksheet_write_string(sheet, row, 7, d.sent_at ? d.sent_at->c_str() : "", nullptr);
    worksheet_write_string(sheet, row, 8, d.next_attempt_at ? d.next_attempt_at->c_str() : "", nullptr);
    worksheet_write_string(sheet, row, 9, d.updated_at.c_str(), nullptr);
    ++row;
  }
  lxw_worksheet* second = workbook_add_worksheet(workbook, "Unsubscribes");
  const char* second_headers[] = {"Email", "Detected at", "IMAP account", "Attribution"};
  for (lxw_col_t col = 0; col < 4; ++col) worksheet_write_string(second, 0, col, second_headers[col], nullptr);
  // Row numbers belong to a sheet, so the second one starts again below its own header.
  row = 1;
  for (const auto& u : report.unsubscribes) {
    worksheet_write_string(second, row, 0, u.email.c_str(), nullptr);
    worksheet_write_string(second, row, 1, u.detected_at.c_str(), nullptr);
    worksheet_write_string(second, row, 2, u.account_name.c_str(), nullptr);
    worksheet_write_string(second, row, 3, u.attribution.c_str(), nullptr);
    ++row;
  }
  // Closing assembles the file and frees the workbook with its sheets, so none of these pointers
  // may be used afterwards. Most of the file's cost falls here, inside the timed call.
  return workbook_close(workbook) == LXW_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
  const int deliveries = argc > 1 ? std::atoi(argv[1]) : 300'000;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path folder = pattern;
  // Removes the folder whenever main returns, on the early error returns too. It is declared
  // before the database, so it is destroyed after it and the files go last.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};
  auto database = Database::initialize(folder / "data");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  const std::string n = std::to_string(deliveries);
  {
    auto c = database->connect();
    if (!c) return 1;
    // The text stops before the bound, and each statement adds its own, as in "20) INSERT".
    // Delivery 10 is pending with no account; 13 failed on account 14, 13 days ago; 65 is pending,
    // as the test for fifths comes before the one for thirteenths. The 1,000 unsubscribe entries
    // use 800 addresses, so 200 of them repeat an address.
    const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ";
    // Sends spread over the last 90 days; every fifth still queued without an account.
    bool ok = run(*c, "INSERT INTO email_lists (id, name) VALUES (1, 'L')") &&
              run(*c, "INSERT INTO campaigns (id, name, subject, list_id, status) VALUES (1, 'Spring Sale', 'S', 1, 'running')") &&
              run(*c, "BEGIN") &&
              run(*c, numbers + "20) INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, "
                                "verification_recipient, is_verified) SELECT i, 'Account ' || i, 'h', 25, 'none', 'u', "
                                "'a' || i || '@example.com', 'me@example.com', i % 2 FROM n") &&
              run(*c, numbers + n + ") INSERT INTO contacts (id, email, consent_source, consent) SELECT i, 'recipient' || i || "
                                    "'@example.com', 't', CASE WHEN i % 9 = 0 THEN 'opt_out' ELSE 'opt_in' END FROM n") &&
              run(*c, numbers + n + ") INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, "
                                    "attempt_count, provider_response, sent_at) SELECT 1, i, "
                                    "CASE WHEN i % 5 = 0 THEN NULL ELSE 1 + i % 20 END, "
                                    "CASE WHEN i % 5 = 0 THEN 'pending' WHEN i % 13 = 0 THEN 'failed' ELSE 'successful' END, "
                                    "i % 3, CASE WHEN i % 5 = 0 THEN '' ELSE 'SMTP relay accepted the message (Code { severity: "
                                    "PositiveCompletion, category: MailSystem, detail: Zero }).' END, "
                                    "CASE WHEN i % 5 = 0 THEN NULL ELSE datetime('now', '-' || (i % 90) || ' days') END FROM n") &&
              run(*c, numbers + "200) INSERT INTO campaign_events (campaign_id, event_type, detail) SELECT 1, "
                                "'retry_scheduled', 'Delivery ' || i || ' will be retried.' FROM n") &&
              run(*c, numbers + "1000) INSERT INTO incoming_emails (id, smtp_account_id, uid, received_at) "
                                "SELECT i, 1 + i % 20, i, datetime('now') FROM n") &&
              run(*c, numbers + "1000) INSERT INTO unsubscribe_events (incoming_email_id, campaign_id, smtp_account_id, "
                                "sender_email, attribution, detected_at) SELECT i, 1, 1 + i % 20, 'recipient' || (i % 800) || "
                                "'@example.com', 'message_id', datetime('now', '-' || i || ' minutes') FROM n") &&
              run(*c, "COMMIT") && run(*c, "ANALYZE");
    if (!ok) return 1;
  }
  // Both bare baselines that read the database open this same file, so they see exactly the rows
  // the commands see.
  const std::string path = database->path().string();

  // The report: rows read and the answer's JSON text written, as the command answers the page's
  // first request; the peak counted from here.
  std::size_t json_size = 0;
  // Resets the peak after the setup, whose inserts would otherwise count towards the answer's
  // memory.
  const double resident_before = bench::peak_resident_mb(true);
  // The text is local to the callback and freed after each round, so the five answers never pile
  // up in the peak; only the size is kept for the printout.
  const double report = best_of(5, [&] {
    auto text = commands::campaign_report_changes_json(*database, 1, "");
    if (!text) std::exit(1);
    json_size = text->size();
  });
  // Has to be read before the steps below, because the full report held in rows would raise the
  // same process-wide peak.
  const double report_peak = bench::peak_resident_mb(false);
  // The left join keeps deliveries that have no account. An inner join would drop every fifth row,
  // 60,000 of 300,000, and make the yardstick too light.
  const std::string deliveries_sql =
      "SELECT d.id, d.campaign_id, d.contact_id, c.email, d.smtp_account_id, a.name AS account_name, d.status, "
      "d.attempt_count, d.provider_response, d.error_category, d.queued_at, d.sent_at, d.next_attempt_at, d.updated_at "
      "FROM deliveries d JOIN contacts c ON c.id = d.contact_id LEFT JOIN smtp_accounts a ON a.id = d.smtp_account_id "
      "WHERE d.campaign_id = 1 ORDER BY d.id";
  const auto shell_out = folder / "deliveries.json";
  // Covers starting the shell, running the query and writing the file, with the file's truncation
  // in each round.
  const double shell = best_of(5, [&] {
    if (!shell_json(path, deliveries_sql, shell_out)) std::exit(1);
  });

  // The last answer is kept outside the callback so that its count can be checked against the bare
  // one further down.
  models::DashboardSummary summary;
  const double dashboard = best_of(20, [&] {
    auto read = commands::dashboard_summary(*database);
    if (!read) std::exit(1);
    summary = *read;
  });
  std::int64_t bare_sent = 0;
  const double bare = best_of(20, [&] { bare_sent = bare_dashboard(path); });

  // Holds one complete report for bare_workbook, whose time then covers writing only. Being
  // optional, it can be emptied later to give the memory back.
  std::optional<models::CampaignReport> rows;
  const double read_only = best_of(5, [&] {
    auto read = commands::campaign_report(*database, 1);
    if (!read) std::exit(1);
    rows = std::move(*read);
  });
  const auto exported_path = folder / "report.xlsx";
  // Unlike the bare loop, this time includes reading the report from the database as well as
  // writing the workbook.
  const double exported = best_of(5, [&] {
    if (!commands::export_campaign_report(*database, 1, exported_path.string())) std::exit(1);
  });
  const auto bare_path = folder / "bare.xlsx";
  const double bare_xlsx = best_of(5, [&] {
    if (!bare_workbook(*rows, bare_path)) std::exit(1);
  });

  std::printf("deliveries: %d, unsubscribe entries: %zu, events: %zu\n", deliveries, rows->unsubscribes.size(),
              rows->events.size());
  std::printf("get_campaign_report + JSON: %8.1f ms (%zu bytes of JSON)\n", report, json_size);
  // The size is cast because %ju expects a uintmax_t.
  std::printf("sqlite3 shell .mode json:   %8.1f ms (%ju bytes, deliveries only)\n", shell,
              static_cast<std::uintmax_t>(std::filesystem::file_size(shell_out)));
  std::printf("ratio: %.2f (target at most 3)\n", report / shell);
  std::printf("peak resident while answering: %.0f MB (%.0f MB before)\n", report_peak, resident_before);
  std::printf("  of which the rows read:   %8.1f ms\n", read_only);
  std::printf("dashboard_summary:          %8.2f ms (sent this month %lld)\n", dashboard,
              static_cast<long long>(summary.sent_this_month));
  std::printf("bare SQLite seven counts:   %8.2f ms (sent this month %lld)\n", bare, static_cast<long long>(bare_sent));
  std::printf("ratio: %.2f (target at most 1.5)\n", dashboard / bare);
  std::printf("export_campaign_report:     %8.1f ms (%ju bytes)\n", exported,
              static_cast<std::uintmax_t>(std::filesystem::file_size(exported_path)));
  std::printf("bare libxlsxwriter loop:    %8.1f ms (%ju bytes)\n", bare_xlsx,
              static_cast<std::uintmax_t>(std::filesystem::file_size(bare_path)));
  std::printf("ratio: %.2f (target at most 1.5)\n", exported / bare_xlsx);
  const std::string at = " at " + std::to_string(deliveries);
  bool met = bench::row("campaign report" + at, bench::ms(report), bench::ms(shell) + " sqlite3 -json", report / shell,
                        "at most 3x", report <= 3 * shell);
  char peak[32];
  std::snprintf(peak, sizeof peak, "%.0f MB", report_peak);
  // The new row stands to the left of && so that it is always printed. With met first, one missed
  // target would hide all the rows after it. The ratio column is the share of the limit, so 150 MB
  // shows as 0.75.
  met = bench::row("campaign report peak memory" + at, peak, "-", report_peak / 200, "under 200 MB", report_peak < 200) &&
        met;
  met = bench::row("dashboard summary", bench::ms(dashboard), bench::ms(bare) + " bare", dashboard / bare,
                   "at most 1.5x", dashboard <= 1.5 * bare) &&
        met;
  met = bench::row("campaign report export" + at, bench::ms(exported), bench::ms(bare_xlsx) + " bare", exported / bare_xlsx,
                   "at most 1.5x", exported <= 1.5 * bare_xlsx) &&
        met;
  // Both sides count the same table, so different totals mean they did not do the same work and
  // the ratio says nothing. This also catches the -1 of a failed bare read.
  if (summary.sent_this_month != bare_sent) return 1;

  // The Reports page's paged request over a campaign grown to a million deliveries, the rows above let go.
  // A run at a size of its own (the smoke test's) grows the campaign to twice that.
  const int grown = argc > 2 ? std::atoi(argv[2]) : argc > 1 ? 2 * deliveries : 1'000'000;
  // Frees the full report before the second memory measurement, where its rows would otherwise
  // still be resident and count towards the peak.
  rows.reset();
  // Skipped when the second size is not larger. The check is needed, since the recursive query
  // gives its first row whatever the bound is.
  if (grown > deliveries) {
    auto c = database->connect();
    if (!c) return 1;
    // Numbering goes on after the existing rows: by default 300,001 to 1,000,000, which adds
    // 700,000. Contacts get these ids explicitly and go in first, so each new delivery finds its
    // contact under the same number.
    const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(deliveries + 1) +
                                " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(grown) + ") ";
    const bool ok = run(*c, "BEGIN") &&
                    run(*c, numbers + "INSERT INTO contacts (id, email, consent_source) SELECT i, 'recipient' || i || "
                                      "'@example.com', 't' FROM n") &&
                    run(*c, numbers + "INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, "
                                      "attempt_count, provider_response, sent_at) SELECT 1, i, 1 + i % 20, 'successful', 1, "
                                      "'SMTP relay accepted the message (Code { severity: PositiveCompletion, category: "
                                      "MailSystem, detail: Zero }).', datetime('now', '-' || (i % 90) || ' days') FROM n") &&
                    run(*c, "COMMIT") && run(*c, "ANALYZE");
    if (!ok) return 1;
  }
  // Hands freed heap memory back to the system. It has to come before the reset, which starts the
  // new peak from whatever is resident at that moment.
  malloc_trim(0);
  const double page_before = bench::peak_resident_mb(true);
  std::size_t page_size = 0;
  using From = commands::ReportPage::From;
  // Times one page of 100 rows, best of five, prints it and returns the milliseconds. The meaning
  // of at depends on from: a delivery id for after and before, a row position for offset.
  const auto page_ms = [&](From from, std::int64_t at, const char* what) {
    const double took = best_of(5, [&] {
      auto text = commands::campaign_report_page_json(*database, 1, {from, at, 100});
      if (!text) std::exit(1);
      page_size = text->size();
    });
    std::printf("report page %s %lld of %d: %8.1f ms (%zu bytes of JSON)\n", what, static_cast<long long>(at), grown,
                took, page_size);
    return took;
  };
  // The page's own requests: the first page, then deep ones as its pager asks for them, after the last
  // row shown or before the first (delivery ids run from 1 here); beside them the deep pages by position.
  const double first_page = page_ms(From::after, 0, "after");
  // Each keeps the slowest of its requests, so one slow direction or depth is enough to miss the
  // target. The figure by position is printed for comparison and held to no target.
  double deep_page = 0, by_position = 0;
  // With a million deliveries these ask after 500,000, after 999,900, before 500,000 and before
  // 1,000,001; the second and the last both land on the final 100 rows. The explicit pair in the
  // first entry settles the element type for the others.
  for (auto [from, at] : {std::pair{From::after, grown / 2}, {From::after, grown - 100}, {From::before, grown / 2},
                          {From::before, grown + 1}}) {
    deep_page = std::max(deep_page, page_ms(from, at, from == From::after ? "after" : "before"));
  }
  // Skipping 999,900 rows by position leaves the same last 100 rows as the cursor requests, so the
  // two ways are compared at equal depth.
  for (const std::int64_t at : {std::int64_t{grown / 2}, std::int64_t{grown - 100}}) {
    by_position = std::max(by_position, page_ms(From::offset, at, "from position"));
  }
  // Read after the requests by position too, so the peak covers every page asked for since the
  // reset.
  const double page_peak = bench::peak_resident_mb(false);
  std::printf("peak resident while answering pages: %.0f MB (%.0f MB before)\n", page_peak, page_before);
  met = bench::row("campaign report deep page at " + std::to_string(grown), bench::ms(deep_page),
                   bench::ms(first_page) + " first page", deep_page / first_page, "at most 1.5x",
                   deep_page <= 1.5 * first_page) &&
        met;
  std::printf("deep page by position: %.1f ms (%.2f times the first page)\n", by_position, by_position / first_page);
  // The buffer can be used again because the earlier memory row has already been printed.
  std::snprintf(peak, sizeof peak, "%.0f MB", page_peak);
  met = bench::row("campaign report page peak memory at " + std::to_string(grown), peak, "-", page_peak / 200,
                   "under 200 MB", page_peak < 200) &&
        met;
  // Status 2 means that at least one target was missed, while 1 stands for a failed step or totals
  // that disagree.
  return met ? 0 : 2;
}
