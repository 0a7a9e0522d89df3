// Saving many suppressions at once, each beside the sqlite3 shell inserting the same rows (one INSERT
// a row in one transaction, with the program's connection pragmas) into a copy of the same database,
// in the same run:
//   bulk_add_suppressions of 500,000 addresses (the records' JSON answer written too): at most 3 times;
//   import_suppressions of the same addresses as a 500,000-line file: at most 3 times.
//   bench_suppressions [addresses]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/audience/suppressions.hpp"
#include "storage/models/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The store as both sides find it: no suppressions, a few thousand contacts beside.
bool seed(const Database& database) {
  auto c = database.connect();
  return c && bench::run(*c, "INSERT INTO email_lists (id, name) VALUES (1, 'L')") &&
         bench::run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                        "INSERT INTO contacts (email, consent_source) SELECT 'reader' || i || '@example.com', 'b' FROM n") &&
         bench::run(*c, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The shell's insert of the rows into a fresh copy of `source`, in milliseconds (negative on failure).
double shell_insert(const std::filesystem::path& source, const std::filesystem::path& folder,
                    const std::vector<std::string>& emails, const std::string& reason) {
  const auto copy = folder / ("copy-" + std::to_string(emails.size()) + "-" + reason.substr(0, 1) + ".sqlite3");
  std::filesystem::copy_file(source, copy);
  const auto script_path = folder / "insert.sql";
  {
    std::ofstream script(script_path);
    script << "PRAGMA foreign_keys = ON;\nPRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\nBEGIN;\n";
    for (const auto& email : emails) {
      script << "INSERT INTO suppressions (email, scope, list_id, reason) VALUES ('" << email << "', 'global', NULL, '"
             << reason << "');\n";
    }
    script << "COMMIT;\n";
  }
  const std::string shell = "sqlite3 '" + copy.string() + "' < '" + script_path.string() + "' > /dev/null";
  const auto started = Clock::now();
  if (std::system(shell.c_str()) != 0) return -1;
  return ms_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  const int addresses = argc > 1 ? std::atoi(argv[1]) : 500'000;
  bench::BenchStore bulk_store, import_store, bare_store;
  if (!bulk_store.ok() || !import_store.ok() || !bare_store.ok()) return 1;
  if (!seed(bulk_store.database()) || !seed(import_store.database()) || !seed(bare_store.database())) return 1;

  std::vector<std::string> emails;
  emails.reserve(static_cast<std::size_t>(addresses));
  std::string file;
  for (int i = 0; i < addresses; ++i) {
    emails.push_back("blocked" + std::to_string(i) + "@example.com");
    file += emails.back() + "\n";
  }

  // Each side once, on a store of its own: a second round would only update the rows.
  std::int64_t reports = 0;
  auto started = Clock::now();
  auto bulk = commands::bulk_add_suppressions(bulk_store.database(), {emails, std::nullopt, "Manually suppressed"},
                                              [&](std::int64_t, std::int64_t) { ++reports; });
  if (!bulk) {
    std::fprintf(stderr, "%s\n", bulk.error().c_str());
    return 1;
  }
  const std::size_t answer_bytes = models::to_json_text(*bulk).size();
  const double bulk_ms = ms_since(started);
  bulk->clear();
  bulk->shrink_to_fit();

  started = Clock::now();
  auto imported = commands::import_suppressions(import_store.database(), {"blocked.txt", file, std::nullopt});
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().c_str());
    return 1;
  }
  (void)models::to_json_text(*imported);
  const double import_ms = ms_since(started);

  const auto source = bare_store.database().path();
  const double bare_bulk = shell_insert(source, source.parent_path(), emails, "Manually suppressed");
  const double bare_import = shell_insert(source, source.parent_path(), emails, "Imported suppression");
  if (bare_bulk < 0 || bare_import < 0) {
    std::fprintf(stderr, "the sqlite3 shell failed\n");
    return 1;
  }

  std::printf("bulk_add_suppressions of %d addresses: %.1f ms (%zu bytes of JSON answer, %lld progress reports)\n",
              addresses, bulk_ms, answer_bytes, static_cast<long long>(reports));
  std::printf("import_suppressions of a %zu-byte file: %.1f ms\n", file.size(), import_ms);
  std::printf("sqlite3 shell, one INSERT a row in one transaction: %.1f ms (bulk's rows), %.1f ms (import's)\n",
              bare_bulk, bare_import);
  const std::string at = " at " + std::to_string(addresses);
  bool met = bench::row("bulk suppression" + at, bench::ms(bulk_ms), bench::ms(bare_bulk) + " sqlite3 INSERT",
                        bulk_ms / bare_bulk, "at most 3x", bulk_ms <= 3 * bare_bulk);
  met = bench::row("suppression import" + at, bench::ms(import_ms), bench::ms(bare_import) + " sqlite3 INSERT",
                   import_ms / bare_import, "at most 3x", import_ms <= 3 * bare_import) &&
        met;
  return met ? 0 : 2;
}
