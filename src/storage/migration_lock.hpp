// The cooperative migration lock: a marker file beside the database, ".kel-do-migrate-" + identity + ".lock",
// that keeps two processes from migrating one database at the same time.
//
// The holder keeps the file open and holds an exclusive flock on it for as long as it migrates, so the kernel
// drops the lock when the holder dies, however it dies. A lock file that exists but that nobody holds is left
// over from a crash: it is removed once and the lock is taken afresh. A lock that is really held is waited for as
// long as the caller allows (an opener of the library waits for another's migration, which is short, and then
// opens what it migrated); after that, or at once when the caller allows no wait, it gives
// "Database migration is already in progress". Dropping the lock deletes the file
// (while still holding it) and then closes it.
//
// The lock file is never the database file, so closing its descriptor does not touch SQLite's POSIX locks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace keldo::storage {

inline constexpr const char* kMigrationInProgressText = "Database migration is already in progress";
inline constexpr std::string_view kMigrationLockContent = "Kel-Do cooperative migration lock\n";

class MigrationLock {
 public:
  MigrationLock() = default;
  MigrationLock(MigrationLock&& other) noexcept = default;
  MigrationLock& operator=(MigrationLock&& other) noexcept;
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  ~MigrationLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return fd_.valid(); }
  // Deletes the lock file (a failed deletion is ignored) and lets go of the lock.
  void release();

 private:
  friend struct MigrationLockMaker;
  MigrationLock(std::filesystem::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
};

// The lock file of a database: its canonical path with the file name replaced.
std::filesystem::path migration_lock_path(const std::filesystem::path& canonical_path);

base::Result<MigrationLock> acquire_migration_lock(const std::filesystem::path& canonical_path);

// How long to wait for a lock that another opener holds (none: refuse at once), and two test seams: the moment a
// lock file found in place has been opened and is not locked yet, so a test can play another process that
// releases the lock and takes it anew in that moment, and the moment the wait for a held lock begins.
struct MigrationLockSeam {
  std::chrono::milliseconds patience{0};
  std::function<void()> after_opening_existing;
  std::function<void()> on_waiting;
};
base::Result<MigrationLock> acquire_migration_lock(const std::filesystem::path& canonical_path,
                                                   const MigrationLockSeam& seam);

}  // namespace keldo::storage
