/*
 * Wraps the SQLite C interface in owning types that hand errors back as values. A Connection
 * prepares Statements, a Statement is bound, stepped and then read by column name, and a
 * Transaction rolls back unless it was committed. Database::connect configures a new connection
 * before a caller gets it. Statements and transactions point back into their connection, and
 * cached statements into its cache, so they must end before it closes.
 */
#include "storage/db.hpp"

#include <sqlite3.h>

#include <cstring>

namespace quillmarsh::db {

namespace {

// The connection's message describes its latest call, so it has to be read before another call
// replaces it. With no handle, the general text for the code is used.
DbError error_of(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{db ? sqlite3_extended_errcode(db) : code, message ? message : sqlite3_errstr(code)};
}

}  // namespace

// --- Statement ---

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* cached_in_use)
    : db_(db), stmt_(stmt), cached_in_use_(cached_in_use) {}

// The source is emptied so that its release() does nothing. Otherwise both objects would finalize
// one statement or hand back the same cache entry.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cached_in_use_(other.cached_in_use_), columns_(std::move(other.columns_)),
      bind_error_(std::move(other.bind_error_)) {
  other.stmt_ = nullptr;
  other.db_ = nullptr;
  other.cached_in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes first, or it would leak or leave its cache entry marked as in
    // use.
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cached_in_use_ = other.cached_in_use_;
    columns_ = std::move(other.columns_);
    bind_error_ = std::move(other.bind_error_);
    other.stmt_ = nullptr;
    other.db_ = nullptr;
    other.cached_in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed statement is reset, which ends its read, and its bindings are cleared so the next
// borrower starts from NULL parameters. Only then is the entry marked free. A statement outside
// the cache is finalized.
void Statement::release() {
  if (!stmt_) return;
  if (cached_in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *cached_in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_in_use_ = nullptr;
}

DbError Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

namespace {
// Keeps the first failure only, so binds can be chained without checks. Binding index 2 of a
// statement with one parameter is remembered here and returned by step().
void remember(std::optional<DbError>& slot, sqlite3* db, int rc) {
  if (rc != SQLITE_OK && !slot) slot = error_of(db, rc);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  remember(bind_error_, db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  remember(bind_error_, db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  remember(bind_error_, db_,
           sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

// SQLite keeps the caller's pointer instead of a copy, unlike bind(). The text must stay alive and
// unchanged until the parameter is bound again or the statement is reset or released.
Statement& Statement::bind_view(int index, std::string_view value) {
  remember(bind_error_, db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob is still a blob, not null.
  static const char empty = 0;
  remember(bind_error_, db_, sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  remember(bind_error_, db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

// True means a row is ready for the getters, false that the statement has finished. A remembered
// bind error is returned before anything runs, so a write cannot go through with a parameter left
// NULL by a failed bind.
DbResult<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

// Rows are stepped over and dropped. The count is that of the connection's latest INSERT, UPDATE
// or DELETE, so after another kind of statement it is an older figure.
DbResult<std::int64_t> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Forgetting the bind error too lets the statement be used again with new values after a failed
// bind.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

// The name map is filled on the first lookup and reused for later rows. When two columns share a
// name the first wins: for SELECT 1 AS id, 2 AS id, the name id reads 1. An unknown name gives -1.
int Statement::index_of(std::string_view name) const {
  if (columns_.empty()) {
    int count = sqlite3_column_count(stmt_);
    for (int i = 0; i < count; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      if (column) columns_.emplace(column, i);
    }
  }
  auto found = columns_.find(std::string(name));
  return found == columns_.end() ? -1 : found->second;
}

bool Statement::has_column(std::string_view name) const { return index_of(name) >= 0; }

// An absent column counts as NULL, so the optional getters return nullopt for it. Use has_column
// to tell the two apart.
bool Statement::is_null(std::string_view name) const {
  int i = index_of(name);
  return i < 0 || sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

std::int64_t Statement::get_int(std::string_view name) const {
  int i = index_of(name);
  return i < 0 ? 0 : sqlite3_column_int64(stmt_, i);
}

double Statement::get_double(std::string_view name) const {
  int i = index_of(name);
  return i < 0 ? 0.0 : sqlite3_column_double(stmt_, i);
}

std::string Statement::get_text(std::string_view name) const {
  int i = index_of(name);
  return i < 0 ? std::string() : get_text_at(i);
}

std::vector<unsigned char> Statement::get_blob(std::string_view name) const {
  int i = index_of(name);
  if (i < 0) return {};
  // The memory belongs to SQLite and lasts only until the statement moves on, hence the copy. NULL
  // and a zero-length blob both come out empty.
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
  int size = sqlite3_column_bytes(stmt_, i);
  return data ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>();
}

std::optional<std::int64_t> Statement::get_optional_int(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return get_int(name);
}

std::optional<double> Statement::get_optional_double(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return get_double(name);
}

std::optional<std::string> Statement::get_optional_text(std::string_view name) const {
  if (is_null(name)) return std::nullopt;
  return get_text(name);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// The size is asked after the text because sqlite3_column_text may convert the value, and the size
// must be that of the converted text. Using it also keeps characters after an embedded NUL.
std::string Statement::get_text_at(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::int64_t Statement::get_int_at(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::is_null_at(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// Ask for the type before reading the text, since SQLite leaves the type undefined once a value
// was converted.
bool Statement::is_text_at(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_TEXT; }

// The view points into SQLite's memory and ends with the next step, reset or release.
std::string_view Statement::text_view_at(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// --- Connection ---

struct Connection::StatementCache {
  // The cache owns the statement. The flag is set while one Statement borrows it and cleared
  // through that Statement's pointer.
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  // Node-based, so an entry's address stays put while its statement is borrowed.
  std::unordered_map<std::string, Entry> entries;
};

Connection::Connection(sqlite3* db) : db_(db) {}

// The cache moves by pointer, so borrowed statements and their flags keep their addresses.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

// Closing with an open transaction rolls it back, which keeps a failed rebuild's old table whole.
Connection::~Connection() { close(); }

// Cached statements are finalized before the handle, so none may still be borrowed. With uncached
// ones alive, sqlite3_close_v2 puts off the real close until the last is finalized. A second call
// finds both members empty and does nothing.
void Connection::close() {
  if (cache_) {
    for (auto& [sql, entry] : cache_->entries) sqlite3_finalize(entry.statement);
    cache_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // The C interface stops at the first NUL, so such a path would open a different, shorter file
  // name.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "the path contains a NUL character"});
  }
  // Nothing here reads the engine's memory statistics; keeping them costs a global lock on every
  // allocation. Settable only before the engine starts; a refusal leaves them on, which is harmless.
  [[maybe_unused]] static const int statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  // With NOMUTEX, SQLite does not serialize calls on this connection, so two threads must not use
  // it at the same time.
  int rc = sqlite3_open_v2(native.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle. It holds the message, so the error is taken first,
    // and it must be closed.
    DbError error = error_of(db, rc);
    if (db) sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// Only the first statement of the text is compiled. Blank or comment-only text compiles to no
// statement without an error, so that case is turned into one.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt);
}

// The exact SQL text is the key and entries stay until the connection closes. Pass fixed texts
// with placeholders, as values written into the SQL would add an entry for each variant.
DbResult<Statement> Connection::prepare_cached(std::string_view sql) {
  // Made on first use: most connections live for one operation and never cache anything.
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->entries.find(std::string(sql));
  if (found == cache_->entries.end()) {
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    found = cache_->entries.emplace(std::string(sql), StatementCache::Entry{fresh->stmt_, false}).first;
    fresh->stmt_ = nullptr;  // the cache owns it from here
  }
  // The same SQL may be asked for while an outer loop is still stepping it. Sharing would disturb
  // that loop, so the second caller gets a statement of its own, finalized on release.
  if (found->second.in_use) return prepare(sql);
  found->second.in_use = true;
  return Statement(db_, found->second.statement, &found->second.in_use);
}

// sqlite3_exec needs a terminated string, which a view does not promise, hence the copy. It runs
// all statements in the text, stopping at the first error, and rows are dropped.
DbResult<void> Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Transaction ---

DbResult<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here and not halfway through
  // the work. Plain BEGIN takes its locks at the first read or write.
  auto started = connection.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!started) return std::unexpected(started.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

// Does nothing after a commit or a move, as both clear the pointer. The connection must stay at
// its address until then.
Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
  if (!connection_) return {};
  auto done = connection_->execute("COMMIT");
  if (!done) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
    // ended here before the error is returned.
    rollback();
    return done;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_) {
    // SQLite rolls back by itself after some errors, such as a full disk, and ROLLBACK would then
    // fail for want of a transaction.
    if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
    connection_ = nullptr;
  }
}

}  // namespace quillmarsh::db

namespace quillmarsh {

void Database::set_contact_sync(ContactSyncHook hook) const {
  std::lock_guard lock(hooks_->mutex);
  hooks_->contact_sync = std::move(hook);
}

Status Database::sync_contacts() const {
  ContactSyncHook hook;
  {
    std::lock_guard lock(hooks_->mutex);
    // The hook is copied under the lock and called after it is released, so a slow hook holds up
    // nobody and may itself call set_contact_sync without a deadlock.
    hook = hooks_->contact_sync;
  }
  if (!hook) return {};
  return hook(*this);
}

// Opens a new connection on every call. Foreign keys, timeout and durability belong to the
// connection, so they are set each time. A failure up to the durability setting drops the
// connection, while the two log settings at the end are optional and their results ignored.
Result<db::Connection> Database::connect() const {
  auto connection = db::Connection::open(path_);
  if (!connection) return db::unable("open the Quillmarsh database", connection.error());
  // The timeout comes first: the journal-mode pragma takes a lock too, and without the timeout
  // a connection opened while another one writes would fail at once with "database is locked".
  if (int rc = sqlite3_busy_timeout(connection->raw(), 5000); rc != SQLITE_OK) {
    return quillmarsh::unable("configure database timeout", sqlite3_errstr(rc));
  }
  // Plain assignments; the journal mode is read back because a file that cannot use WAL
  // answers with its old mode instead of failing.
  if (auto done = connection->execute("PRAGMA main.foreign_keys = ON"); !done) {
    return db::unable("enable database foreign keys", done.error());
  }
  {
    auto statement = connection->prepare("PRAGMA main.journal_mode = WAL");
    if (!statement) return db::unable("enable database WAL mode", statement.error());
    auto row = statement->step();
    if (!row) return db::unable("enable database WAL mode", row.error());
    std::string mode = *row ? statement->get_text_at(0) : std::string();
    if (mode != "wal") return quillmarsh::unable("enable database WAL mode", mode);
  }
  // FULL syncs the log at each commit, so a committed transaction survives a power cut. In WAL
  // mode, NORMAL could lose the latest ones.
  if (auto done = connection->execute("PRAGMA main.synchronous = FULL"); !done) {
    return db::unable("configure database durability", done.error());
  }
  // The log and its index stay beside the database when the last connection closes (the log
  // emptied), so opening it again needs no room: on a full disk the data can still be read.
  int persist = 1;
  (void)sqlite3_file_control(connection->raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  (void)connection->execute("PRAGMA main.journal_size_limit = 4194304");
  return std::move(*connection);
}

}  // namespace quillmarsh
