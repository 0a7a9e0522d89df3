// Figures of contact-sync passes: time, bytes written and peak memory, at 10,000 and 100,000
// contacts with 0, 1 and 5 connected siblings, beside two bare baselines of the same run: one
// SELECT of every published column through the sqlite3 C API, and the sqlite3 shell writing the
// same rows as JSON to a file. Each scenario runs in its own child process so its peak memory is
// its own. The baselines, the first publication and the re-read pass are each the median of
// several rounds: at 10,000 contacts one round lasts tens of milliseconds, within a busy machine's
// noise. Usage: bench_contact_sync [contacts...] [steady:N | merge:N ...] (default 10000 100000,
// every scenario).
#include <sqlite3.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "family/contact_sync.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;
using namespace quillmarsh::contact_sync;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes this process handed to write(2) so far.
long long written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

long peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Database prepare_home(const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  auto database = Database::initialize(home / "data");
  if (!database) die(database.error());
  return *database;
}

void add_contacts(const Database& database, int count) {
  auto connection = database.connect();
  if (!connection) die(connection.error());
  auto transaction = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
  auto insert = connection->prepare(
      "INSERT INTO contacts(email,first_name,last_name,display_name,phone,company,country,country_code,notes,"
      "custom_fields,consent,consent_source) VALUES(?,?,?,?,?,?,'Malaysia','MY',?,?,'opt_in','bench')");
  if (!insert) die(insert.error().message);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    insert->bind(1, "person" + n + "@example.org").bind(2, "First" + n).bind(3, "Last" + n);
    insert->bind(4, "First" + n + " Last" + n).bind(5, "+60 12-" + n).bind(6, "Company " + std::to_string(i % 500));
    insert->bind(7, i % 10 == 0 ? "Met at the fair; follow up in spring." : "");
    insert->bind(8, i % 4 == 0 ? R"({"tier":"gold","score":7})" : "{}");
    if (auto done = insert->run(); !done) die(done.error().message);
    insert->reset();
  }
  if (auto done = transaction->commit(); !done) die(done.error().message);
}

void connect_peers(int siblings) {
  for (int i = 0; i < siblings; ++i)
    if (auto done = write_json(connection_path(kOwnAppId, kPeers[static_cast<std::size_t>(i)].app_id),
                               ConnectionSetting{true});
        !done)
      die(done.error());
}

// Runs this program again as "--aside <args>" and waits for it: files the siblings would write
// are made there, so that their making does not count in this process's peak memory. A new
// program rather than a fork: after a fork every page of this process is copy-on-write, and the
// first write to each one costs a page fault that would be counted in the next pass.
void aside(const std::vector<std::string>& args) {
  std::fflush(stdout);
  std::vector<std::string> all{"/proc/self/exe", "--aside"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start a helper");
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("preparing the siblings' files failed");
}

// Each sibling republishes exactly what it took from us: a steady state with nothing to do.
void mirror_into_peers(int siblings) {
  auto own = read_snapshot(kOwnAppId);
  if (!own) die(own.error());
  for (int i = 0; i < siblings; ++i) {
    Snapshot peer = *own;
    peer.app_id = std::string(kPeers[static_cast<std::size_t>(i)].app_id);
    for (auto& entry : peer.entries) entry.local_id = "p" + entry.local_id;
    std::ofstream(snapshot_path(peer.app_id), std::ios::binary) << write_text(peer);
  }
}

// Siblings that hold `count` contacts this application has never seen.
void foreign_peers(int siblings, int count) {
  for (int s = 0; s < siblings; ++s) {
    Snapshot peer{1, std::string(kPeers[static_cast<std::size_t>(s)].app_id), {}};
    peer.entries.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      SnapshotEntry entry;
      entry.local_id = n;
      entry.sync_id = "00000000-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n;
      entry.source_app = peer.app_id;
      entry.updated_at = 1'700'000'000'000 + s;  // the last sibling's copy wins
      SyncContact& c = entry.contact;
      c.first_name = "Foreign" + n;
      c.last_name = "Person" + n;
      c.display_name = c.first_name + " " + c.last_name;
      c.email = "foreign" + n + "@example.net";
      c.phone = "+44 20 " + n;
      c.consent = "opt_in";
      if (i % 4 == 0) c.variables["tier"] = SyncVariable{"Tier", "single_select", {"gold", "silver"}, "gold"};
      peer.entries.push_back(std::move(entry));
    }
    fs::create_directories(snapshot_path(peer.app_id).parent_path());
    std::ofstream(snapshot_path(peer.app_id), std::ios::binary) << write_text(peer);
  }
}

