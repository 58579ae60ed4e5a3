// Checks a media file must pass before libVLC gets its path.
//
// Stateless; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::player {

// The path as libVLC gets it; a path with a NUL byte is refused with "percorso non valido" (POSIX paths need
// no other rewriting). An empty path stays empty.
base::Result<std::string> check_media_path(std::string_view path);

// Refuses a file that some process holds open for writing ("Il file è in modifica: riprova quando è conclusa.").
// The file is opened without blocking and without following a link, must be a regular file (a FIFO or a device
// is refused at once, never waited on), and a read lease is taken and dropped: the kernel grants none while the
// file is open for writing anywhere. A file system or an owner that grants no leases at all counts as not being
// written.
base::Result<void> refuse_file_being_written(const std::filesystem::path& path);

inline constexpr const char* kFileBeingWritten = "Il file è in modifica: riprova quando è conclusa.";

}  // namespace keldo::player
