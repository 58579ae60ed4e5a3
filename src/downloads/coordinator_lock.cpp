#include "downloads/coordinator_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "downloads/download_space.hpp"
#include "platform/files.hpp"

namespace keldo::downloads {

namespace {

namespace fs = std::filesystem;

std::unexpected<base::Error> refuse(const char* text) { return std::unexpected(base::text_error(text)); }

// Every database file this process ever opened for a coordinator: its one descriptor, and whether a coordinator
// holds it now.
struct HeldFile {
  int fd = -1;
  bool held = false;
};

struct FileTable {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, HeldFile> files;
};

FileTable& table();

// A forked child inherits the descriptors, and with them the parent's open file descriptions and locks: the
// child must not count as their holder, so it forgets the table (the parent's lock stays with the parent).
void lock_table_before_fork() { table().mutex.lock(); }
void unlock_table_after_fork() { table().mutex.unlock(); }
void forget_table_in_child() {
  FileTable& t = table();
  for (auto& [key, file] : t.files) ::close(file.fd);
  t.files.clear();
  t.mutex.unlock();
}

FileTable& table() {
  static FileTable* t = [] {
    auto* made = new FileTable;  // never destroyed: its descriptors must outlive every coordinator
    ::pthread_atfork(lock_table_before_fork, unlock_table_after_fork, forget_table_in_child);
    return made;
  }();
  return *t;
}

DatabaseFileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_nlink)};
}

base::Result<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(platform::os_error("Cannot resolve the database path", path, ec.value()));
  return canonical;
}

// The identity `volume_identity` gives the volume of a file with this status.
std::string volume_text_of(const struct stat& st) { return "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)); }

base::Result<std::string> volume_text(const fs::path& path) {
  auto volume = volume_identity(path);
  if (!volume) return std::unexpected(volume.error());
  return volume->identity;
}

bool lock_byte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kCoordinatorLockOffset;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The process's descriptor of the file at `canonical`: the one already in the table, or a new one made now.
// Runs under the table's mutex.
base::Result<std::pair<std::pair<std::uint64_t, std::uint64_t>, HeldFile*>> table_entry(FileTable& t,
                                                                                        const fs::path& canonical) {
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return std::unexpected(platform::os_error("Cannot read the database file", canonical, errno));
  const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  if (auto found = t.files.find(key); found != t.files.end()) return std::make_pair(key, &found->second);
  const int fd = ::open(canonical.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(platform::os_error("Cannot open the database file", canonical, errno));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0)
    return std::unexpected(platform::os_error("Cannot read the database file", canonical, errno));
  const auto opened_key =
      std::make_pair(static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino));
  // The file was replaced between the two looks. The new descriptor may name a file the table already holds, so
  // it is kept open (closing it could drop that file's locks) and the lock is refused.
  if (opened_key != key) return refuse(kDatabaseIdentityChangedText);
  auto [it, inserted] = t.files.emplace(key, HeldFile{fd, false});
  return std::make_pair(key, &it->second);
}

}  // namespace

CoordinatorDatabaseLock::~CoordinatorDatabaseLock() {
  if (fd_ < 0) return;
  FileTable& t = table();
  std::lock_guard guard(t.mutex);
  lock_byte(fd_, F_UNLCK);
  for (auto& [key, file] : t.files)
    if (file.fd == fd_) file.held = false;
}

base::Result<std::unique_ptr<CoordinatorDatabaseLock>> take_coordinator_database_lock(const fs::path& database_path) {
  if (!database_path.is_absolute()) return refuse(kDatabasePathNotAbsoluteText);
  // A missing file is made empty (SQLite takes an empty file as a new database); the descriptor that made it
  // goes into the table as the process's one descriptor of the file.
  int created = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (created < 0 && errno != EEXIST)
    return std::unexpected(platform::os_error("Cannot create the database file", database_path, errno));
  auto canonical = canonical_of(database_path);
  if (!canonical) return std::unexpected(canonical.error());

  FileTable& t = table();
  std::unique_lock guard(t.mutex);
  if (created >= 0) {
    struct stat st {};
    if (::fstat(created, &st) != 0)
      return std::unexpected(platform::os_error("Cannot read the database file", database_path, errno));
    t.files.emplace(std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)),
                    HeldFile{created, false});
  }
  auto entry = table_entry(t, *canonical);
  if (!entry) return std::unexpected(entry.error());
  HeldFile& file = *entry->second;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return std::unexpected(platform::os_error("Cannot read the database file", *canonical, errno));
  const DatabaseFileIdentity identity = identity_of(st);
  if (identity.links != 1) return refuse(kDatabaseHardLinksText);
  if (file.held || !lock_byte(file.fd, F_WRLCK)) return refuse(kCoordinatorLockedText);
  file.held = true;

  std::unique_ptr<CoordinatorDatabaseLock> lock(new CoordinatorDatabaseLock);
  lock->given_ = database_path;
  lock->canonical_ = *canonical;
  lock->fd_ = file.fd;
  lock->identity_ = identity;
  guard.unlock();
  auto volume = volume_text(*canonical);
  if (!volume) return std::unexpected(volume.error());  // dropping the lock releases the byte
  lock->volume_ = std::move(*volume);
  if (auto checked = check_coordinator_database(*lock, database_path); !checked)
    return std::unexpected(checked.error());
  return lock;
}

base::Result<void> check_coordinator_database(const CoordinatorDatabaseLock& lock, const fs::path& path) {
  // Run before every chunk of a transfer: the path is resolved once when the caller names the locked path
  // itself, and the volume is read from the same `stat` that checks the file.
  auto again = canonical_of(lock.database_path());
  if (!again) return std::unexpected(again.error());
  if (*again != lock.canonical_path()) return refuse(kDatabaseAliasChangedText);
  struct stat held {};
  if (::fstat(lock.descriptor(), &held) != 0)
    return std::unexpected(platform::os_error("Cannot read the database file", lock.canonical_path(), errno));
  struct stat named {};
  if (::stat(lock.canonical_path().c_str(), &named) != 0)
    return std::unexpected(platform::os_error("Cannot read the database file", lock.canonical_path(), errno));
  if (identity_of(held) != lock.identity() || identity_of(named) != lock.identity())
    return refuse(kDatabaseIdentityChangedText);
  if (volume_text_of(named) != lock.volume()) return refuse(kDatabaseIdentityChangedText);
  if (path == lock.database_path()) return {};
  auto canonical = canonical_of(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != lock.canonical_path()) return refuse(kDatabaseDifferentText);
  return {};
}

}  // namespace keldo::downloads
