// The AI reply's knowledge gathering for an agent with 250 knowledge files of 512 KiB and a
// 300-word question, next to a bare loop in the same run that reads the same files and lower-cases
// them with ICU. Target: agent_knowledge takes at most 4 times the bare loop.
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auto_reply/ai_context.hpp"
#include "auto_reply/managed_files.hpp"
#include "auto_reply/rules.hpp"
#include "auto_reply/routing.hpp"
#include "common/text.hpp"
#include "storage/db.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillmarsh;
namespace fs = std::filesystem;

int file_count = 250;  // bench_auto_reply_knowledge [files]
constexpr std::size_t kFileBytes = 512 * 1024;
constexpr int kQuestionWords = 300;
constexpr int kRounds = 3;

// The fixed seed gives the same 5,000 words in each run, with 3 to 11 letters before any suffix.
// Every seventh word starts with a capital and every fiftieth ends in accented text, so
// lower-casing has letters to change and bytes outside ASCII to handle.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    std::mt19937 random(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 5000; ++i) {
      std::string word;
      const int length = 3 + static_cast<int>(random() % 9);
      for (int c = 0; c < length; ++c) word += letters[random() % letters.size()];
      if (i % 7 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      if (i % 50 == 0) word += "\u00E9t\u00E9";  // some text outside ASCII
      out.push_back(word);
    }
    return out;
  }();
  return words;
}

// The generator is taken by reference, so successive calls go on in its sequence and the files
// differ from each other while staying the same from run to run.
std::string text_of(std::size_t bytes, std::mt19937& random) {
  const auto& words = vocabulary();
  std::string out;
  // The longest word is 16 bytes (11 letters and a 5-byte suffix) and the longest separator 2, so
  // the loop overshoots by at most 17 bytes and the string never has to grow.
  out.reserve(bytes + 32);
  while (out.size() < bytes) {
    out += words[random() % words.size()];
    out += (random() % 12 == 0) ? ".\n" : " ";
  }
  // The cut can fall inside a two-byte character. The next steps drop trailing continuation bytes
  // and then a lead byte left at the end, so the text stays valid UTF-8 and may end up to two
  // bytes short.
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) file_count = std::atoi(argv[1]);
  // The process id keeps the folders of simultaneous runs apart.
  const fs::path folder = fs::temp_directory_path() / ("quillmarsh-bench-knowledge-" + std::to_string(getpid()));
  fs::create_directories(folder / "picked");
  auto database = Database::initialize(folder / "data");
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().c_str());
    return 1;
  }
  {
    // The imports and load_agent below address this agent by id 1, so it has to be the first row
    // of its table.
    auto connection = database->connect();
    (void)connection->execute(
        "INSERT INTO auto_reply_agents (name, prompt) VALUES ('Bench', 'Answer.')");
  }
  std::mt19937 random(42);
  for (int i = 0; i < file_count; ++i) {
    const fs::path picked = folder / "picked" / ("file-" + std::to_string(i) + ".md");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before import_resource reads it.
    std::ofstream(picked, std::ios::binary) << text_of(kFileBytes, random);
    auto imported = auto_reply::import_resource(*database, "agent", 1, picked, "knowledge");
    if (!imported) {
      std::fprintf(stderr, "%s\n", imported.error().c_str());
      return 1;
    }
  }
  std::string question;
  for (int i = 0; i < kQuestionWords; ++i) question += vocabulary()[random() % vocabulary().size()] + " ";
  auto agent = auto_reply::load_agent(*database, 1);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().c_str());
    return 1;
  }
  // The bare loop reads the files in the store's own agent folder, not the picked originals. The
  // list is built before any timing starts.
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder / "data" / "auto-reply" / "agent-1")) copies.push_back(entry.path());

  double best_knowledge = 1e9;
  double best_bare = 1e9;
  // Adding up the result sizes and printing a digit of the sum keeps both timed results in use, so
  // the work cannot be optimised away.
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    // Normalising the question happens inside the timed call, so it counts towards
    // agent_knowledge.
    auto knowledge = auto_reply::agent_knowledge(*database, *agent, auto_reply::normalize_text(question));
    best_knowledge = std::min(best_knowledge, seconds_since(start));
    if (!knowledge) {
      std::fprintf(stderr, "%s\n", knowledge.error().c_str());
      return 1;
    }
    sink += knowledge->text.size();

    // One thread reads and lower-cases one file after another, holding a single file's text at a
    // time.
    start = Clock::now();
    for (const auto& copy : copies) sink += text::to_lower(read_file(copy)).size();
    best_bare = std::min(best_bare, seconds_since(start));
  }
  fs::remove_all(folder);
  const double ratio = best_knowledge / best_bare;
  std::printf("agent_knowledge, %d files of %zu KiB, %d-word question: %.3f s (best of %d)\n", file_count,
              kFileBytes / 1024, kQuestionWords, best_knowledge, kRounds);
  std::printf("bare read and ICU lower-case of the same files:      %.3f s\n", best_bare);
  std::printf("ratio %.2f (target at most 4)  [%zu]\n", ratio, sink % 10);
  return ratio <= 4.0 ? 0 : 2;
}
