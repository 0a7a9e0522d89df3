#pragma once
// What the store benchmarks share: a fresh initialised store in a folder removed at exit, a SQL
// runner that says what failed, and the best time of several rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/db.hpp"

namespace quillmarsh::bench {

class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    auto initialized = Database::initialize(folder_ / "data");
    if (!initialized) {
      std::fprintf(stderr, "%s\n", initialized.error().c_str());
      return;
    }
    database_.emplace(*initialized);
  }
  ~BenchStore() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  bool ok() const { return database_.has_value(); }
  const Database& database() const { return *database_; }

 private:
  std::filesystem::path folder_;
  std::optional<Database> database_;
};

inline bool run(db::Connection& c, const std::string& sql) {
  auto done = c.execute(sql);
  if (!done) std::fprintf(stderr, "%s: %s\n", sql.c_str(), done.error().message.c_str());
  return bool(done);
}

// Milliseconds of the fastest of `rounds` runs.
template <class F>
double best_of(int rounds, F&& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace quillmarsh::bench
