/*
 * Vets a media path: its text must hold no NUL byte, and its file must be regular and not open for
 * writing.
 */
#include "player/media_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace keldo::player {

// C calls stop at a NUL, so "a.mp4\0.txt" would open "a.mp4".
base::Result<std::string> check_media_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Error{"media path contains a NUL byte", "percorso non valido"});
  }
  return std::string(path);
}

base::Result<void> refuse_file_being_written(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW refuses a final symlink.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(path.string() + ": " + std::strerror(errno));
  }
  platform::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("Expected final media file");
  // The kernel denies a read lease while the file is open for writing.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    const int why = errno;
    // Where leases are unsupported or not permitted, the file passes untested.
    if (why == EINVAL || why == EACCES) return {};
    if (why == EAGAIN || why == EBUSY) {
      return std::unexpected(base::Error{"media file is open for writing", kFileBeingWritten});
    }
    return base::fail(path.string() + ": read lease: " + std::strerror(why));
  }
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return {};
}

}  // namespace keldo::player
