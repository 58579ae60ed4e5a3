/*
 * Wraps the Linux file calls so that each failure comes back as a base::Error carrying the errno
 * text. Descriptors travel in UniqueFd, so early returns close them. replace_file_atomically
 * builds on the pieces above it: it writes a temporary file, syncs and closes it, renames it over
 * the target and then syncs the folder, and that order is what keeps the old content intact until
 * the new one is complete.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace keldo::platform {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly not in buffer).
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

base::Error os_error(std::string_view what, const fs::path& path, int error_number) {
  return base::Error{fmt::format("{} {}: {}", what, path.string(), os_error_text(error_number)), std::nullopt};
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

base::Result<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // Ownership is given up before the close, so the destructor cannot close the same number again,
  // by then perhaps another file's.
  const int fd = release();
  // On Linux the descriptor is gone even when close reports EINTR, so that case is neither retried
  // nor treated as an error.
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(base::Error{fmt::format("Could not close file: {}", os_error_text(errno)), std::nullopt});
  }
  return {};
}

base::Result<UniqueFd> create_new_file(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(os_error("Could not create file", path, errno));
  return UniqueFd(fd);
}

base::Result<UniqueFd> open_for_reading(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("Could not open file", path, errno));
  return UniqueFd(fd);
}

base::Result<void> write_all(int fd, std::string_view bytes, const fs::path& path_for_errors) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("Could not write file", path_for_errors, errno));
    }
    // A short write moves the view on: after 4096 of 10000 bytes the next round offers the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> read_file(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("Could not read file", path, errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<void> sync_directory(const fs::path& dir) {
  // An empty path is what parent_path gives for a bare file name such as "a.txt", and it means the
  // current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("Could not open folder", dir, errno));
  UniqueFd owner(fd);
  // EINVAL means that the file system does not support fsync on a folder, which is tolerated.
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(os_error("Could not sync folder", dir, errno));
  return {};
}

namespace {

// A name no other writer picks: process id, a per-process counter and random bits.
std::string temporary_name(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // For "a.txt" this gives ".a.txt.<pid>-<counter>-<16 hex digits>.tmp". The leading dot hides the
  // file from ordinary listings.
  return fmt::format(".{}.{}-{}-{:016x}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1),
                     random());
}

}  // namespace

base::Result<void> replace_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const fs::path dir = path.parent_path();
  fs::path temp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temp = dir / temporary_name(path);
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    const int e = errno;
    // Only a name collision is worth another try, with a fresh name each time. Attempts run from 0
    // to 16, so the 17th collision is reported.
    if (e != EEXIST || attempt >= 16) return std::unexpected(os_error("Could not create file", temp, e));
  }
  // The error is built before discard runs, so the close and unlink in here cannot disturb the
  // errno it describes.
  auto discard = [&](base::Error e) -> base::Result<void> {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd.get(), bytes, temp); !w) return discard(w.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (::fsync(fd.get()) != 0) return discard(os_error("Could not sync file", temp, errno));
  // Closing before the rename lets a late write error surface while the old file still stands.
  if (auto c = fd.close(); !c) return discard(c.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(os_error("Could not replace file", path, errno));
  // A failure here is reported although the target already holds the new bytes; only the rename's
  // durability is in doubt.
  return sync_directory(dir);
}

base::Result<void> ensure_directories(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error("Could not create folder", dir, EEXIST));
  }
  if (errno != ENOENT) return std::unexpected(os_error("Could not create folder", dir, errno));
  const fs::path parent = dir.parent_path();
  // The root is its own parent, so this comparison ends the recursion. With only "a" present,
  // "a/b/c" recurses to "a", then makes "a/b" and last "a/b/c".
  if (!parent.empty() && parent != dir) {
    if (auto p = ensure_directories(parent, mode); !p) return p;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno. A path written "a/b/" also comes this way:
    // its parent "a/b" has just been made, so mkdir finds the folder standing.
    const int e = errno;
    // Another process may have made it in the meantime.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error("Could not create folder", dir, e));
  }
  return {};
}

std::int64_t nanoseconds_of(const struct timespec& t) {
  // The widening comes before the multiplication. 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

base::Result<FileIdentity> file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("Could not read identity of", path, errno));
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

base::Result<std::uint64_t> volume_of(const fs::path& path) {
  auto id = file_identity(path);
  if (!id) return std::unexpected(id.error());
  return id->device;
}

base::Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(os_error("Could not read free space of", path, errno));
  // f_bavail counts units of f_frsize: 1000 free blocks of 4096 bytes are 4096000 bytes.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace keldo::platform
