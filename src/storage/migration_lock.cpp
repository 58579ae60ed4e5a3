#include "storage/migration_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "storage/identity.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// How often a waiting opener looks again at a held lock: a new library migrates in a few tens of milliseconds.
constexpr std::chrono::milliseconds kHeldLockPoll{20};

// Outcome of one attempt to create the lock file: the locked descriptor, the errno of a failed creation, or an
// error of writing or flushing the marker text (returned to the caller as it is).
struct Created {
  UniqueFd fd;
  int creation_errno = 0;
  std::optional<base::Error> write_error;
};

base::Result<void> write_marker(int fd, const fs::path& path) {
  if (auto w = platform::write_all(fd, kMigrationLockContent, path); !w) return w;
  if (::fsync(fd) != 0) return std::unexpected(platform::os_error("Could not sync file", path, errno));
  return {};
}

// Preferred form: an unnamed file in the folder, locked and written before it gets its name, so the name never
// appears without a holder. linkat fails with EEXIST when the name is taken, which is the create-new rule.
std::optional<Created> create_via_tmpfile(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::nullopt;  // file system without O_TMPFILE: use the named form
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (auto w = write_marker(fd.get(), path); !w) return Created{UniqueFd(), 0, w.error()};
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int e = errno;
    if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;  // no /proc
    return Created{UniqueFd(), e, std::nullopt};
  }
  return Created{std::move(fd), 0, std::nullopt};
}

// Fallback: create the name, then lock it. Between the two calls another process could take the file for a
// stale one; the window is one system call wide and only on file systems without O_TMPFILE.
Created create_named(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Created{UniqueFd(), errno, std::nullopt};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Created{UniqueFd(), e == EWOULDBLOCK ? EEXIST : e, std::nullopt};
  }
  if (auto w = write_marker(fd.get(), path); !w) {
    ::unlink(path.c_str());
    return Created{UniqueFd(), 0, w.error()};
  }
  return Created{std::move(fd), 0, std::nullopt};
}

Created create_locked(const fs::path& path) {
  if (auto made = create_via_tmpfile(path)) return std::move(*made);
  return create_named(path);
}

enum class Existing { held, stale_removed, vanished };

// Looks at a lock file that is already there: held by a live process, or left over and now removed.
Existing inspect_existing(const fs::path& path, const MigrationLockSeam& seam) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return errno == ENOENT ? Existing::vanished : Existing::held;
  if (seam.after_opening_existing) seam.after_opening_existing();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Existing::held;
  // We hold the lock on what we opened. If the name still points at that same file, nobody else holds it:
  // the holder died. If the name moved on (released and re-created meanwhile), look again.
  struct stat opened{};
  struct stat named{};
  if (::fstat(fd.get(), &opened) != 0) return Existing::held;
  if (::stat(path.c_str(), &named) != 0) return errno == ENOENT ? Existing::vanished : Existing::held;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return Existing::vanished;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Existing::held;
  return Existing::stale_removed;
}

}  // namespace

struct MigrationLockMaker {
  static MigrationLock make(fs::path path, UniqueFd fd) { return MigrationLock(std::move(path), std::move(fd)); }
};

MigrationLock& MigrationLock::operator=(MigrationLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void MigrationLock::release() {
  if (!fd_.valid()) return;
  // Delete the name while still holding the lock, so no one can find it unheld and count it stale.
  ::unlink(path_.c_str());
  fd_ = UniqueFd();
}

fs::path migration_lock_path(const fs::path& canonical_path) {
  return canonical_path.parent_path() / (".kel-do-migrate-" + database_identity(canonical_path) + ".lock");
}

base::Result<MigrationLock> acquire_migration_lock(const fs::path& canonical_path) {
  return acquire_migration_lock(canonical_path, MigrationLockSeam{});
}

base::Result<MigrationLock> acquire_migration_lock(const fs::path& canonical_path, const MigrationLockSeam& seam) {
  const fs::path path = migration_lock_path(canonical_path);
  const auto deadline = std::chrono::steady_clock::now() + seam.patience;
  bool stale_removed = false;
  bool waited = false;
  // A few rounds cover a holder that lets go while we look; a stale file is removed at most once. A lock that
  // is really held is waited for while the patience lasts, looking again every few milliseconds.
  for (int round = 0; round < 4; ++round) {
    Created created = create_locked(path);
    if (created.write_error) return std::unexpected(std::move(*created.write_error));
    if (created.fd.valid()) return MigrationLockMaker::make(path, std::move(created.fd));
    if (created.creation_errno != EEXIST) break;
    const Existing existing = inspect_existing(path, seam);
    if (existing == Existing::held) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (!waited && seam.on_waiting) seam.on_waiting();
      waited = true;
      std::this_thread::sleep_for(kHeldLockPoll);
      round = -1;
      continue;
    }
    if (existing == Existing::stale_removed) {
      if (stale_removed) break;
      stale_removed = true;
    }
  }
  return base::fail(kMigrationInProgressText);
}

}  // namespace keldo::storage
