#include "storage/database.hpp"

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/migration.hpp"
#include "storage/registry.hpp"
#include "storage/verify.hpp"
#include "storage/verify_stamp.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

struct DatabaseOpener {
  static CacheDatabase make(fs::path path, Connection connection) {
    return CacheDatabase(std::move(path), std::move(connection));
  }
  static void set_snapshot(CacheDatabase& db, DatabaseSnapshot snapshot) { db.snapshot_ = std::move(snapshot); }
};

namespace {

// What this process knows of each library file it opened: the identity it had when a full check passed here or
// a stamp of the last full check was found to hold, and its place among the file's users.
struct KnownFile {
  std::optional<platform::FileIdentity> checked;
  DatabaseUsers users;
};

struct VerifiedFiles {
  std::mutex mutex;
  std::map<std::string, KnownFile> files;
};

VerifiedFiles& verified_files() {
  static VerifiedFiles v;
  return v;
}

// Before this process first reads the file: afterwards its own log would look like one left behind.
// Files this process knew that are gone give their users' lock back, so a process that opens many short-lived
// libraries (tests, a library moved to another path) does not keep a descriptor for each.
void forget_removed_files(VerifiedFiles& v) {
  constexpr std::size_t kKeptBeforePruning = 32;
  if (v.files.size() < kKeptBeforePruning) return;
  std::error_code ec;
  std::erase_if(v.files, [&](const auto& entry) { return !fs::exists(fs::path(entry.first), ec); });
}

void join_users(const fs::path& data_root, const fs::path& canonical) {
  VerifiedFiles& v = verified_files();
  std::lock_guard lock(v.mutex);
  if (!v.files.contains(canonical.native())) forget_removed_files(v);
  auto [it, inserted] = v.files.try_emplace(canonical.native());
  if (inserted) it->second.users = DatabaseUsers::join(data_root, canonical);
}

void hold_users(const fs::path& data_root, const fs::path& canonical) {
  VerifiedFiles& v = verified_files();
  std::lock_guard lock(v.mutex);
  v.files[canonical.native()].users.hold(data_root, canonical);
}

// The full check runs again only where something may have damaged the file since one passed (verify_stamp.hpp);
// otherwise the shape check alone, which costs next to nothing.
VerifyDepth depth_for(const fs::path& data_root, const fs::path& canonical, const std::optional<FileStamp>& stamp) {
  if (!stamp) return VerifyDepth::full;
  const platform::FileIdentity identity{stamp->device, stamp->inode};
  VerifiedFiles& v = verified_files();
  {
    std::lock_guard lock(v.mutex);
    KnownFile& known = v.files[canonical.native()];
    if (known.users.left_unclosed()) return VerifyDepth::full;
    if (known.checked == identity) return VerifyDepth::shape;
  }
  if (read_verified_stamp(data_root, canonical) != stamp) return VerifyDepth::full;
  std::lock_guard lock(v.mutex);
  v.files[canonical.native()].checked = identity;
  return VerifyDepth::shape;
}

void remember_verified(const fs::path& data_root, const fs::path& canonical, const std::optional<FileStamp>& stamp) {
  {
    VerifiedFiles& v = verified_files();
    std::lock_guard lock(v.mutex);
    KnownFile& known = v.files[canonical.native()];
    known.users.clear_left_unclosed();
    if (stamp) {
      known.checked = platform::FileIdentity{stamp->device, stamp->inode};
    } else {
      known.checked.reset();
    }
  }
  if (stamp) write_verified_stamp(data_root, canonical, *stamp);
}

enum class Check { as_needed, full };

Result<void> verify_at_open(Connection& connection, const fs::path& data_root, const fs::path& canonical,
                            Check check) {
  // The checks compare rows with counters (presence tokens against their counter): they must all read one
  // snapshot, or a writer committing between two of them makes a sound database look corrupt.
  auto snapshot = Transaction::deferred(connection);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The header is read under the snapshot's read lock.
  if (auto read = connection.query_int64("SELECT count(*) FROM sqlite_master"); !read) {
    return std::unexpected(read.error());
  }
  const std::optional<FileStamp> stamp = current_file_stamp(connection, canonical);
  const VerifyDepth depth = check == Check::full ? VerifyDepth::full : depth_for(data_root, canonical, stamp);
  if (auto checked = verify_schema_v8(connection, depth); !checked) return checked;
  if (auto ended = snapshot->commit(); !ended) return ended;
  if (depth == VerifyDepth::full) remember_verified(data_root, canonical, stamp);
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

CacheDatabase::CacheDatabase(CacheDatabase&& other) noexcept
    : path_(std::move(other.path_)),
      snapshot_(std::move(other.snapshot_)),
      connection_(std::move(other.connection_)),
      lender_(std::exchange(other.lender_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)) {}

CacheDatabase& CacheDatabase::operator=(CacheDatabase&& other) noexcept {
  if (this != &other) {
    if (lent_ != nullptr) *lent_ = false;
    path_ = std::move(other.path_);
    snapshot_ = std::move(other.snapshot_);
    connection_ = std::move(other.connection_);
    lender_ = std::exchange(other.lender_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

CacheDatabase::~CacheDatabase() {
  if (lent_ != nullptr) *lent_ = false;
}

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
  join_users(data_root, canonical);

  auto version = read_schema_version(*connection);
  if (!version) return std::unexpected(version.error());
  if (auto supported = reject_unsupported_schema(*version); !supported) return std::unexpected(supported.error());

  if (version->is(8)) {
    // The check first: nothing writes to a file that has not passed it. A switch of the journal made here
    // changes the header, so the next open checks in full once more.
    if (auto ok = verify_at_open(*connection, data_root, canonical, Check::as_needed); !ok) return std::unexpected(ok.error());
    use_write_ahead_log(*connection);
    if (auto reg = register_opened_database(data_root, canonical); !reg) return std::unexpected(reg.error());
    hold_users(data_root, canonical);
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
    // Before the check, whose record holds the header as the switch leaves it.
    use_write_ahead_log(*connection);
    if (auto ok = verify_at_open(*connection, data_root, canonical, Check::full); !ok) return std::unexpected(ok.error());
    hold_users(data_root, canonical);
    CacheDatabase db = DatabaseOpener::make(std::move(canonical), std::move(*connection));
    DatabaseOpener::set_snapshot(db, std::move(*snapshot));
    return db;
  }

  if (from == 0) {
    if (auto migrated = migrate_schema(*connection, 0); !migrated) return std::unexpected(migrated.error());
    lock->release();
    use_write_ahead_log(*connection);
    if (auto ok = verify_at_open(*connection, data_root, canonical, Check::full); !ok) return std::unexpected(ok.error());
  } else {
    // Version 8: another process migrated it while we waited for the lock.
    lock->release();
    use_write_ahead_log(*connection);
    if (auto ok = verify_at_open(*connection, data_root, canonical, Check::as_needed); !ok) return std::unexpected(ok.error());
  }
  if (auto reg = register_opened_database(data_root, canonical); !reg) return std::unexpected(reg.error());
  hold_users(data_root, canonical);
  return DatabaseOpener::make(std::move(canonical), std::move(*connection));
}

Result<CacheDatabase> open_database_at(const fs::path& database_path) {
  auto root = data_root();
  if (!root) return std::unexpected(root.error());
  return open_database(database_path, *root);
}

}  // namespace keldo::storage
