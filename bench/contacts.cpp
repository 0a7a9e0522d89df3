// Contact listing, searching, exporting and bulk editing over 1,000,000 contacts (or the count given as
// the first argument). Prints the median of several runs for each measured path, with the targets
// beside them; each search and filter is timed beside one bare statement reading the same page, and
// the export beside the sqlite3 shell's CSV export of the same rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/audience/bulk_contacts.hpp"
#include "commands/audience/contact_exports.hpp"
#include "commands/audience/contact_queries.hpp"
#include "bench_support.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;

namespace {

// Set once at the start of main, before any measurement. fill, compare_export, report_page and the
// choice of bulk ids all read it, so it must not change afterwards.
int contact_count = 1'000'000;  // bench_contacts [contacts]
// Both the size of each bulk edit and the smallest contact count main accepts. The id spacing in
// main divides by it and needs at least this many contacts to give distinct ids.
constexpr int kBulk = 10'000;

// Ends the process with status 1 through std::exit, so callers may use a result right after their
// check. The objects on their stacks are not destroyed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_contacts: %s\n", what.c_str());
  std::exit(1);
}

// Contacts spread over a year, a tenth of them in each of ten countries, every one on one list
// and with one queued delivery, so listing, filtering and stopping mail all meet real volumes.
void fill(const Database& database) {
  // One connection carries the transaction, the three prepared statements and last_insert_rowid,
  // which SQLite keeps per connection.
  auto connection = database.connect();
  if (!connection) die(connection.error());
  // All rows go into a single transaction. Committing each insert separately would add a commit
  // for every one of the three statements run per contact.
  auto transaction = db::Transaction::begin(*connection);
  if (!transaction) die(transaction.error().message);
  // These are the first rows of a new database, so both get id 1. The campaign, the memberships,
  // the deliveries and the list filter in main all rely on that number.
  if (auto done = connection->execute(
          "INSERT INTO email_lists (name) VALUES ('Everyone');"
          "INSERT INTO campaigns (name, subject, list_id) VALUES ('Spring', 'Hello', 1);");
      !done) {
    die(done.error().message);
  }
  static const char* countries[] = {"Malaysia", "Singapore", "Indonesia", "Thailand", "Vietnam",
                                    "Philippines", "Japan", "Korea", "India", "Australia"};
  static const char* first_names[] = {"Ada", "Grace", "Alan", "Edsger", "Barbara", "Donald", "Frances", "Niklaus"};
  static const char* last_names[] = {"Lovelace", "Hopper", "Turing", "Dijkstra", "Liskov", "Knuth", "Allen", "Wirth"};
  // ?2 and ?3 are used twice, so the display name is joined in SQL from the same two bound names.
  // ?6 is a count of minutes added to the start date.
  auto contact = connection->prepare(
      "INSERT INTO contacts (email, first_name, last_name, display_name, country, company, consent, "
      "custom_fields, consent_source, created_at) VALUES (?1, ?2, ?3, ?2 || ' ' || ?3, ?4, ?5, 'opt_in', "
      "'{\"tier\":\"Gold\"}', 'bench', datetime('2026-01-01', '+' || ?6 || ' minutes'))");
  auto member = connection->prepare("INSERT INTO list_contacts (list_id, contact_id) VALUES (1, ?1)");
  auto delivery = connection->prepare("INSERT INTO deliveries (campaign_id, contact_id) VALUES (1, ?1)");
  if (!contact || !member || !delivery) die("cannot prepare the fill");
  for (int i = 0; i < contact_count; ++i) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings. The
    // bindings themselves survive the reset, and each pass overwrites all six.
    contact->reset();
    // The running number keeps every address distinct, while i % 97 spreads them over 97 domains.
    // Contact 4242 gets example71, because 4242 - 43 * 97 = 71, and the whole-address search in
    // main depends on this.
    contact->bind(1, "person" + std::to_string(i) + "@example" + std::to_string(i % 97) + ".com")
        .bind(2, first_names[i % 8])
        .bind(3, last_names[(i / 8) % 8])
        .bind(4, countries[i % 10])
        .bind(5, "Company " + std::to_string(i % 500))
        .bind(6, static_cast<std::int64_t>((i * 37) % 525'600));
    if (auto done = contact->run(); !done) die(done.error().message);
    // Must be read before the next two inserts, since each successful insert on this connection
    // can replace the value.
    const std::int64_t id = connection->last_insert_rowid();
    member->reset();
    member->bind(1, id);
    delivery->reset();
    delivery->bind(1, id);
    if (!member->run() || !delivery->run()) die("cannot fill memberships");
  }
  if (auto done = transaction->commit(); !done) die(done.error().message);
}

// Times each run separately and returns the middle one, so a single slow run does not decide the
// figure. Nine runs give the fifth smallest; an even count would give the upper of the two middle
// values. At least one run is required, because an empty vector has no element to return.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A memory line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel writes the value in kB after some padding; stod skips the padding and stops at
    // the unit. A value of 20480 kB gives 20. The colon in the match stops a field from matching a
    // longer name that begins the same way.
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  // Reached when the file cannot be read or has no such field.
  return -1;
}

