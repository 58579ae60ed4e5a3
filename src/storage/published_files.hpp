// Which source the download ledger last published each final file for, kept in the settings table under the
// file's path. Two sources whose pages carry the same title, status and language plan the same folder and the
// same names; the record lets a series tell its own files from those another series put there, so a file is
// never counted, shown or played as the wrong series' episode. Files the user put in the folder have no record
// and count for whichever series names them, as before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

inline constexpr const char* kPublishedFilePrefix = "download.published.";

// The settings key of a final file: the prefix and the SHA-256 of its normalised path.
std::string published_file_key(const std::filesystem::path& file);

// Notes `source_url` as the source the file was published for, replacing an older note, under the file's path
// and under that path without its extension, the name the episode planner gives an episode. Inside the caller's
// transaction.
Result<void> record_published_file(Connection& connection, const std::filesystem::path& file,
                                   std::string_view source_url);

// The source the file was last published for, none when the ledger never published it.
Result<std::optional<std::string>> published_file_source(Connection& connection, const std::filesystem::path& file);

}  // namespace keldo::storage
