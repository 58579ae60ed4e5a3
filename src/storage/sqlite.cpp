/*
 * Wraps SQLite handles in owning types that report failures as results and clean up on
 * destruction. A released statement goes back to a cache shared with its connection, where the
 * next prepare of the same text finds it. Transactions and savepoints point at their connection
 * and undo their work unless finished; a write scope picks one or the other by whether a
 * transaction is already open. Nothing here takes a lock of its own around the cache, so a
 * connection and its statements must stay on one thread.
 */
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <unordered_map>
#include <vector>

namespace keldo::storage {

// SQLite keeps one message per connection and a later call may replace it, so this must run right
// after the failed call.
std::unexpected<Error> sqlite_error(sqlite3* db) {
  if (db == nullptr) return base::fail("out of memory");
  return base::fail(sqlite3_errmsg(db));
}

std::unexpected<Error> sqlite_error_code(int rc) { return base::fail(sqlite3_errstr(rc)); }

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  return "Null";
}

// ---- Statement -----------------------------------------------------------------------------------------------

struct StatementCache {
  // Distinct statements kept at most, and copies of one statement (two users at once).
  static constexpr std::size_t kMaxStatements = 96;
  static constexpr std::size_t kMaxCopies = 2;
  // Connection::close clears this. A statement that outlives the connection still shares the cache
  // object, and the flag tells it to finalize its handle instead of filing it here.
  bool open = true;
  // The number of idle statements over all texts; prepare lowers it and release raises it.
  std::size_t count = 0;
  // Keyed by the exact SQL text, so one extra space makes a separate entry. A vector may be empty
  // once its last copy has been taken.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  void finalize_all() {
    for (auto& [sql, statements] : idle) {
      for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    }
    idle.clear();
    count = 0;
  }
};

// The source is left with a null stmt_, which release treats as nothing to do, so one object owns
// the handle.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old handle goes first, while sql_ and cache_ still describe it; release needs both to
    // file it under its own text.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Clearing stmt_ first makes a second call do nothing. With 96 statements idle, or two idle copies
// of this text, the handle is finalized instead of kept.
void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  std::shared_ptr<StatementCache> cache = std::move(cache_);
  if (cache && cache->open && cache->count < StatementCache::kMaxStatements) {
    // A reset statement holds no lock and no row: it is as a fresh one to its next user.
    sqlite3_reset(stmt);
    // A reset keeps the bindings, so without this the next user who leaves a parameter unbound
    // would run with an old value instead of NULL.
    sqlite3_clear_bindings(stmt);
    auto& copies = cache->idle[std::move(sql_)];
    if (copies.size() < StatementCache::kMaxCopies) {
      copies.push_back(stmt);
      ++cache->count;
      return;
    }
  }
  sqlite3_finalize(stmt);
}

namespace {
Result<void> check_bind(int rc, sqlite3* db) {
  if (rc == SQLITE_OK) return {};
  return sqlite_error(db);
}
}  // namespace

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), db_);
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), db_);
}

Result<void> Statement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL: bind "" explicitly.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
  // it. The explicit size means the text needs no terminating zero.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_);
}

Result<void> Statement::bind(int index, Blob blob) {
  // A null data pointer would bind NULL; a zeroblob of length 0 keeps an empty blob distinct from
  // it.
  if (blob.bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0), db_);
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT), db_);
}

Result<void> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(stmt_, index), db_); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = sqlite_error(db_);
  // A failed step leaves the statement needing a reset before reuse; the error text is taken first.
  sqlite3_reset(stmt_);
  return error;
}

// Steps to the end and drops any rows, so a statement that returns some, such as an INSERT with
// RETURNING, still completes.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// The bound values stay: running again after a reset alone uses the same parameters.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask before reading the value: a read that converts it, such as column_text on an integer, leaves
// the reported type undefined.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // Text first, then size: the first call may convert the value, and the byte count must describe
  // the converted form. NULL gives an empty string just as empty text does; column_optional_text
  // tells them apart.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// SQLite returns a null pointer for a zero-length blob, so that and NULL both give an empty
// vector.
std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