// Counts newline bytes in 64 KiB blocks, so memory stays flat for large exports. A line break
// inside a quoted field would count too; the values written by fill contain none. A file that
// cannot be opened gives 0.
std::size_t lines_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t lines = 0;
  char buffer[1 << 16];
  // The last block is usually short, which makes read fail although bytes arrived. Testing gcount
  // as well keeps that block in the count.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
  }
  return lines;
}

// The contact export beside the sqlite3 shell's CSV export of the same rows in the same order.
void compare_export(const Database& database, const std::filesystem::path& folder) {
  const auto ours = folder / "export.csv";
  const auto theirs = folder / "shell.csv";
  // The order matters: take the current resident size, reset the kernel's peak mark through
  // clear_refs, then run the export. VmHWM afterwards holds the peak since the reset, and the
  // difference is what the export added.
  const double before = status_mb("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto start = std::chrono::steady_clock::now();
  auto written = commands::export_contacts(database, std::nullopt, std::nullopt, ours.string());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!written) die(written.error());
  const double grown = status_mb("VmHWM") - before;
  // Timestamps repeat once there are more than 525,600 contacts, so id breaks the ties and fixes
  // the row order.
  const std::string shell = "sqlite3 -csv -header '" + database.path().string() +
                            "' \"SELECT * FROM contacts WHERE status <> 'deleted' AND archived_at IS NULL "
                            "ORDER BY created_at DESC, id DESC\" > '" + theirs.string() + "'";
  // This time includes starting the command shell and the sqlite3 program, as well as writing the
  // file.
  const auto shell_start = std::chrono::steady_clock::now();
  if (std::system(shell.c_str()) != 0) die("the sqlite3 shell's export failed");
  const double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - shell_start).count();
  // The header line is not a row.
  const std::size_t rows = lines_of(ours) - 1;
  std::printf("sqlite3 shell CSV export                     %9.2f s   rows=%zu  %.0f MB\n", floor, lines_of(theirs) - 1,
              static_cast<double>(std::filesystem::file_size(theirs)) / 1e6);
  // The verdict joins three conditions: time, memory growth and a row count equal to
  // contact_count. SLOW is therefore also printed for a fast export that used too much memory or
  // wrote a different number of rows.
  std::printf("export_contacts                              %9.2f s   (%.2fx shell, target <= 1.5x)  %s  rows=%zu "
              "of %d  %.0f MB  memory +%.1f MB (target < 100 MB)\n",
              seconds, seconds / floor, seconds <= 1.5 * floor && grown < 100 && rows == std::size_t(contact_count) ? "ok" : "SLOW",
              rows, contact_count, static_cast<double>(std::filesystem::file_size(ours)) / 1e6, grown);
  std::filesystem::remove(ours);
  std::filesystem::remove(theirs);
}

