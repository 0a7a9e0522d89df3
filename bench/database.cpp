// Figures of the database paths every operation pays for: a connection with one query, a one-row
// commit, Database::initialize on an empty folder and on a well-filled database, and the first
// start of an older database whose stored messages have no body digest yet, beside a bare SQLite
// pass computing the same digests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/body_digest.hpp"
#include "storage/db.hpp"

using namespace quillmarsh;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the raw samples of one measurement. Callers append to ms directly, and the sample order is
// lost once a percentile has been asked for.
struct Figures {
  std::vector<double> ms;

  // Picks an actual sample by rounding p * (n - 1) to the nearest index, without interpolating.
  // Ten samples give 0.5 * 9 + 0.5 = 5 for the median, the sixth smallest; 500 samples give index
  // 494 for p99.
  double percentile(double p) {
    std::sort(ms.begin(), ms.end());
    // Besides giving a defined answer, this keeps size() - 1 from wrapping round to a huge
    // unsigned number.
    if (ms.empty()) return 0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(index, ms.size() - 1)];
  }
  void print(const char* what) {
    // The maximum is searched separately and does not depend on the samples being sorted, so the
    // order in which the arguments are evaluated makes no difference.
    std::printf("%-52s n=%-6zu p50=%8.3f ms  p99=%8.3f ms  max=%8.3f ms\n", what, ms.size(), percentile(0.5),
                percentile(0.99), ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
  }
};

// Locals of the work are destroyed before the second clock reading, so the time covers releasing a
// connection or database as well as opening it.
template <class F>
double time_ms(F&& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Status 1 means the run could not be completed. A completed run that missed a target ends with 2
// instead.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Accepts a DbResult of any value type, so the same helper covers statements, commits and begun
// transactions. It looks only at success and leaves the value with the caller.
template <class T>
void check(const db::DbResult<T>& done, const char* what) {
  if (!done) die(std::string(what) + ": " + done.error().message);
}

// Expects a database without lists, accounts, campaigns or contacts, because the rows below refer
// to each of them by ids counted from 1. Deliveries use contact ids 1 to deliveries, so that
// number must not exceed contacts; main passes a tenth.
void fill(const Database& database, int contacts, int deliveries, int incoming) {
  auto connection = database.connect();
  if (!connection) die(connection.error());
  auto transaction = db::Transaction::begin(*connection);
  check(connection->execute(
            "INSERT INTO email_lists (name) VALUES ('All');"
            "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
            "VALUES ('A', 'smtp.example.test', 587, 'starttls', 'a', 'a@example.test', 'a@example.test');"
            "INSERT INTO campaigns (name, subject, list_id, status) VALUES ('C', 'S', 1, 'completed');"),
        "seed");
  auto contact = connection->prepare(
      "INSERT INTO contacts (email, first_name, last_name, display_name, consent_source, country, purpose, lead_source) "
      "VALUES (?1, 'First', 'Last', 'First Last', 'import', 'Malaysia', 'Fair', 'Fair')");
  for (int i = 1; i <= contacts; ++i) {
    contact->reset();
    contact->bind(1, "person" + std::to_string(i) + "@example.test");
    check(contact->run(), "contact");
  }
  auto delivery = connection->prepare(
      "INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, sent_at) "
      "VALUES (1, ?1, 1, 'successful', datetime('now', ?2))");
  for (int i = 1; i <= deliveries; ++i) {
    delivery->reset();
    // Send times cycle through the last 30 days: delivery 29 is 29 days old, delivery 30 is from
    // now and delivery 31 is one day old.
    delivery->bind(1, i).bind(2, "-" + std::to_string(i % 30) + " days");
    check(delivery->run(), "delivery");
  }
  auto message = connection->prepare(
      "INSERT INTO incoming_emails (smtp_account_id, uid, sender_email, subject, received_at, text_body) "
      "VALUES (1, ?1, 'sender@example.test', 'Hello', datetime('now', ?2), 'A short message body.')");
  for (int i = 1; i <= incoming; ++i) {
    message->reset();
    // The loop number serves as the uid, which keeps uids distinct within the one account, and as
    // the age in minutes, so higher uids are older messages.
    message->bind(1, i).bind(2, "-" + std::to_string(i) + " minutes");
    check(message->run(), "incoming");
  }
  check(transaction->commit(), "commit");
}

// Stored messages as an older version left them: bodies of a few kilobytes, no digest.
void fill_older_mail(const Database& database, int messages) {
  auto connection = database.connect();
  if (!connection) die(connection.error());
  auto transaction = db::Transaction::begin(*connection);
  check(connection->execute(
            "INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient) "
            "VALUES ('A', 'smtp.example.test', 587, 'starttls', 'a', 'a@example.test', 'a@example.test')"),
        "seed");
  // Names body_digest explicitly, unlike the insert in fill, because that column is what
  // bare_digest_pass selects on.
  auto message = connection->prepare(
      "INSERT INTO incoming_emails (smtp_account_id, uid, sender_email, subject, received_at, text_body, html_body, "
      "body_digest) VALUES (1, ?1, 'sender@example.test', 'Hello', datetime('now', ?2), ?3, ?4, '')");
  const std::string paragraph = "A message body line that a customer might well have written to us. ";
  for (int i = 1; i <= messages; ++i) {
    // The number in the first line makes every body different, so no two messages share their
    // text. Thirty copies of the 67-byte sentence make about 2 KB of text, and the HTML body
    // repeats it inside a paragraph tag.
    std::string text = "Message " + std::to_string(i) + "\n";
    for (int line = 0; line < 30; ++line) text += paragraph;
    message->reset();
    message->bind(1, i).bind(2, "-" + std::to_string(i) + " minutes").bind(3, text).bind(4, "<p>" + text + "</p>");
    check(message->run(), "incoming");
  }
  check(transaction->commit(), "commit");
}

// The same digests with nothing but SQLite: one read, one update per row, one transaction.
double bare_digest_pass(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open for the bare pass");
  const double ms = time_ms([&] {
    // Takes the write lock at once, so the read and all updates share one transaction and no lock
    // has to be upgraded halfway through.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* write = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, text_body, html_body FROM incoming_emails WHERE body_digest = '' ORDER BY id", -1,
                       &read, nullptr);
    sqlite3_prepare_v2(db, "UPDATE incoming_emails SET body_digest = ?1 WHERE id = ?2", -1, &write, nullptr);
    // Digests are gathered first and written afterwards. The updates change the very column the
    // SELECT filters on, and SQLite does not define what a running SELECT sees of such changes.
    // The price is one id and one digest in memory per message.
    std::vector<std::pair<sqlite3_int64, std::string>> digests;
    while (sqlite3_step(read) == SQLITE_ROW) {
      // Asks for the text before its length, the order SQLite documents, so the length belongs to
      // the UTF-8 form. A NULL column yields a null pointer and is treated as empty text. The view
      // points into SQLite's memory and is good only until the next step, so it is hashed at once.
      auto text = [&](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(read, column));
        return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(read, column)));
      };
      digests.emplace_back(sqlite3_column_int64(read, 0), body_digest(text(1), text(2)));
    }
    sqlite3_finalize(read);
    for (const auto& [id, digest] : digests) {
      // SQLITE_STATIC tells SQLite not to copy the bytes. That holds because digests stays
      // unchanged until every update has run.
      sqlite3_bind_text(write, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
      sqlite3_bind_int64(write, 2, id);
      if (sqlite3_step(write) != SQLITE_DONE) die("bare update");
      // Needed before the next row's values can be bound.
      sqlite3_reset(write);
    }
    sqlite3_finalize(write);
    // The commit belongs to the measured time, since making the changes durable is part of the
    // cost being compared.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("bare commit");
  });
  sqlite3_close(db);
  return ms;
}

