#pragma once
// A thin RAII layer over the SQLite C API. A Connection belongs to one operation on one thread;
// stored data is read by column name, never by position (migrated tables may order columns differently).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmarsh::db {

// An engine failure: the extended result code and the engine's message.
struct DbError {
  int code = 0;
  std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Prefixes a DbError into the user's sentence: "Unable to <step>: <engine message>".
inline std::unexpected<std::string> unable(std::string_view step, const DbError& error) {
  return quillmarsh::unable(step, error.message);
}

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional binding, 1-based as in SQL ("?1").
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  // Binds the text without copying it: it must stay unchanged until the statement is reset.
  Statement& bind_view(int index, std::string_view value);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind_null(index);
  }

  // Advances to the next row: true for a row, false when done.
  DbResult<bool> step();
  // Runs to completion, ignoring rows; returns the number of rows changed.
  DbResult<std::int64_t> run();
  void reset();

  // Reading the current row by column name. An unknown name reads as null.
  bool has_column(std::string_view name) const;
  bool is_null(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;
  std::string get_text(std::string_view name) const;
  std::vector<unsigned char> get_blob(std::string_view name) const;
  std::optional<std::int64_t> get_optional_int(std::string_view name) const;
  std::optional<double> get_optional_double(std::string_view name) const;
  std::optional<std::string> get_optional_text(std::string_view name) const;
  bool get_bool(std::string_view name) const { return get_int(name) != 0; }

  // By position, for PRAGMA results and ad-hoc queries whose column order the statement fixes.
  int column_count() const;
  std::string column_name(int index) const;
  std::string get_text_at(int index) const;
  std::int64_t get_int_at(int index) const;
  bool is_null_at(int index) const;
  bool is_text_at(int index) const;
  // The column's text, valid until the next step or reset.
  std::string_view text_view_at(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use = nullptr);
  int index_of(std::string_view name) const;
  DbError last_error() const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement borrowed from its connection's cache: it is reset and handed back, not finalized.
  bool* cached_in_use_ = nullptr;
  mutable std::unordered_map<std::string, int> columns_;
  // A bind failure is reported by the next step, so chained binds stay simple.
  std::optional<DbError> bind_error_;
};

class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file read-write, creating it when missing, URI names on, no per-connection mutex.
  static DbResult<Connection> open(const std::filesystem::path& path);

  DbResult<Statement> prepare(std::string_view sql);
  // The same, but the compiled statement stays with the connection and is reused by the next call
  // with the same text: for statements a long-lived connection runs again and again. A text whose
  // cached statement is still in use gets a fresh one.
  DbResult<Statement> prepare_cached(std::string_view sql);
  // Runs a batch of statements separated by semicolons.
  DbResult<void> execute(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  struct StatementCache;
  explicit Connection(sqlite3* db);
  DbError last_error() const;
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  static DbResult<Transaction> begin(Connection& connection, Kind kind = Kind::deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  DbResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace quillmarsh::db

namespace quillmarsh {

// Handle to the single database file: holds only its path, cheap to copy.
class Database {
 public:
  static constexpr const char* kFileName = "quillmarsh.sqlite3";

  // How far a start's longest migration has come (0 to 1), told after each batch it commits.
  using MigrationProgress = std::function<void(double done)>;

  // Creates the folder (0700) and file, migrates the schema, seeds the starter templates once,
  // creates the email-bridge tables and resets interrupted work. Every step is repeatable.
  static Result<Database> initialize(const std::filesystem::path& data_folder,
                                     const MigrationProgress& progress = {});

  // Appends a column unless the table already has one of that name (compared case-sensitively).
  static Status add_column_if_missing(db::Connection& connection, std::string_view table,
                                      std::string_view column, std::string_view definition);

  // Inserts the twenty starter templates once per database, recorded in content_seed_migrations.
  static Status seed_starter_email_templates(db::Connection& connection);

  // A fresh, configured connection for one operation.
  Result<db::Connection> connect() const;

  // What the start could not write (a full disk): the repairs of stored values and the reset of
  // interrupted work, the latter on work older than this start only. Tried again here until done;
  // nothing to do costs nothing.
  Status finish_recovery() const;
  bool recovery_pending() const;

  // A file of spare room beside the database, given up when a vital write finds the disk full so
  // that the outcome of a message already sent and the pause can still be recorded; made again
  // once there is room. Both never fail.
  void keep_space_reserve() const;
  // True when there was one to give up.
  bool release_space_reserve() const;

  const std::filesystem::path& path() const { return path_; }

  // An automatic contact-sync pass, which lives on a floor above storage: lower floors run it after
  // they change contacts. Set once at start-up, before any task runs; shared by every copy.
  using ContactSyncHook = std::function<Status(const Database&)>;
  void set_contact_sync(ContactSyncHook hook) const;
  // Runs the pass; nothing to do (success) when no hook is set.
  Status sync_contacts() const;

  // Only for tests and tools that must reach a file without migrating it.
  static Database at_path(std::filesystem::path path) { return Database(std::move(path)); }

 private:
  struct Hooks {
    std::mutex mutex;
    ContactSyncHook contact_sync;
  };
  struct PendingRecovery;
  explicit Database(std::filesystem::path path) : path_(std::move(path)), hooks_(std::make_shared<Hooks>()) {}
  std::filesystem::path path_;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<PendingRecovery> recovery_;
};

}  // namespace quillmarsh