// Runs the work first, then prints what it left in `rows`.
void report(const char* what, int runs, const std::function<void()>& work, double target_ms, const std::size_t& rows) {
  // The work must finish before the printf, because rows is a reference to a variable in the
  // caller that the work assigns.
  const double ms = median_ms(runs, work);
  std::printf("%-44s %9.1f ms  (target < %6.0f ms)  %s  rows=%zu\n", what, ms, target_ms,
              ms < target_ms ? "ok" : "SLOW", rows);
}

// A search or filter through list_contacts beside the same page read by one bare statement with SQLite's
// own plan (`where` over every row, in listing order), in the same run: a bench row, held to 50 ms.
void report_page(const Database& database, const std::string& what, const models::ContactQuery& query,
                 const std::string& where, const std::string& value) {
  std::size_t rows = 0;
  const double ms = median_ms(9, [&] {
    auto listed = commands::list_contacts(database, query);
    if (!listed) die(listed.error());
    rows = listed->size();
  });
  // Connecting and preparing happen outside the timed part, so the floor is only reset, bind and
  // stepping through the page.
  auto connection = database.connect();
  if (!connection) die(connection.error());
  // The condition is pasted in as SQL text and may refer to ?1 as often as it likes, but only one
  // value is bound. The limit of 500 has to agree with the page list_contacts returns, or the
  // count check below ends the run.
  auto bare = connection->prepare("SELECT * FROM contacts c WHERE c.status <> 'deleted' AND c.archived_at IS NULL AND " +
                                  where + " ORDER BY c.created_at DESC, c.id DESC LIMIT 500");
  if (!bare) die(bare.error().message);
  std::size_t bare_rows = 0;
  const double floor = median_ms(3, [&] {
    bare->reset();
    bare->bind(1, value);
    // Cleared in each run; otherwise the three runs would add up and the comparison with rows
    // would fail. A step error ends the loop just as the last row does.
    bare_rows = 0;
    while (bare->step().value_or(false)) ++bare_rows;
  });
  // Timings are comparable only if both sides found equally many rows, so a difference stops the
  // benchmark instead of printing a ratio.
  if (bare_rows != rows) die(what + ": " + std::to_string(rows) + " rows, the bare statement " + std::to_string(bare_rows));
  bench::row(what + ", " + std::to_string(contact_count) + " contacts", bench::ms(ms), bench::ms(floor) + " bare statement",
             ms / floor, "at most 50 ms", ms <= 50);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 10,000, like any smaller count. That
  // floor also guarantees that contact 4242, which two searches look for, exists.
  if (argc > 1) contact_count = std::max(kBulk, std::atoi(argv[1]));
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal. folder points into it.
  char pattern[] = "/tmp/quillmarsh-bench-XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (!folder) die("cannot make a temporary folder");
  // The contact-sync pass that ends every contact change publishes under the home folder.
  setenv("HOME", folder, 1);
  auto database = Database::initialize(folder);
  if (!database) die(database.error());
  auto fill_start = std::chrono::steady_clock::now();
  fill(*database);
  std::printf("filled %d contacts in %.1f s\n", contact_count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count());

  std::size_t rows = 0;
  // Builds the work for report. The query is copied into the returned function because the
  // parameter is gone once list returns, while rows and database are captured by reference and
  // live until main ends.
  auto list = [&](models::ContactQuery query) {
    return [&, query] {
      auto listed = commands::list_contacts(*database, query);
      if (!listed) die(listed.error());
      rows = listed->size();
    };
  };
  models::ContactQuery page;
  report("list_contacts: default page", 9, list(page), 50, rows);
  models::ContactQuery later;
  later.offset = 50'000;
  report("list_contacts: page at offset 50,000", 9, list(later), 50, rows);
  models::ContactQuery in_list;
  in_list.list_id = 1;
  report("list_contacts: page of one list", 9, list(in_list), 50, rows);
  // Every column uses ?1, so one bound pattern serves all four. SQLite's LIKE ignores ASCII case,
  // which lets a lower-case search find capitalized names.
  const std::string like = "(c.email LIKE ?1 OR c.first_name LIKE ?1 OR c.last_name LIKE ?1 OR c.display_name LIKE ?1)";
  models::ContactQuery search;
  // Matches last-name index 1, eight of every 64 contacts. Even 10,000 contacts hold more than
  // 1,200 matches, so the bare statement fills its page.
  search.search = "hopper";
  report_page(*database, "list_contacts: search \"hopper\"", search, like, "%hopper%");
  models::ContactQuery rare;
  rare.search = "person4242@";
  report_page(*database, "list_contacts: search matching one contact", rare, like, "%person4242@%");
  models::ContactQuery address;
  address.search = "person4242@example71.com";
  report_page(*database, "list_contacts: search a whole address", address, like, "%person4242@example71.com%");
  models::ContactQuery filter;
  // Every tenth contact matches. The consent is written into the bare condition because
  // report_page binds a single value.
  filter.country = "Malaysia";
  filter.consent = "opt_in";
  report_page(*database, "list_contacts: filter country and consent", filter, "c.country = ?1 AND c.consent = 'opt_in'",
              "Malaysia");

  compare_export(*database, folder);

  std::vector<std::int64_t> ids;
  // Spreads the ids evenly over the table instead of taking one dense block. With 1,000,000
  // contacts the step is 100, giving 1, 101, up to 999,901; with 10,000 it is 1. This counts on
  // contact ids running from 1 without gaps, as fill inserts them.
  for (int i = 0; i < kBulk; ++i) ids.push_back(1 + static_cast<std::int64_t>(i) * (contact_count / kBulk));
  std::size_t changed = 0;
  int round = 0;
  // The round number makes each run write a new company and new custom fields, so no run repeats
  // the values of the one before. The count carries on into the later sibling measurement.
  auto edit = [&] {
    models::BulkUpdateContactsInput input;
    input.contact_ids = ids;
    input.company = "Renamed " + std::to_string(++round);
    input.custom_fields = nlohmann::json{{"tier", "Silver"}, {"round", round}};
    auto done = commands::bulk_update_contacts(*database, input);
    if (!done) die(done.error());
    changed = *done;
  };
  report("bulk_update_contacts: 10,000 fields", 3, edit, 2000, changed);
  auto unsubscribe = [&] {
    models::BulkUpdateContactsInput input;
    input.contact_ids = ids;
    input.status = "unsubscribed";
    auto done = commands::bulk_update_contacts(*database, input);
    if (!done) die(done.error());
    changed = *done;
  };
  report("bulk_update_contacts: unsubscribe 10,000", 3, unsubscribe, 2000, changed);
  auto move = [&] {
    auto done = commands::move_contacts_to_list(*database, {ids, 1});
    if (!done) die(done.error());
    changed = *done;
  };
  report("move_contacts_to_list: 10,000", 3, move, 2000, changed);

  // With a sibling connected, every change but the move also publishes all contacts (measured at
  // larger counts by bench_contact_sync).
  if (contact_count > 100'000) {
    // The early return needs its own cleanup, since nothing else removes the folder on this path.
    std::filesystem::remove_all(folder);
    return 0;
  }
  // HOME was set to the temporary folder above, so this path lies inside it and is removed with
  // it. The directories must exist first, as fopen creates only the file.
  const auto connections = std::filesystem::path(folder) / "Library/Application Support/Tandrel/ContactSync/v1/connections";
  std::filesystem::create_directories(connections);
  std::FILE* setting = std::fopen((connections / "carvello--quillmarsh.json").c_str(), "w");
  if (!setting) die("cannot connect a sibling");
  std::fputs("{\"enabled\":true}", setting);
  std::fclose(setting);
  edit();  // the first pass publishes everything once
  report("bulk_update_contacts: 10,000, sibling connected", 3, edit, 2000, changed);

  // The exit status here is 0 whatever the verdicts say; missed targets show only in the printed
  // table.
  std::filesystem::remove_all(folder);
  return 0;
}
