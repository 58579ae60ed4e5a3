// Opening the library database: the one way every user gets a connection.
//
// Each user (a library-service operation, a long-lived worker, a command-line command) opens its own
// `CacheDatabase` and drops it when done; nothing is pooled or shared. An open switches foreign keys on, sets
// the busy timeout (5000 ms), fixes the canonical path, reads the schema version and then:
//   - version 8: verifies the schema and rewrites the opened-databases registry;
//   - versions 0 to 7: takes the cooperative migration lock (waiting up to 10 s while another opener holds it,
//     so two programs started together on a new library both open it), reads the version again under it,
//     snapshots an existing database (1 to 7) and registers it, migrates to 8 in one immediate transaction,
//     releases the lock and verifies once more;
//   - anything newer: "Unsupported cache schema version", with the file left exactly as it was.
//
// Verification cost: the full check (integrity and foreign keys) reads the whole file, so it runs only where
// something may have damaged the file since the last one passed: after a migration, after a program of ours
// ended without closing it, and when the file at the path or its header and size differ from the stamp the
// last passing check left in the maintenance folder (verify_stamp.hpp). Other opens check the version and the
// table shapes only. A page damaged in place while the stamp still holds is met by SQLite itself when it reads
// that page ("database disk image is malformed"), which fails the operation before it writes. The registry is
// rewritten only when its text changes.
//
// Journal: the database runs in write-ahead-log mode (kept in the file; an open switches a database that is not
// yet), so readers never wait for a writer's commit: three downloads checkpointing side by side spent most of
// their time waiting with the rollback journal. Commits stay synchronous FULL (one fsync of the log each); only
// the download progress connection commits with synchronous NORMAL. While a connection is open the committed
// data may still sit in "<file>-wal", so a copy of the library is taken through SQLite (the backup API, as the
// pre-migration snapshots are) or of the three files with every program closed.
//
// Linux hazard: closing any descriptor of the database file drops all POSIX locks that this process holds on
// it, SQLite's included. This code never opens the database file itself; its identity comes from stat.
//
// Thread-safety: `open_database` may run on any number of threads and processes at once. A `CacheDatabase`
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/time.hpp"
#include "storage/identity.hpp"
#include "storage/migration_lock.hpp"
#include "storage/schema_version.hpp"
#include "storage/snapshot.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

class CacheDatabase {
 public:
  CacheDatabase(CacheDatabase&& other) noexcept;
  CacheDatabase& operator=(CacheDatabase&& other) noexcept;
  CacheDatabase(const CacheDatabase&) = delete;
  CacheDatabase& operator=(const CacheDatabase&) = delete;
  ~CacheDatabase();

  // The canonical path of the database file.
  const std::filesystem::path& path() const { return path_; }
  // Present only when this open migrated an existing older database.
  const std::optional<DatabaseSnapshot>& snapshot() const { return snapshot_; }
  Connection& connection() { return lender_ != nullptr ? lender_->connection() : connection_; }

  Result<Transaction> begin_immediate() { return Transaction::immediate(connection()); }
  Result<Transaction> begin_deferred() { return Transaction::deferred(connection()); }

 private:
  friend struct DatabaseOpener;
  friend class LibraryRun;
  CacheDatabase(std::filesystem::path path, Connection connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  // A loan of a run's connection (library_database.hpp); dropping it hands the connection back.
  CacheDatabase(std::filesystem::path path, CacheDatabase* lender, bool* lent)
      : path_(std::move(path)), lender_(lender), lent_(lent) {}
  std::filesystem::path path_;
  std::optional<DatabaseSnapshot> snapshot_;
  Connection connection_;
  CacheDatabase* lender_ = nullptr;
  bool* lent_ = nullptr;
};

struct OpenOptions {
  std::chrono::milliseconds busy_timeout{5000};
  const base::Clock* clock = nullptr;  // names snapshots; null: the system clock
  BackupOptions backup;                // snapshot copy steps
  // Test seam: called while the migration lock is held, right after the version was read again under it.
  std::function<void()> on_migration_locked;
  // How long an open that finds another opener migrating the same database waits for it to finish; a new
  // library is made in a moment, so a program started beside another's first start opens what that one made.
  std::chrono::milliseconds migration_wait{10000};
  // Test seam: called once when the open begins to wait for another's migration.
  std::function<void()> on_migration_wait;
};

Result<CacheDatabase> open_database(const std::filesystem::path& database_path,
                                    const std::filesystem::path& data_root, const OpenOptions& options = {});

// Resolves the data root (its error is returned unchanged) and opens the database at `database_path`.
Result<CacheDatabase> open_database_at(const std::filesystem::path& database_path);

// Forgets what this process knows of the files it opened (their checks and its place among their users), as a
// new process would; the stamps on disk stay.
void forget_verified_databases();

}  // namespace keldo::storage
