// The download coordinator's hold on the library database file: one coordinator per database, in this process
// and across processes, and the check that the file the coordinator writes through is still the one it locked.
//
// The lock is an open-file-description lock (F_OFD_SETLK) on one byte at offset 2^62 of the database file
// itself — far beyond any byte SQLite locks. Closing any descriptor of a database file drops every POSIX lock the
// process holds on it, SQLite's included, so the file is opened once per process and file (a table keyed by
// device and inode) and that descriptor is never closed: a released lock unlocks the byte and the table forgets
// its holder, and the next coordinator on the same file reuses the descriptor. The table also refuses a second
// holder in the process (an open-file-description lock never conflicts with itself); another process is refused
// by the kernel.
//
// The identity re-check never opens the file: it compares `fstat` of the held descriptor and `stat` of the
// canonical path with what was recorded at lock time (device, inode, a link count of 1) and the volume. A
// database replaced by another file, or reached through a second hard link, is refused. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace keldo::downloads {

inline constexpr const char* kDatabasePathNotAbsoluteText = "Percorso database non assoluto";
inline constexpr const char* kDatabaseHardLinksText = "Database con hardlink multipli non qualificabile";
inline constexpr const char* kCoordinatorLockedText = "Coordinatore download già attivo o lock non disponibile";
inline constexpr const char* kDatabaseAliasChangedText = "Alias database cambiato";
inline constexpr const char* kDatabaseIdentityChangedText = "Identità database cambiata o non qualificabile";
inline constexpr const char* kDatabaseDifferentText = "Database diverso dal coordinatore";
// The locked byte.
inline constexpr std::int64_t kCoordinatorLockOffset = std::int64_t{1} << 62;

struct DatabaseFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  friend bool operator==(const DatabaseFileIdentity&, const DatabaseFileIdentity&) = default;
};

// Held for the coordinator's whole life; dropping it releases the byte (the descriptor stays open in the
// process table, see above).
class CoordinatorDatabaseLock {
 public:
  ~CoordinatorDatabaseLock();
  CoordinatorDatabaseLock(const CoordinatorDatabaseLock&) = delete;
  CoordinatorDatabaseLock& operator=(const CoordinatorDatabaseLock&) = delete;

  const std::filesystem::path& database_path() const { return given_; }
  const std::filesystem::path& canonical_path() const { return canonical_; }
  const std::string& volume() const { return volume_; }
  const DatabaseFileIdentity& identity() const { return identity_; }
  // The held descriptor (never to be closed by anyone).
  int descriptor() const { return fd_; }

 private:
  friend base::Result<std::unique_ptr<CoordinatorDatabaseLock>> take_coordinator_database_lock(
      const std::filesystem::path& database_path);
  CoordinatorDatabaseLock() = default;
  std::filesystem::path given_;
  std::filesystem::path canonical_;
  std::string volume_;
  int fd_ = -1;
  DatabaseFileIdentity identity_;
};

// Takes the lock on the database file at `database_path` (created empty when missing), then runs the re-check
// once. Errors: the texts above, or the system's error opening or reading the file.
base::Result<std::unique_ptr<CoordinatorDatabaseLock>> take_coordinator_database_lock(
    const std::filesystem::path& database_path);

// The identity re-check, then `path` must name the locked file ("Database diverso dal coordinatore"). Run before
// every coordinator connection and before any file work done in the coordinator's name.
base::Result<void> check_coordinator_database(const CoordinatorDatabaseLock& lock, const std::filesystem::path& path);

}  // namespace keldo::downloads
