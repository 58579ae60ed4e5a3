// Files and folders on Linux: descriptors, create-new files, atomic replacement, folder creation, identity and
// free space.
//
// Every function reports failures as a `base::Error` whose text names the step, the path and the system's
// own error ("... (os error N)"). Files are created 0600 and folders 0700 unless the caller asks otherwise.
// Nothing here keeps state; all functions are safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::platform {

// The system's text for an errno value in the project's form: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
// An error "<what> <path>: <os text>".
base::Error os_error(std::string_view what, const std::filesystem::path& path, int error_number);

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failure of close itself (which can carry a delayed write error).
  base::Result<void> close();

 private:
  int fd_ = -1;
};

// Creates `path` for writing; fails when anything already stands there (O_CREAT|O_EXCL|O_CLOEXEC, no symlink
// is followed).
base::Result<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode = 0600);

// Opens an existing file for reading (O_CLOEXEC).
base::Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Writes every byte, retrying short writes and EINTR.
base::Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path_for_errors = {});

// Reads the whole file.
base::Result<std::string> read_file(const std::filesystem::path& path);

// Flushes the folder's entries (after a create or rename inside it) to the disk.
base::Result<void> sync_directory(const std::filesystem::path& dir);

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a mix: a temporary file
// with a unique name beside the target, written, fsync'd, renamed over the target, then the folder fsync'd.
// The temporary file is removed on any failure.
base::Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0600);

// Creates the folder and every missing ancestor (an existing folder is success, a file in the way is not).
base::Result<void> ensure_directories(const std::filesystem::path& dir, mode_t mode = 0700);

// Identity of a file: the volume it lives on and its inode there (stat, symlinks followed).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
base::Result<FileIdentity> file_identity(const std::filesystem::path& path);

// A file time as one count of nanoseconds, the form in which file stamps are kept and compared.
std::int64_t nanoseconds_of(const struct timespec& t);

// What the file system says of a file that changes whenever its content is written: identity, length, and the
// modification and change times in nanoseconds. A write (or a truncation, a chmod, a new name) moves the change
// time, which no program can set back, and a time read by stat is never given again to a later change, so two
// equal stamps mean the same bytes without reading them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const struct stat& st);

// The volume that holds `path` (its st_dev).
base::Result<std::uint64_t> volume_of(const std::filesystem::path& path);

// Bytes available to this (unprivileged) user on the volume that holds `path` (statvfs f_bavail × f_frsize).
base::Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace keldo::platform