// Copies a database whose log has been folded into its file.
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

// Returns 0 when both targets were met, 2 when one was missed and 1 when a step failed.
int main(int argc, char** argv) {
  // bench_database [contacts]: the filled store has a tenth as many deliveries and messages, the older one as many messages.
  const int contacts = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100000;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string, so root may be built from pattern only
  // after this call.
  if (!mkdtemp(pattern.data())) die("no temporary folder");
  const std::filesystem::path root = pattern;
  // Collects the two judged results, start-up on the filled database and the digest ratio. The
  // other figures are printed without a verdict.
  bool met = true;

  {
    Figures empty;
    for (int i = 0; i < 10; ++i) {
      // Each run gets a folder of its own; reusing one would measure opening an existing database
      // from the second run on.
      auto folder = root / ("empty-" + std::to_string(i));
      empty.ms.push_back(time_ms([&] {
        if (auto database = Database::initialize(folder); !database) die(database.error());
      }));
    }
    empty.print("initialize, new database");
  }

  auto database = Database::initialize(root / "filled");
  if (!database) die(database.error());

  // The unit of work for both connection measurements. It opens a new connection every time and
  // treats a missing settings row like an error, so a sample is recorded only for a query that
  // really returned something.
  auto connect_and_select = [&] {
    auto connection = database->connect();
    if (!connection) die(connection.error());
    auto query = connection->prepare("SELECT language FROM settings WHERE id = 1");
    if (!query || !query->step().value_or(false)) die("settings query failed");
  };
  {
    Figures single;
    for (int i = 0; i < 500; ++i) single.ms.push_back(time_ms(connect_and_select));
    single.print("connect + one SELECT, 1 thread");
  }
  {
    constexpr int kThreads = 8, kPerThread = 250;
    // Sized before any thread starts, so the elements never move. Each thread appends only to its
    // own element, which is why no lock is needed.
    std::vector<Figures> per_thread(kThreads);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs; the rest is shared
      // by reference and outlives the join below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          per_thread[t].ms.push_back(time_ms(connect_and_select));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Wall time from before the first thread starts until the last has joined. The 2,000
    // operations taking half a second would print as 4,000 operations per second.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figures all;
    // Merges the raw samples so the percentiles describe all operations together; percentiles of
    // single threads cannot be averaged into that.
    for (auto& f : per_thread) all.ms.insert(all.ms.end(), f.ms.begin(), f.ms.end());
    all.print("connect + one SELECT, 8 threads");
    std::printf("%-52s %.0f operations/s\n", "  throughput", kThreads * kPerThread / seconds);
  }

  {
    auto connection = database->connect();
    if (!connection) die(connection.error());
    Figures commits;
    for (int i = 0; i < 200; ++i) {
      // A sample covers begin, prepare, insert and commit on a connection that is already open.
      // The address changes with i, so each run adds a new sender.
      commits.ms.push_back(time_ms([&] {
        auto transaction = db::Transaction::begin(*connection);
        check(transaction, "begin");
        auto insert = connection->prepare("INSERT INTO blocked_inbox_senders (email) VALUES (?1)");
        insert->bind(1, "bench" + std::to_string(i) + "@example.test");
        check(insert->run(), "insert");
        check(transaction->commit(), "commit");
      }));
    }
    commits.print("single-row commit (synchronous FULL)");
  }

  std::printf("filling %d contacts, %d deliveries, %d incoming messages ...\n", contacts, contacts / 10, contacts / 10);
  // Comes after the connection and commit measurements, which therefore ran on a nearly empty
  // store.
  fill(*database, contacts, contacts / 10, contacts / 10);
  {
    Figures filled;
    for (int i = 0; i < 10; ++i) {
      filled.ms.push_back(time_ms([&] {
        // Opens the folder again while the first Database object still exists, so this measures a
        // start on data that is already in place.
        if (auto again = Database::initialize(root / "filled"); !again) die(again.error());
      }));
    }
    const std::string label = "initialize, " + std::to_string(contacts) + " contacts / " + std::to_string(contacts / 10) +
                              " deliveries / " + std::to_string(contacts / 10) + " mail";
    filled.print(label.c_str());
    // Keeping met on the right-hand side lets an earlier miss stand, so a good result here cannot
    // erase it.
    met = filled.percentile(0.5) < 200 && met;
    std::printf("%-52s %s (target: under 200 ms)\n", "  target", filled.percentile(0.5) < 200 ? "met" : "MISSED");
  }

  {
    const int kOlderMessages = contacts;
    std::printf("filling an older database with %d stored messages without body digests ...\n", kOlderMessages);
    const auto template_folder = root / "older-template";
    {
      // The inner block destroys this database and its connection before the files are copied.
      auto older = Database::initialize(template_folder);
      if (!older) die(older.error());
      fill_older_mail(*older, kOlderMessages);
      auto connection = older->connect();
      if (!connection) die(connection.error());
      // Moves everything in the write-ahead log into the main file and empties the log, which
      // copy_database depends on.
      check(connection->execute("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    const auto file = std::string(Database::kFileName);
    // Two copies are needed because each pass fills in the digests. A second pass over the same
    // file would find no work left.
    copy_database(template_folder / file, root / "older-start" / file);
    copy_database(template_folder / file, root / "older-bare" / file);
    const double start = time_ms([&] {
      if (auto first = Database::initialize(root / "older-start"); !first) die(first.error());
    });
    const double bare = bare_digest_pass(root / "older-bare" / file);
    std::printf("%-52s %10.1f ms\n", ("first start, older database, " + std::to_string(kOlderMessages) + " stored messages").c_str(), start);
    std::printf("%-52s %10.1f ms\n", "  bare SQLite pass, the same digests", bare);
    std::printf("%-52s %.2fx (target: within 2x)\n", "  ratio", start / bare);
    // Both times come from the same run on equal data, so the target is relative: 3,000 ms against
    // 2,000 ms bare is 1.50x and meets it, whatever the machine.
    met = start <= 2 * bare && met;
  }

  // The error_code form does not throw, so a failed cleanup cannot replace the result of a
  // finished run.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return met ? 0 : 2;
}
