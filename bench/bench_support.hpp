#pragma once
// What the store benchmarks share: a fresh initialised store in a folder removed at exit, a SQL
// runner that says what failed, the best time of several rounds, and the rows scripts/bench tabulates.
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

// One row of scripts/bench's table: the path, its figure and the yardstick it is held against (each
// with its unit), their ratio, the target in words and whether it was met. Answers `met`.
inline bool row(const std::string& path, const std::string& figure, const std::string& yardstick, double ratio,
                const std::string& target, bool met) {
  std::printf("bench-row\t%s\t%s\t%s\t%.2f\t%s\t%s\n", path.c_str(), figure.c_str(), yardstick.c_str(), ratio,
              target.c_str(), met ? "met" : "missed");
  return met;
}

// The process's peak resident memory in MB (VmHWM); with `reset`, the peak is first set back to what
// is resident now, so a later reading shows the peak of what ran in between.
inline double peak_resident_mb(bool reset) {
  if (reset) {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", refs);
      std::fclose(refs);
    }
  }
  double mb = 0;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      long kb = 0;
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) mb = static_cast<double>(kb) / 1024.0;
    }
    std::fclose(status);
  }
  return mb;
}

inline std::string ms(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", value);
  return text;
}

}  // namespace quillmarsh::bench