// The plain reader would let SQLite convert silently. Here an integer in column 2 named title
// fails with "Invalid column type Integer at index: 2, name: title".
Result<std::string> Statement::column_text_strict(int index) const {
  const ColumnType type = column_type(index);
  if (type != ColumnType::text) {
    return base::fail(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index,
                                  column_name(index)));
  }
  return column_text(index);
}

Result<std::int64_t> Statement::column_int64_strict(int index) const {
  const ColumnType type = column_type(index);
  if (type != ColumnType::integer) {
    return base::fail(fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index,
                                  column_name(index)));
  }
  return column_int64(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// ---- Connection ----------------------------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

// Live statements hold the raw handle and their own share of the cache, so they survive the move.
// A Transaction or Savepoint points at the Connection object itself, which must not move while one
// is open.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      picture_(std::exchange(other.picture_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    picture_ = std::exchange(other.picture_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The kept statements first: close_v2 waits for every statement, so kept ones would keep the file open.
  if (cache_) {
    cache_->open = false;
    cache_->finalize_all();
    cache_.reset();
  }
  // close_v2: a statement still alive somewhere defers the close instead of leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = 0;
  switch (mode) {
    case OpenMode::read_write_create: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::read_write: flags = SQLITE_OPEN_READWRITE; break;
    case OpenMode::read_only: flags = SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the message and has to be closed.
    // The message is copied before the close; closing null does nothing.
    auto error = db != nullptr ? sqlite_error(db) : sqlite_error_code(rc);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so 30 days (2592000000 ms) is capped at 2147483647, about 24.8 days,
  // instead of wrapping. Zero or less turns waiting off.
  const auto ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX));
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Result<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocated the message, so it is copied here and then given back with sqlite3_free.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return base::fail(std::move(text));
}

// Taking a kept statement removes it from the cache, so two users do not share one handle: a
// second prepare while the first is in use takes another copy or compiles one. The key travels
// along so that release can file the handle under the same text.
Result<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (cache_) {
    auto kept = cache_->idle.find(key);
    if (kept != cache_->idle.end() && !kept->second.empty()) {
      sqlite3_stmt* stmt = kept->second.back();
      kept->second.pop_back();
      --cache_->count;
      return Statement(stmt, db_, cache_, std::move(key));
    }
  }
  return prepare_fresh(key);
}

// Skips the lookup, but the result carries the cache and may be kept on release. Text holding only
// blanks or comments compiles to a null handle without an error code, hence the separate test.
Result<Statement> Connection::prepare_fresh(std::string_view sql) {
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return sqlite_error(db_);
  }
  if (stmt == nullptr) return base::fail("empty SQL statement");
  return Statement(stmt, db_, cache_, std::move(key));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite can end a transaction by itself after some errors, so the finishing code below asks here
// instead of trusting its own pointer.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
int Connection::extended_error_code() const { return sqlite3_extended_errcode(db_); }
std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// ---- Transaction ---------------------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  // Immediate takes the write lock now, so a busy database fails before any work is done; deferred
  // waits until a statement needs a lock. SQLite does not nest BEGIN, so this fails inside an open
  // transaction.
  if (auto begun = connection.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

// Covers a caller's early returns. A finished or moved-from object holds null and does nothing; an
// error from the rollback itself is dropped.
Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return base::fail("transaction already finished");
  if (!connection_->in_transaction()) {
    // SQLite rolled the transaction back on its own (for example after a full disk); nothing was kept.
    connection_ = nullptr;
    return base::fail("cannot commit - no transaction is active");
  }
  if (auto done = connection_->exec("COMMIT"); !done) return done;  // still open: the destructor rolls back
  connection_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (connection_ == nullptr) return {};
  Connection* c = std::exchange(connection_, nullptr);
  if (!c->in_transaction()) return {};
  return c->exec("ROLLBACK");
}

// ---- Savepoint -----------------------------------------------------------------------------------------------

namespace {
// The name is pasted into the SQL because SQLite accepts no bound parameter there. For example,
// write_scope passes, while 2nd and a-b do not.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}
}  // namespace

