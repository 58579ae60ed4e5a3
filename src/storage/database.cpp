#include "storage/database.hpp"

#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/migration.hpp"
#include "storage/registry.hpp"
#include "storage/verify.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

struct DatabaseOpener {
  static CacheDatabase make(fs::path path, Connection connection) {
    return CacheDatabase(std::move(path), std::move(connection));
  }
  static void set_snapshot(CacheDatabase& db, DatabaseSnapshot snapshot) { db.snapshot_ = std::move(snapshot); }
};

namespace {

// The database files this process has checked in full, with the identity each had then.
struct VerifiedFiles {
  std::mutex mutex;
  std::map<std::string, platform::FileIdentity> files;
};

VerifiedFiles& verified_files() {
  static VerifiedFiles v;
  return v;
}

std::optional<platform::FileIdentity> identity_of(const fs::path& canonical) {
  auto id = platform::file_identity(canonical);  // stat: never a second descriptor on the database file
  if (!id) return std::nullopt;
  return *id;
}

VerifyDepth depth_for(const fs::path& canonical) {
  const auto id = identity_of(canonical);
  if (!id) return VerifyDepth::full;
  VerifiedFiles& v = verified_files();
  std::lock_guard lock(v.mutex);
  auto it = v.files.find(canonical.native());
  return it != v.files.end() && it->second == *id ? VerifyDepth::shape : VerifyDepth::full;
}

void remember_verified(const fs::path& canonical) {
  const auto id = identity_of(canonical);
  VerifiedFiles& v = verified_files();
  std::lock_guard lock(v.mutex);
  if (id) {
    v.files[canonical.native()] = *id;
  } else {
    v.files.erase(canonical.native());
  }
}

Result<void> verify_at_open(Connection& connection, const fs::path& canonical, VerifyDepth depth) {
  // The checks compare rows with counters (presence tokens against their counter): they must all read one
  // snapshot, or a writer committing between two of them makes a sound database look corrupt.
  auto snapshot = Transaction::deferred(connection);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (auto checked = verify_schema_v8(connection, depth); !checked) return checked;
  if (auto ended = snapshot->commit(); !ended) return ended;
  if (depth == VerifyDepth::full) remember_verified(canonical);
  return {};
}

// The library runs in write-ahead-log mode: a download's checkpoint commits then never make the readers of other
// workers and commands wait, which with the rollback journal cost three parallel downloads most of their time.
// The mode is kept in the file, so this switches a database once; a switch that cannot take the lock now (another
// process is reading) is left to a later open, since every mode keeps the data safe.
void use_write_ahead_log(Connection& connection) {
  {
    auto mode = connection.prepare("PRAGMA journal_mode");
    if (!mode) return;
    auto row = mode->step();
    if (!row || !*row || mode->column_text(0) == "wal") return;
  }
  (void)connection.exec("PRAGMA journal_mode=WAL");
}

}  // namespace

void forget_verified_databases() {
  VerifiedFiles& v = verified_files();
  std::lock_guard lock(v.mutex);
  v.files.clear();
}

Result<CacheDatabase> open_database(const fs::path& database_path, const fs::path& data_root,
                                    const OpenOptions& options) {
  auto connection = Connection::open(database_path, OpenMode::read_write_create);
  if (!connection) return std::unexpected(connection.error());
  if (auto fk = connection->exec("PRAGMA foreign_keys = 1"); !fk) return std::unexpected(fk.error());
  if (auto busy = connection->set_busy_timeout(options.busy_timeout); !busy) return std::unexpected(busy.error());

  std::error_code ec;
  fs::path canonical = fs::canonical(database_path, ec);
  if (ec) return base::fail(platform::os_error_text(ec.value()));

  auto version = read_schema_version(*connection);
  if (!version) return std::unexpected(version.error());
  if (auto supported = reject_unsupported_schema(*version); !supported) return std::unexpected(supported.error());

  if (version->is(8)) {
    if (auto ok = verify_at_open(*connection, canonical, depth_for(canonical)); !ok) return std::unexpected(ok.error());
    use_write_ahead_log(*connection);
    if (auto reg = register_opened_database(data_root, canonical); !reg) return std::unexpected(reg.error());
    return DatabaseOpener::make(std::move(canonical), std::move(*connection));
  }

  if (version->is(0)) {
    if (auto ours = reject_foreign_database(*connection); !ours) return std::unexpected(ours.error());
  }
  MigrationLockSeam waiting;
  waiting.patience = options.migration_wait;
  waiting.on_waiting = options.on_migration_wait;
  auto lock = acquire_migration_lock(canonical, waiting);
  if (!lock) return std::unexpected(lock.error());
  auto locked_version = read_schema_version(*connection);
  if (!locked_version) return std::unexpected(locked_version.error());
  if (auto supported = reject_unsupported_schema(*locked_version); !supported) {
    return std::unexpected(supported.error());
  }
  if (options.on_migration_locked) options.on_migration_locked();

  const int from = locked_version->number;
  if (from >= 1 && from <= 7) {
    SnapshotOptions snapshot_options;
    snapshot_options.clock = options.clock;
    snapshot_options.backup = options.backup;
    auto snapshot = snapshot_database(*connection, canonical, data_root, from, snapshot_options);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (auto reg = register_opened_database(data_root, canonical); !reg) return std::unexpected(reg.error());
    if (auto migrated = migrate_schema(*connection, from); !migrated) return std::unexpected(migrated.error());
    lock->release();
    if (auto ok = verify_at_open(*connection, canonical, VerifyDepth::full); !ok) return std::unexpected(ok.error());
    use_write_ahead_log(*connection);
    CacheDatabase db = DatabaseOpener::make(std::move(canonical), std::move(*connection));
    DatabaseOpener::set_snapshot(db, std::move(*snapshot));
    return db;
  }

  if (from == 0) {
    if (auto migrated = migrate_schema(*connection, 0); !migrated) return std::unexpected(migrated.error());
    lock->release();
    if (auto ok = verify_at_open(*connection, canonical, VerifyDepth::full); !ok) return std::unexpected(ok.error());
  } else {
    // Version 8: another process migrated it while we waited for the lock.
    lock->release();
    if (auto ok = verify_at_open(*connection, canonical, depth_for(canonical)); !ok) return std::unexpected(ok.error());
  }
  use_write_ahead_log(*connection);
  if (auto reg = register_opened_database(data_root, canonical); !reg) return std::unexpected(reg.error());
  return DatabaseOpener::make(std::move(canonical), std::move(*connection));
}

Result<CacheDatabase> open_database_at(const fs::path& database_path) {
  auto root = data_root();
  if (!root) return std::unexpected(root.error());
  return open_database(database_path, *root);
}

}  // namespace keldo::storage
