// Pre-migration snapshots: a verified SQLite copy of an existing database of version 1 to 7, taken before it
// is migrated, kept under the data root's backups/<identity>/ as "schema-v<version>-<ns>-<seq>.sqlite3".
//
// Names are never reused (create-new); the system never deletes a snapshot. The copy goes through SQLite's
// online backup interface on the open source connection, so the database file itself is never opened outside
// SQLite. Also holds the process-wide sequence that numbers snapshot names.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/time.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

struct DatabaseSnapshot {
  std::filesystem::path path;
  int version = 0;  // 1..7
};

// The next value of the process-wide 64-bit sequence (starts at 1).
std::uint64_t next_storage_sequence();

struct SnapshotOptions {
  const base::Clock* clock = nullptr;  // null: the system clock
  BackupOptions backup;                // 32 pages a step, 5 ms between steps
  int name_tries = 32;
};

inline constexpr const char* kSnapshotNameExhaustedText = "Unable to allocate an immutable database snapshot name";
inline constexpr const char* kClockBeforeEpochText = "second time provided was later than self";
inline constexpr const char* kSnapshotVersionUnsupportedText = "Snapshot schema version is not supported";
inline constexpr const char* kSnapshotVersionMismatchText = "Snapshot schema version does not match its source";
inline constexpr const char* kSnapshotIntegrityText = "Snapshot integrity check failed";

Result<DatabaseSnapshot> snapshot_database(Connection& source, const std::filesystem::path& canonical_path,
                                           const std::filesystem::path& data_root, int version,
                                           const SnapshotOptions& options = {});

// Opens the copy, checks its schema version against `expected_version` and runs its integrity check.
Result<void> verify_snapshot(const std::filesystem::path& snapshot_path, int expected_version);

}  // namespace keldo::storage
