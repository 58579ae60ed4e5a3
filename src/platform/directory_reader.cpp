#include "platform/directory_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keldo::platform {

namespace {

EntryType type_from_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::file;
}

}  // namespace

EntryType entry_type_of(const std::filesystem::path& path, int& error_number) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error_number = errno;
    return EntryType::unreadable;
  }
  error_number = 0;
  return type_from_mode(st.st_mode);
}

DirectoryReader::DirectoryReader(const std::filesystem::path& dir, Follow follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (follow == Follow::never) flags |= O_NOFOLLOW;
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    error_ = errno;
    // ENOTDIR also comes for a file standing where the folder should be; only a path that is not there at all
    // (or runs through a file) is missing.
    if (error_ == ENOENT) {
      missing_ = true;
    } else if (error_ == ENOTDIR) {
      struct stat st {};
      missing_ = ::lstat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    return;
  }
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    error_ = errno;
    ::close(fd);
  }
}

DirectoryReader::~DirectoryReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

DirectoryReader::Step DirectoryReader::next(DirectoryEntry& entry) {
  if (dir_ == nullptr) return Step::failed;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir_);
    if (d == nullptr) {
      if (errno == 0) return Step::end;
      error_ = errno;
      return Step::failed;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    entry.name = d->d_name;
    switch (d->d_type) {
      case DT_DIR: entry.type = EntryType::directory; break;
      case DT_LNK: entry.type = EntryType::link; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing; ask for the entry itself.
        struct stat st {};
        entry.type = ::fstatat(::dirfd(dir_), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? type_from_mode(st.st_mode)
                                                                                        : EntryType::unreadable;
        break;
      }
      default: entry.type = EntryType::file; break;
    }
    return Step::entry;
  }
}

}  // namespace keldo::platform
