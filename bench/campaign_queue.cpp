// Queueing a large campaign and listing many campaigns.
//   1. schedule_campaign over 100,000 eligible contacts in two overlapping lists (1 % suppressed),
//      beside the sqlite3 shell running one bare INSERT … SELECT DISTINCT of the same rows into a
//      copy of the same database with the connection's pragmas. Target: within 2 times.
//   2. list_campaigns of 500 campaigns. Target: under 100 ms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/campaigns/campaign_reads.hpp"
#include "commands/campaigns/campaign_start.hpp"
#include "commands/campaigns/save_campaign.hpp"
#include "sending/app_state.hpp"
#include "runtime/runtime.hpp"
#include "storage/db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prints the failing statement and returns false, so a chain of calls joined with && stops at the
// first error.
bool run(db::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
  return bool(done);
}

}  // namespace

int main(int argc, char** argv) {
  const int contacts = argc > 1 ? std::atoi(argv[1]) : 100'000;
  char pattern[] = "/tmp/qm-campaign-queue-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
  // becomes the folder's name only after this call.
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path folder = pattern;
  auto database = Database::initialize(folder / "data");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  // Lists 1 and 2 overlap by a fifth; every hundredth contact is suppressed.
  const int first_end = contacts * 3 / 5, second_start = contacts * 2 / 5 + 1;
  {
    // With 100,000 contacts, list 1 holds ids 1 to 60,000 and list 2 holds 40,001 to 100,000. That
    // makes 120,000 memberships for 100,000 different contacts, with 20,000 in both lists and
    // 1,000 suppressed.
    auto c = database->connect();
    if (!c) return 1;
    // Lists, the account and contacts go in before the rows that refer to them. The bulk inserts
    // share one transaction, so they are committed to disk once and not statement by statement.
    bool ok = run(*c, "INSERT INTO email_lists (id, name) VALUES (1, 'First'), (2, 'Second')") &&
              run(*c, "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, default_limit, "
                      "is_active, is_verified, verification_recipient) VALUES (1, 'Bench', '127.0.0.1', 25, 'none', "
                      "'sender', 'news@example.com', 1000000, 1, 1, 'me@example.com')") &&
              run(*c, "BEGIN") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(contacts) +
                          ") INSERT INTO contacts (email, first_name, consent_source) "
                          "SELECT 'reader' || i || '@example.com', 'R' || i, 'bench' FROM n") &&
              run(*c, "INSERT INTO list_contacts (list_id, contact_id) SELECT 1, id FROM contacts WHERE id <= " +
                          std::to_string(first_end)) &&
              run(*c, "INSERT INTO list_contacts (list_id, contact_id) SELECT 2, id FROM contacts WHERE id >= " +
                          std::to_string(second_start)) &&
              run(*c, "INSERT INTO suppressions (email, scope, reason) SELECT email, 'global', 'bench' FROM contacts "
                      "WHERE id % 100 = 0") &&
              run(*c, "COMMIT");
    if (!ok) return 1;
  }

  runtime::Runtime runtime{runtime::Runtime::Sizes{1, 1}};
  runtime::App app{runtime, {}};
  AppState state = AppState::create(*database, app);
  models::SaveCampaignInput input;
  input.name = "Bench";
  input.subject = "Hello";
  input.message_format = "html";
  input.html_body = "<p>Hello</p>";
  input.list_id = 1;
  input.list_ids = {1, 2};
  input.recipient_consent_filter = "all";
  input.recipient_status_filter = "subscribed";
  input.smtp_accounts = {{1, true, 1'000'000}};
  // The campaign is saved before the database is copied, because the shell's insert needs the same
  // campaign row, under the same id, in the copy.
  auto campaign = commands::save_campaign(state, input);
  if (!campaign) {
    std::fprintf(stderr, "%s\n", campaign.error().c_str());
    return 1;
  }
  {
    // The review and test times are stamped directly, with no test message sent. The checkpoint
    // then moves committed pages from the write-ahead log into the main file and empties the log;
    // without it, copying the main file alone could miss recent rows.
    auto c = database->connect();
    if (!c || !run(*c, "UPDATE campaigns SET reviewed_at = CURRENT_TIMESTAMP, test_sent_at = CURRENT_TIMESTAMP") ||
        !run(*c, "PRAGMA wal_checkpoint(TRUNCATE)")) {
      return 1;
    }
  }
  const std::filesystem::path copy = folder / "copy.sqlite3";
  // Copied before scheduling, so both sides start from the same rows and neither has deliveries
  // for this campaign yet.
  std::filesystem::copy_file(database->path(), copy);

  const auto started = Clock::now();
  // The start date lies far in the future, so the campaign does not fall due during the run and
  // the timing covers queueing alone.
  auto scheduled = commands::schedule_campaign(state, {campaign->id, "2200-01-01T00:00:00Z"});
  const double command_ms = ms_since(started);
  if (!scheduled) {
    std::fprintf(stderr, "%s\n", scheduled.error().c_str());
    return 1;
  }

  {
    // The inner block closes the stream, so the whole script is on disk before the shell reads it.
    std::ofstream script(folder / "insert.sql");
    // DISTINCT folds the 120,000 memberships into 100,000 rows, one for each contact. Suppressed
    // contacts get a row here as well, since the statement looks at list membership only.
    script << "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\n"
           << "INSERT INTO deliveries (campaign_id, contact_id, status) SELECT DISTINCT " << campaign->id
           << ", contact_id, 'pending' FROM list_contacts WHERE list_id IN (1, 2);\n";
  }
  const std::string shell = "sqlite3 '" + copy.string() + "' < '" + (folder / "insert.sql").string() + "' > /dev/null";
  const auto bare_started = Clock::now();
  // The time includes starting the shell and opening the copy. A missing sqlite3 program also
  // gives a non-zero status and ends the run here.
  if (std::system(shell.c_str()) != 0) {
    std::fprintf(stderr, "the sqlite3 shell failed\n");
    return 1;
  }
  const double bare_ms = ms_since(bare_started);
  std::printf("schedule_campaign over %d contacts (%lld deliveries, %lld suppressed): %.1f ms\n", contacts,
              static_cast<long long>(scheduled->total), static_cast<long long>(scheduled->suppressed), command_ms);
  std::printf("sqlite3 shell, bare INSERT ... SELECT DISTINCT: %.1f ms\n", bare_ms);
  std::printf("ratio %.2f (target: within 2)\n", command_ms / bare_ms);

  // 499 more campaigns beside the large one, each with an audience, a rotation and ten deliveries.
  {
    // Together with the large campaign this makes 500. The id filter skips that one, which already
    // has its list, account and deliveries, so the others get one list, one account and ten
    // deliveries each, 4,990 deliveries in all.
    auto c = database->connect();
    if (!c) return 1;
    const std::string id = std::to_string(campaign->id);
    bool ok = run(*c, "BEGIN") &&
              run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
                      "INSERT INTO campaigns (name, subject, list_id, html_body) SELECT 'Copy ' || i, 'Hello', 1, "
                      "'<p>Hello</p>' FROM n") &&
              run(*c, "INSERT INTO campaign_lists (campaign_id, list_id) SELECT id, 1 FROM campaigns WHERE id <> " + id) &&
              run(*c, "INSERT INTO campaign_smtp_accounts (campaign_id, smtp_account_id) SELECT id, 1 FROM campaigns "
                      "WHERE id <> " + id) &&
              run(*c, "INSERT INTO deliveries (campaign_id, contact_id, status) SELECT c.id, k.id, 'successful' "
                      "FROM campaigns c JOIN contacts k ON k.id <= 10 WHERE c.id <> " + id) &&
              run(*c, "COMMIT");
    if (!ok) return 1;
  }
  // Five runs are sorted afterwards, so index 2 is the median and the front is the fastest.
  std::vector<double> runs;
  std::size_t listed = 0;
  for (int i = 0; i < 5; ++i) {
    const auto at = Clock::now();
    auto all = commands::list_campaigns(state);
    // The clock stops before the result is checked, so only the command itself is measured.
    runs.push_back(ms_since(at));
    if (!all) {
      std::fprintf(stderr, "%s\n", all.error().c_str());
      return 1;
    }
    listed = all->size();
  }
  std::sort(runs.begin(), runs.end());
  std::printf("list_campaigns of %zu campaigns: median %.1f ms, best %.1f ms (target: under 100 ms)\n", listed,
              runs[runs.size() / 2], runs.front());
  // QUILLMARSH_BENCH_KEEP=1 leaves the database behind for a closer look.
  if (const char* keep = std::getenv("QUILLMARSH_BENCH_KEEP"); keep && std::string(keep) == "1") {
    std::printf("kept %s\n", folder.c_str());
  } else {
    std::filesystem::remove_all(folder);
  }
  // Status 0 says that the run finished; whether the targets were met shows in the printed figures
  // only.
  return 0;
}
