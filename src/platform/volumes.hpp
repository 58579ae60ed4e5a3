// What the download space checks need to know of a volume and of an open file, beyond files.hpp: the file
// system kind of a path (network file systems are told apart) and the identity and link count of an open file.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

namespace keldo::platform {

// statfs f_type of the file system holding `path`.
base::Result<std::int64_t> filesystem_type(const std::filesystem::path& path);

// NFS, SMB/CIFS (both magic numbers), AFS (both) and Ceph: file systems whose free space and identity belong to
// another machine.
bool is_network_filesystem_type(std::int64_t type);

// fstat of an open descriptor.
struct OpenFileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  bool regular = false;
  bool directory = false;
};
base::Result<OpenFileStatus> open_file_status(int fd);

}  // namespace keldo::platform
