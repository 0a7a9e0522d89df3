/*
 * Exercises the SQLite layer on real database files, each test in its own temporary folder. A
 * Database is mainly the path from which connections are opened; statements and transactions then
 * work on one such connection. The tests follow that path from the settings of a new connection
 * through commit and rollback to locks between connections and the reuse of cached statements.
 * Several open a second connection to the same file, because locking and snapshots show up just
 * between connections.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "storage/db.hpp"
#include "test_support/temp_dir.hpp"

using namespace quillmarsh;

TEST(Connection, EveryConnectionCarriesTheConfiguredSettings) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  auto connection = database.connect();
  ASSERT_TRUE(connection) << connection.error();
  // Returns a value, so it uses EXPECT: the ASSERT macros contain a bare return and compile only
  // in functions returning void.
  auto pragma = [&](const char* sql) {
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->get_text_at(0);
  };
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  // 2 is SQLite's FULL level. Like foreign_keys and busy_timeout, it belongs to the connection and
  // not to the file, so it has to be set again on each open.
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");
}

TEST(Connection, MissingFolderFailsWithTheOpenText) {
  test::TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  auto database = Database::at_path(dir.path() / "absent" / Database::kFileName);
  auto connection = database.connect();
  ASSERT_FALSE(connection);
  EXPECT_TRUE(connection.error().starts_with("Unable to open the Quillmarsh database: ")) << connection.error();
}

TEST(Connection, ReadsByColumnNameAndRollsBackUncommittedWork) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  auto connection = database.connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute("CREATE TABLE t (a INTEGER, b TEXT)"));
  {
    // Leaves the block without a commit, which rolls the insert back. The statement is declared
    // after the transaction and is therefore destroyed before it.
    auto tx = db::Transaction::begin(*connection);
    ASSERT_TRUE(tx);
    auto insert = connection->prepare("INSERT INTO t (b, a) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    // The numbers refer to the ?1 and ?2 markers, not to the table's column order: ?1 goes to b
    // and ?2 to a.
    insert->bind(1, "lost").bind(2, 1);
    ASSERT_TRUE(insert->run());
  }
  auto count = connection->prepare("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->get_int("n"), 0);

  auto tx = db::Transaction::begin(*connection);
  auto insert = connection->prepare("INSERT INTO t (b, a) VALUES (?1, ?2)");
  insert->bind(1, "kept").bind(2, 7);
  ASSERT_TRUE(insert->run());
  ASSERT_TRUE(tx->commit());
  auto read = connection->prepare("SELECT b, a FROM t");
  ASSERT_TRUE(read && read->step().value_or(false));
  EXPECT_EQ(read->get_int("a"), 7);
  EXPECT_EQ(read->get_text("b"), "kept");
  // A column name that the result doesn't have reads as null instead of failing.
  EXPECT_TRUE(read->is_null("missing"));
}

// Connections wait up to 5000 ms for a lock. A lock held for 1000 ms is waited out, and one held
// for 6500 ms outlasts the limit, so the insert fails.
TEST(Connection, WriterWaitsForAShortLockAndFailsPastTheTimeout) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  {
    auto setup = database.connect();
    ASSERT_TRUE(setup && setup->execute("CREATE TABLE t (a INTEGER)"));
  }
  auto hold_for = [&](std::chrono::milliseconds hold) {
    // The writer starts only once the lock is really held, however slow the machine is.
    std::promise<void> locked;
    std::thread holder([&] {
      auto connection = database.connect();
      // An immediate transaction takes the write lock at its start. A deferred one would take it
      // at its first write, and this thread writes nothing.
      auto tx = db::Transaction::begin(*connection, db::Transaction::Kind::immediate);
      locked.set_value();
      std::this_thread::sleep_for(hold);
      (void)tx->commit();
    });
    locked.get_future().wait();
    auto writer = database.connect();
    auto done = writer->execute("INSERT INTO t VALUES (1)");
    // The thread uses locals of this lambda by reference, and destroying a std::thread that is
    // still joinable ends the program, so it is joined before returning.
    holder.join();
    return done;
  };
  EXPECT_TRUE(hold_for(std::chrono::milliseconds(1000)));
  auto refused = hold_for(std::chrono::milliseconds(6500));
  ASSERT_FALSE(refused);
  // The low byte holds the primary result code. An extended code such as 261 (0x105) is reduced to
  // 5 as well.
  EXPECT_EQ(refused.error().code & 0xff, 5);  // SQLITE_BUSY
}

TEST(Connection, ManyThreadsConnectingAtOnceAllSucceed) {
  test::TempDir dir;
  auto database = Database::initialize(dir.path());
  ASSERT_TRUE(database) << database.error();
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex guard;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto connection = database->connect();
        // A failed connect is turned into a failed statement result, so one check covers both and
        // keeps the connection's error text.
        auto query = connection ? connection->prepare("SELECT language FROM settings WHERE id = 1")
                                : db::DbResult<db::Statement>(std::unexpected(db::DbError{0, connection.error()}));
        if (!query || !query->step().value_or(false)) {
          std::lock_guard lock(guard);
          // The counter is raised for each failure, but the text is kept for the first one; the
          // lock protects the string, which several threads could write.
          if (failures++ == 0) first_failure = query ? "no row" : query.error().message;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST(Connection, NewFileStartsEmptyAndReadersDoNotWaitForAWriter) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  auto writer = database.connect();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(std::filesystem::exists(database.path()));
  auto tables = writer->prepare("SELECT count(*) AS n FROM sqlite_master");
  ASSERT_TRUE(tables && tables->step().value_or(false));
  EXPECT_EQ(tables->get_int("n"), 0);

  ASSERT_TRUE(writer->execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
  // Holds the write lock with row 2 uncommitted while the reader runs. In WAL mode the reader
  // works on the last committed snapshot and counts 1.
  auto tx = db::Transaction::begin(*writer, db::Transaction::Kind::immediate);
  ASSERT_TRUE(tx && writer->execute("INSERT INTO t VALUES (2)"));
  auto reader = database.connect();
  ASSERT_TRUE(reader);
  auto started = std::chrono::steady_clock::now();
  auto count = reader->prepare("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->get_int("n"), 1) << "the reader sees the last committed state";
  // Far below the 5000 ms busy timeout, so a reader that had to wait for the open transaction
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(Connection, CachedStatementsStartCleanAndNeverShareAStepInProgress) {
  test::TempDir dir;
  auto database = Database::at_path(dir.path() / Database::kFileName);
  auto connection = database.connect();
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(connection->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto first = connection->prepare_cached(kSql);
    ASSERT_TRUE(first);
    first->bind(1, 2);
    ASSERT_TRUE(first->step().value_or(false));
    EXPECT_EQ(first->get_int("v"), 2);
    // The same text while the first is mid-step gets its own statement.
    auto second = connection->prepare_cached(kSql);
    ASSERT_TRUE(second);
    second->bind(1, 1);
    ASSERT_TRUE(second->step().value_or(false));
    EXPECT_EQ(second->get_int("v"), 1);
    // The first statement goes on from 2 to 3, although the second ran with another binding in
    // between. A shared statement would have lost its position.
    ASSERT_TRUE(first->step().value_or(false));
    EXPECT_EQ(first->get_int("v"), 3);
  }
  {
    // Handed back reset with its bindings cleared: an unbound ?1 is null and matches nothing.
    auto again = connection->prepare_cached(kSql);
    ASSERT_TRUE(again);
    // value_or(true) makes a failed step count as a failure too, so an error can't pass for an
    // empty result.
    EXPECT_FALSE(again->step().value_or(true));
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    again->reset();
    again->bind(1, 3);
    ASSERT_TRUE(again->step().value_or(false));  // left mid-step: handing it back must end the read
  }
  auto other = database.connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (4)"));
  auto count = connection->prepare_cached("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value_or(false));
  // A read left open by the cached statement would hold this connection on its old snapshot with 3
  // rows. Seeing 4 shows that the read ended when the statement was handed back.
  EXPECT_EQ(count->get_int("n"), 4);
  EXPECT_FALSE(connection->in_transaction());
}
