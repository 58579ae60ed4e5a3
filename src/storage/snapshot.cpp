/*
 * Copies an open database into a newly created file and checks the copy before reporting success.
 * snapshot_database claims a file name, fills that file through a second connection and hands it
 * to verify_snapshot, which reopens it read-only. If copying or checking fails the file is
 * removed, so a returned DatabaseSnapshot has passed both steps.
 */
#include "storage/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "platform/files.hpp"
#include "storage/data_root.hpp"
#include "storage/identity.hpp"
#include "storage/schema_version.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

std::uint64_t next_storage_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  // fetch_add returns the value before the addition, so the first call yields 0 + 1 = 1. Relaxed
  // order is enough because callers need distinct numbers, not ordering of other memory.
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

Result<void> verify_snapshot(const fs::path& snapshot_path, int expected_version) {
  auto copy = Connection::open(snapshot_path, OpenMode::read_only);
  if (!copy) return std::unexpected(copy.error());
  auto version = read_schema_version(*copy);
  if (!version) return std::unexpected(version.error());
  // Version 0 is refused before the comparison, so an expected_version of 0 cannot make such a
  // copy pass.
  if (!version->supported || version->number == 0) return base::fail(kSnapshotVersionUnsupportedText);
  if (version->number != expected_version) return base::fail(kSnapshotVersionMismatchText);
  auto stmt = copy->prepare("PRAGMA integrity_check");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // SQLite answers with the single text row "ok" for a sound file and with problem descriptions
  // otherwise, so the first row settles the result.
  if (!*row || stmt->column_type(0) != ColumnType::text || stmt->column_text(0) != "ok") {
    return base::fail(kSnapshotIntegrityText);
  }
  return {};
}

Result<DatabaseSnapshot> snapshot_database(Connection& source, const fs::path& canonical_path,
                                           const fs::path& data_root, int version, const SnapshotOptions& options) {
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::system_clock();
  const fs::path folder = backups_dir(data_root) / database_identity(canonical_path);
  if (auto made = platform::ensure_directories(folder); !made) return std::unexpected(made.error());

  fs::path file;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= options.name_tries) return base::fail(kSnapshotNameExhaustedText);
    const std::uint64_t seq = next_storage_sequence();
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return base::fail(kClockBeforeEpochText);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    file = folder / fmt::format("schema-v{}-{}-{}.sqlite3", version, ns, seq);
    // O_EXCL makes the claim atomic: if the name is taken, open fails with EEXIST and the loop
    // retries with a new time and sequence number. Any other error ends the call at once.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);  // the snapshot file, never the database: closing it touches no lock of the source
      break;
    }
    const int e = errno;
    if (e != EEXIST) return std::unexpected(platform::os_error("Could not create file", file, e));
  }

  auto copy_and_check = [&]() -> Result<void> {
    {
      // The inner scope destroys the writing connection before verify_snapshot opens the file.
      auto copy = Connection::open(file, OpenMode::read_write);
      if (!copy) return std::unexpected(copy.error());
      if (auto copied = backup_database(source, *copy, options.backup); !copied) return copied;
    }
    return verify_snapshot(file, version);
  };
  if (auto done = copy_and_check(); !done) {
    ::unlink(file.c_str());
    return std::unexpected(done.error());
  }
  return DatabaseSnapshot{file, version};
}

}  // namespace keldo::storage