constexpr const char* kPublishedColumns =
    "id,email,first_name,last_name,display_name,display_name_custom,phone,address,postcode,country,"
    "country_code,company,job_title,birthday,language,language_code,currency,tax_number,lead_source,consent,notes,"
    "custom_fields,status,archived_at,verification_status";

constexpr int kRounds = 5;

template <class F>
double median_of(int rounds, F&& round) {
  std::vector<double> figures;
  for (int i = 0; i < rounds; ++i) figures.push_back(round());
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

template <class F>
double millis(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every published column of every contact, touched once, nothing kept.
double bare_select_ms(const Database& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("SELECT ") + kPublishedColumns + " FROM contacts";
  std::size_t bytes = 0;
  const double ms = millis([&] {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_text(stmt, i)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      }
    sqlite3_finalize(stmt);
  });
  sqlite3_close(db);
  if (bytes == 0) die("bare select read nothing");
  return ms;
}

// The sqlite3 shell writing the same rows as JSON to a file, process start included.
double shell_json_ms(const Database& database, const fs::path& home) {
  const fs::path out = home / "shell.json";
  const std::string command = "sqlite3 -readonly '" + database.path().string() + "' '.mode json' '.output " +
                              out.string() + "' 'SELECT " + kPublishedColumns + " FROM contacts'";
  const double ms = millis([&] {
    if (std::system(command.c_str()) != 0) die("sqlite3 .mode json failed");
  });
  std::error_code ignored;
  fs::remove(out, ignored);
  return ms;
}

struct Measured {
  double ms = 0;
  long long bytes = 0;
  ContactSyncRunResult result;
};

Measured timed_pass(const Database& database, bool automatic) {
  const long long before = written_bytes();
  const auto start = Clock::now();
  auto result = run(database, automatic);
  Measured m;
  // Monotonic times of the pass, for profiles recorded with the same clock (perf record -k mono).
  if (std::getenv("BENCH_MARKS"))
    std::fprintf(stderr, "pass %.6f,%.6f\n", std::chrono::duration<double>(start.time_since_epoch()).count(),
                 std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
  m.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  m.bytes = written_bytes() - before;
  if (!result) die(result.error());
  m.result = *result;
  return m;
}

void report(const char* what, int contacts, int siblings, const Measured& m) {
  std::printf("%-34s contacts=%-7d siblings=%d  %9.1f ms  written=%11lld B  peak=%5ld MiB  "
              "published=%llu applied=%llu skipped=%llu\n",
              what, contacts, siblings, m.ms, m.bytes, peak_mib(), static_cast<unsigned long long>(m.result.published),
              static_cast<unsigned long long>(m.result.applied), static_cast<unsigned long long>(m.result.skipped));
  std::fflush(stdout);
}

// Publishing and the steady state: first pass, then an automatic pass with nothing changed, in
// live mode (the costlier mode: it merges too).
void steady_state(const fs::path& home, int contacts, int siblings) {
  Database database = prepare_home(home);
  add_contacts(database, contacts);
  connect_peers(siblings);
  if (auto done = write_json(preferences_path(), Preferences{ContactSyncMode::live, std::nullopt}); !done)
    die(done.error());
  const double select_ms = median_of(kRounds, [&] { return bare_select_ms(database); });
  const double json_ms = median_of(kRounds, [&] { return shell_json_ms(database, home); });
  std::printf("%-34s contacts=%-7d siblings=%d  %9.1f ms\n", "baseline: bare SELECT", contacts, siblings, select_ms);
  std::printf("%-34s contacts=%-7d siblings=%d  %9.1f ms\n", "baseline: sqlite3 .mode json", contacts, siblings,
              json_ms);
  // Each first publication starts from nothing published and nothing kept from an earlier pass.
  Measured first;
  std::vector<double> first_ms;
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      std::error_code ignored;
      fs::remove(snapshot_path(kOwnAppId), ignored);
      test_hooks::reset_pass_state();
    }
    first = timed_pass(database, true);
    report("first publication (live)", contacts, siblings, first);
    first_ms.push_back(first.ms);
  }
  std::sort(first_ms.begin(), first_ms.end());
  first.ms = first_ms[first_ms.size() / 2];
  aside({"mirror", std::to_string(siblings)});
  const Measured settling = timed_pass(database, true);
  report("settling pass", contacts, siblings, settling);
  const Measured quiet = timed_pass(database, true);
  report("no-change automatic pass (live)", contacts, siblings, quiet);
  const Measured quiet2 = timed_pass(database, true);
  report("no-change automatic pass (live)", contacts, siblings, quiet2);
  // Another table written by another connection (as a sending campaign does all the time): the
  // contacts must be read again to know that none of them changed.
  Measured reread;
  int written_elsewhere = 0;
  reread.ms = median_of(kRounds, [&] {
    {
      auto connection = database.connect();
      if (!connection) die(connection.error());
      const std::string list = "elsewhere " + std::to_string(++written_elsewhere);
      if (auto done = connection->execute("INSERT INTO email_lists(name) VALUES('" + list + "')"); !done)
        die(done.error().message);
    }
    reread = timed_pass(database, true);
    report("no-change pass, other table written", contacts, siblings, reread);
    return reread.ms;
  });
  // Touch one contact from outside (another connection, no updated_at change): the next pass
  // must see it, and costs a full read of the contacts.
  {
    auto connection = database.connect();
    if (!connection) die(connection.error());
    if (auto done = connection->execute("UPDATE contacts SET notes = notes || '.' WHERE id = 1"); !done)
      die(done.error().message);
  }
  const Measured touched = timed_pass(database, true);
  report("one contact changed elsewhere", contacts, siblings, touched);
  if (siblings > 0 && touched.result.published != 1) die("the change made elsewhere was not published");
  const double quiet_ms = std::min(quiet.ms, quiet2.ms);
  std::printf("ratios: no-change/SELECT %.2f, re-read no-change/SELECT %.2f (target <= 2)  settling/re-read "
              "no-change %.2f (target <= 2)  publication/json %.2f (target <= 3)  peak %ld MiB (target < 250)\n",
              quiet_ms / select_ms, reread.ms / select_ms, settling.ms / std::max(reread.ms, 0.001),
              first.ms / json_ms, peak_mib());
  std::fflush(stdout);
}

