#include "storage/verify_stamp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "storage/data_root.hpp"
#include "storage/identity.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> stat_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

fs::path verified_stamp_path(const fs::path& data_root, const fs::path& canonical) {
  return maintenance_dir(data_root) / ("verified-" + database_identity(canonical) + ".stamp");
}

namespace {

fs::path users_lock_path(const fs::path& data_root, const fs::path& canonical) {
  return maintenance_dir(data_root) / ("in-use-" + database_identity(canonical) + ".lock");
}

platform::UniqueFd open_users_lock(const fs::path& data_root, const fs::path& canonical) {
  return platform::UniqueFd(
      ::open(users_lock_path(data_root, canonical).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

bool lock_shared(int fd) {
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

DatabaseUsers DatabaseUsers::join(const fs::path& data_root, const fs::path& canonical) {
  DatabaseUsers users;
  // Until the lock is held nothing tells whether the file was closed: it is checked in full. A data root
  // without its maintenance folder holds no record of a check either; the folder is made by a successful open.
  users.left_unclosed_ = true;
  platform::UniqueFd fd = open_users_lock(data_root, canonical);
  if (!fd.valid()) return users;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Nobody of ours has the file open: a log with content was left by a program that never closed it (the last
    // one to close removes it).
    users.left_unclosed_ = stat_size(canonical.string() + "-wal").value_or(0) > 0;
    // Another process joining now waits for this moment only.
    if (!lock_shared(fd.get())) {
      users.left_unclosed_ = true;
      return users;
    }
  } else if (!lock_shared(fd.get())) {
    return users;
  } else {
    users.left_unclosed_ = false;
  }
  users.lock_ = std::move(fd);
  return users;
}

void DatabaseUsers::hold(const fs::path& data_root, const fs::path& canonical) {
  if (lock_.valid()) return;
  platform::UniqueFd fd = open_users_lock(data_root, canonical);
  if (fd.valid() && lock_shared(fd.get())) lock_ = std::move(fd);
}

std::optional<FileStamp> current_file_stamp(Connection& connection, const fs::path& canonical) {
  auto identity = platform::file_identity(canonical);
  const auto size = stat_size(canonical);
  if (!identity || !size) return std::nullopt;
  // The header through SQLite's own descriptor: closing a descriptor of ours would drop SQLite's locks.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  unsigned char counter[4] = {};
  const int rc = file->pMethods->xRead(file, counter, sizeof counter, 24);
  // A file whose pages are all still in the log has no header yet: its counter reads as zero.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return std::nullopt;
  FileStamp stamp;
  stamp.device = identity->device;
  stamp.inode = identity->inode;
  stamp.size = *size;
  stamp.change_counter = (std::uint32_t{counter[0]} << 24) | (std::uint32_t{counter[1]} << 16) |
                         (std::uint32_t{counter[2]} << 8) | std::uint32_t{counter[3]};
  return stamp;
}

std::optional<FileStamp> read_verified_stamp(const fs::path& data_root, const fs::path& canonical) {
  auto text = platform::read_file(verified_stamp_path(data_root, canonical));
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  if (!rest.ends_with('\n')) return std::nullopt;
  rest.remove_suffix(1);
  std::uint64_t fields[4] = {};
  for (int i = 0; i < 4; ++i) {
    const auto space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    if (!parse_u64(field, fields[i])) return std::nullopt;
    if ((space == std::string_view::npos) != (i == 3)) return std::nullopt;
    if (space != std::string_view::npos) rest.remove_prefix(space + 1);
  }
  if (fields[3] > 0xffffffffu) return std::nullopt;
  return FileStamp{fields[0], fields[1], fields[2], static_cast<std::uint32_t>(fields[3])};
}

void write_verified_stamp(const fs::path& data_root, const fs::path& canonical, const FileStamp& stamp) {
  const fs::path path = verified_stamp_path(data_root, canonical);
  if (!platform::ensure_directories(path.parent_path())) return;
  (void)platform::replace_file_atomically(
      path, fmt::format("{} {} {} {}\n", stamp.device, stamp.inode, stamp.size, stamp.change_counter));
}

}  // namespace keldo::storage
