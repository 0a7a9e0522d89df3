// Figures of contact-sync passes: time, bytes written and peak memory, at 10,000 and 100,000
// contacts with 0, 1 and 5 connected siblings. Each scenario runs in its own child process so its
// peak memory is its own. Usage: bench_contact_sync [contacts...] (default 10000 100000).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  report("first publication (live)", contacts, siblings, timed_pass(database, true));
  mirror_into_peers(siblings);
  report("settling pass", contacts, siblings, timed_pass(database, true));
  report("no-change automatic pass (live)", contacts, siblings, timed_pass(database, true));
  report("no-change automatic pass (live)", contacts, siblings, timed_pass(database, true));
}

void first_merge(const fs::path& home, int contacts, int siblings) {
  Database database = prepare_home(home);
  connect_peers(siblings);
  foreign_peers(siblings, contacts);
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
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  for (int contacts : sizes) {
    for (int siblings : {0, 1, 5}) in_child([&](const fs::path& home) { steady_state(home, contacts, siblings); });
    for (int siblings : {1, 5}) in_child([&](const fs::path& home) { first_merge(home, contacts, siblings); });
  }
  return 0;
}