void first_merge(const fs::path& home, int contacts, int siblings) {
  Database database = prepare_home(home);
  connect_peers(siblings);
  aside({"foreign", std::to_string(siblings), std::to_string(contacts)});
  report("first merge of foreign contacts", contacts, siblings, timed_pass(database, false));
  report("no-change automatic pass (manual)", contacts, siblings, timed_pass(database, true));
}

template <class F>
void in_child(F scenario) {
  const pid_t child = fork();
  if (child == 0) {
    char pattern[] = "/tmp/quillmarsh-bench-sync-XXXXXX";
    const fs::path home = mkdtemp(pattern);
    scenario(home);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a scenario failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--aside") {
    const std::string what = argv[2];
    if (what == "mirror" && argc == 4) mirror_into_peers(std::atoi(argv[3]));
    else if (what == "foreign" && argc == 5) foreign_peers(std::atoi(argv[3]), std::atoi(argv[4]));
    else die("unknown helper task");
    return 0;
  }
  std::vector<int> sizes;
  // "steady:N" or "merge:N" runs only that scenario with N siblings (for profiling one of them).
  std::vector<std::pair<std::string, int>> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const auto colon = arg.find(':'); colon != std::string::npos)
      only.emplace_back(arg.substr(0, colon), std::atoi(arg.c_str() + colon + 1));
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10'000, 100'000};
  if (only.empty()) only = {{"steady", 0}, {"steady", 1}, {"steady", 5}, {"merge", 1}, {"merge", 5}};
  for (int contacts : sizes)
    for (const auto& [kind, siblings] : only) {
      if (kind == "steady") in_child([&](const fs::path& home) { steady_state(home, contacts, siblings); });
      else if (kind == "merge") in_child([&](const fs::path& home) { first_merge(home, contacts, siblings); });
      else die("unknown scenario " + kind);
    }
  return 0;
}