Result<Savepoint> Savepoint::begin(Connection& connection, std::string_view name) {
  if (!is_identifier(name)) return base::fail(fmt::format("invalid savepoint name: {}", name));
  const std::string sql = fmt::format("SAVEPOINT {}", name);
  if (auto begun = connection.exec(sql.c_str()); !begun) return std::unexpected(begun.error());
  return Savepoint(connection, std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

Savepoint::~Savepoint() {
  if (connection_ != nullptr) (void)rollback();
}

// Inside a transaction the changes merge into it and last only if it commits. On failure the
// pointer stays set, so the destructor still rolls back.
Result<void> Savepoint::release() {
  if (connection_ == nullptr) return base::fail("savepoint already finished");
  const std::string sql = fmt::format("RELEASE {}", name_);
  if (auto done = connection_->exec(sql.c_str()); !done) return done;
  connection_ = nullptr;
  return {};
}

Result<void> Savepoint::rollback() {
  if (connection_ == nullptr) return {};
  Connection* c = std::exchange(connection_, nullptr);
  // When the enclosing transaction is already gone, so is the savepoint.
  if (!c->in_transaction()) return {};
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE below
  // removes it.
  const std::string undo = fmt::format("ROLLBACK TO {}", name_);
  if (auto done = c->exec(undo.c_str()); !done) return done;
  const std::string release = fmt::format("RELEASE {}", name_);
  return c->exec(release.c_str());
}

// ---- WriteScope ----------------------------------------------------------------------------------------------

Result<WriteScope> WriteScope::begin(Connection& connection, Transaction::Kind kind) {
  WriteScope scope;
  // `kind` counts only when a transaction is opened here. Nested scopes can share one savepoint
  // name because SQLite picks the most recent match, so they must finish innermost first.
  if (connection.in_transaction()) {
    auto savepoint = Savepoint::begin(connection, "write_scope");
    if (!savepoint) return std::unexpected(savepoint.error());
    scope.savepoint_.emplace(std::move(*savepoint));
  } else {
    auto transaction = Transaction::begin(connection, kind);
    if (!transaction) return std::unexpected(transaction.error());
    scope.transaction_.emplace(std::move(*transaction));
  }
  return scope;
}

// Without this call, the destructor of the held transaction or savepoint undoes the work.
Result<void> WriteScope::commit() {
  if (transaction_) return transaction_->commit();
  if (savepoint_) return savepoint_->release();
  return base::fail("write scope already finished");
}

// ---- Backup --------------------------------------------------------------------------------------------------

Result<void> backup_database(Connection& source, Connection& destination, const BackupOptions& options) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return sqlite_error(destination.handle());
  // Zero or less becomes -1, which SQLite takes as all remaining pages in one step.
  const int pages = options.pages_per_step > 0 ? options.pages_per_step : -1;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_DONE) break;
    // OK means pages remain; BUSY and LOCKED are retried after the same pause. With 250 pages at
    // 100 per step, the third step returns DONE after two pauses.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    if (options.sleep) {
      options.sleep(options.pause);
    } else if (options.pause.count() > 0) {
      std::this_thread::sleep_for(options.pause);
    }
  }
  // Needed on success and failure alike, since it frees the backup object.
  const int finish = sqlite3_backup_finish(backup);
  // sqlite3_backup_finish leaves the step's error on the destination handle.
  if (rc != SQLITE_DONE || finish != SQLITE_OK) return sqlite_error(destination.handle());
  return {};
}

// The old level is remembered only if the change succeeds: from FULL (2) the destructor restores
// FULL, while at NORMAL (1) or OFF (0) nothing changes. SQLite refuses to change this inside a
// transaction, so create and destroy the object outside one, with the connection outliving it.
RelaxedCommits::RelaxedCommits(Connection& connection) : connection_(connection) {
  auto current = connection_.query_int64("PRAGMA synchronous");
  // An unreadable setting is left alone: the commits then stay as safe as they were.
  if (!current || !*current || **current <= 1) return;
  if (connection_.exec("PRAGMA synchronous=NORMAL")) previous_ = **current;
}

RelaxedCommits::~RelaxedCommits() {
  if (!previous_) return;
  // Constant text for each level SQLite knows above NORMAL.
  (void)connection_.exec(*previous_ >= 3 ? "PRAGMA synchronous=EXTRA" : "PRAGMA synchronous=FULL");
}

}  // namespace keldo::storage
