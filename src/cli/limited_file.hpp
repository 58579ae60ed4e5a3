// Reading the files a user names on the command line (pages, metadata, fixtures): whole, bounded, UTF-8.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace keldo::cli {

inline constexpr std::uintmax_t kLimitedFileBytes = 4194304;

// The whole file as UTF-8 text. Refuses anything but a regular file before reading (a FIFO or a device would
// block or never end), a file above 4 MiB with "Fixture exceeds 4 MiB", and bytes that are not UTF-8.
base::Result<std::string> read_limited_file(const std::filesystem::path& path);

}  // namespace keldo::cli
