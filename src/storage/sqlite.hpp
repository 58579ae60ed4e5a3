// A thin RAII layer over the SQLite C API: one connection, its prepared statements, transactions, savepoints
// and the online backup.
//
// Ownership: a `Connection` owns its sqlite3 handle and closes it when dropped; a `Statement` owns its prepared
// statement and must not outlive the connection that made it. Neither is shared between threads: every user
// opens its own connection (SQLite's locking and the busy timeout order them). Nothing here throws; every
// failure is a `Result` error carrying SQLite's own text.
//
// SQL text handed to `exec` and `prepare` is always a constant of this program. Values from outside (addresses,
// titles, keys, paths) go through positional binding only.
//
// Linux hazard: closing ANY descriptor of a database file drops every POSIX lock the process holds on it,
// SQLite's included, silently breaking the locking of other connections in the process. Never open and close
// the database file (or its journal) outside SQLite while a connection is open; take file identity with stat.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace keldo::storage {

using base::Error;
using base::Result;

class Connection;

// The prepared statements a connection keeps for their next use (sqlite.cpp): preparing costs more than the
// small reads and writes most statements do, and a loop over a thousand series prepared the same few each time.
struct StatementCache;

// Rows read ahead in a few set-based queries that the readers of one connection answer from (read_picture.hpp).
struct ReadPicture;

// The error of the last failed call on a raw handle, as SQLite words it.
std::unexpected<Error> sqlite_error(sqlite3* db);
// An error with SQLite's text for a result code when no handle is at hand.
std::unexpected<Error> sqlite_error_code(int rc);

enum class OpenMode {
  read_write_create,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
  read_write,         // the file must exist
  read_only,
};

// A blob to bind: bytes that SQLite copies at bind time.
struct Blob {
  std::span<const std::byte> bytes;
  Blob() = default;
  explicit Blob(std::span<const std::byte> b) : bytes(b) {}
  explicit Blob(std::span<const std::uint8_t> b) : bytes(std::as_bytes(b)) {}
  explicit Blob(const std::vector<std::uint8_t>& b) : bytes(std::as_bytes(std::span(b))) {}
  explicit Blob(const std::vector<std::byte>& b) : bytes(b) {}
};

// Bind a NULL: pass `null_value` (or an empty std::optional).
struct Null {};
inline constexpr Null null_value{};

enum class ColumnType { integer, real, text, blob, null };
std::string_view column_type_name(ColumnType type);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional binding; indexes start at 1 as in SQLite.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, Blob blob);
  Result<void> bind(int index, Null);
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null_value);
    return bind(index, *value);
  }

  // Binds every argument in order, from index 1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    [[maybe_unused]] int index = 0;
    Result<void> result{};
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows; for statements that change things.
  Result<void> run();
  // Back to the start with the bindings kept (clear them with clear_bindings).
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::null; }
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The column converted to text as SQLite does (NULL reads as "").
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  std::string column_name(int index) const;
  // The column's value only when SQLite stored it as text; any other storage class is an error.
  Result<std::string> column_text_strict(int index) const;
  Result<std::int64_t> column_int64_strict(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;
  std::optional<std::string> column_optional_text(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> cache, std::string sql)
      : stmt_(stmt), db_(db), cache_(std::move(cache)), sql_(std::move(sql)) {}
  // Back to the connection's cache (reset, bindings cleared), or finalized when the connection is gone.
  void release();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode = OpenMode::read_write_create);

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs constant SQL, possibly several statements; rows are discarded.
  Result<void> exec(const char* sql);
  // A kept statement of the same text when there is one: its tables are checked again at its first step.
  Result<Statement> prepare(std::string_view sql);
  // Always compiled now, so the prepare itself fails on a table or column that no longer exists.
  Result<Statement> prepare_fresh(std::string_view sql);

  // Prepares, binds and runs a statement that returns no rows; gives the number of changed rows.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return changes();
  }

  // The first column of the first row as an integer, or none when there is no row.
  template <class... Args>
  Result<std::optional<std::int64_t>> query_int64(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{stmt->column_int64(0)};
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  int extended_error_code() const;
  std::string error_message() const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // The picture installed on this connection by a `PictureScope`, or none.
  const ReadPicture* read_picture() const { return picture_; }

 private:
  friend class PictureScope;
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  const ReadPicture* picture_ = nullptr;
};

// A transaction that rolls back when dropped unless `commit` succeeded. When SQLite has already left the
// transaction (an error that rolled it back, autocommit restored), dropping it does nothing.
class Transaction {
 public:
  enum class Kind { deferred, immediate };

  static Result<Transaction> begin(Connection& connection, Kind kind);
  static Result<Transaction> immediate(Connection& connection) { return begin(connection, Kind::immediate); }
  static Result<Transaction> deferred(Connection& connection) { return begin(connection, Kind::deferred); }

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Ends the transaction now with ROLLBACK; errors are returned.
  Result<void> rollback();
  bool active() const { return connection_ != nullptr; }
  Connection& connection() const { return *connection_; }

 private:
  explicit Transaction(Connection& c) : connection_(&c) {}
  Connection* connection_ = nullptr;
};

// A named savepoint inside (or starting) a transaction. `release` keeps its work; `rollback` undoes it and
// releases it (ROLLBACK TO then RELEASE); dropping it unfinished rolls it back. Names are fixed identifiers of
// this program ([A-Za-z_][A-Za-z0-9_]*); anything else is refused.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& connection, std::string_view name);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  Result<void> release();
  Result<void> rollback();
  bool active() const { return connection_ != nullptr; }

 private:
  Savepoint(Connection& c, std::string name) : connection_(&c), name_(std::move(name)) {}
  Connection* connection_ = nullptr;
  std::string name_;
};

// A write that is whole on its own and can also be one part of a larger write: it begins its own transaction,
// or joins the caller's open one as a savepoint, so a failure there undoes the caller's work too.
class WriteScope {
 public:
  static Result<WriteScope> begin(Connection& connection, Transaction::Kind kind);
  static Result<WriteScope> immediate(Connection& connection) { return begin(connection, Transaction::Kind::immediate); }
  static Result<WriteScope> deferred(Connection& connection) { return begin(connection, Transaction::Kind::deferred); }

  Result<void> commit();

 private:
  WriteScope() = default;
  std::optional<Transaction> transaction_;
  std::optional<Savepoint> savepoint_;
};

struct BackupOptions {
  int pages_per_step = 32;
  std::chrono::milliseconds pause{5};
  // Called between steps; the default sleeps for `pause`. Tests pass a no-op.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Copies the "main" database of `source` into the "main" database of `destination` with SQLite's online
// backup interface, a few pages per step, until done.
Result<void> backup_database(Connection& source, Connection& destination, const BackupOptions& options = {});

// While it lives, commits on the connection leave the log unflushed (synchronous NORMAL): for progress that a
// crash may lose without harm. The log stays whole either way, and the next commit made with the full setting,
// on any connection, flushes the progress with it. Dropping it restores the setting it found.
class RelaxedCommits {
 public:
  explicit RelaxedCommits(Connection& connection);
  ~RelaxedCommits();
  RelaxedCommits(const RelaxedCommits&) = delete;
  RelaxedCommits& operator=(const RelaxedCommits&) = delete;

 private:
  Connection& connection_;
  std::optional<std::int64_t> previous_;
};

}  // namespace keldo::storage
