/*
 * Wraps statfs and fstat into plain values, and sorts file system type numbers into network and
 * other.
 */
#include "platform/volumes.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "platform/files.hpp"

namespace keldo::platform {

base::Result<std::int64_t> filesystem_type(const std::filesystem::path& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0)
    return std::unexpected(os_error("Could not read the file system of", path, errno));
  return static_cast<std::int64_t>(fs.f_type);
}

bool is_network_filesystem_type(std::int64_t type) {
  // The cast keeps the low 32 bits, so a type number that was sign-extended from a 32-bit field,
  // such as a negative 0xFF534D42, still matches its constant.
  switch (static_cast<std::uint32_t>(type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFE534D42u:  // SMB2
    case 0xFF534D42u:  // CIFS
    case 0x5346414Fu:  // AFS (OpenAFS)
    case 0x6B414653u:  // kAFS
    case 0x00C36400u:  // Ceph
      return true;
    // An unlisted type counts as not a network one.
    default:
      return false;
  }
}

base::Result<OpenFileStatus> open_file_status(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("Could not read the status of descriptor", "", errno));
  OpenFileStatus s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.links = static_cast<std::uint64_t>(st.st_nlink);
  // Both flags stay false for a pipe, socket or device.
  s.regular = S_ISREG(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  return s;
}

}  // namespace keldo::platform
