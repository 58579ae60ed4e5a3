// Builders of library databases as earlier releases left them, schema versions 0 to 7, with a few rows in
// every table that the migration has to carry over.
//
// Every fixture of version 1 or later holds the series b, a and c (in that insertion order) in `anime` and
// `anime_urls`, episodes of a and b, one playback_progress row and the legacy setting max_threads = "4".
// Versions 1 to 4 keep the legacy shapes: episode_number declared INTEGER, a playback_progress table without
// edition_id, no watchlist, and one orphan episode of a series that is gone. Versions 6 and 7 add an
// observation event, version 7 a download request with one item.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace keldo::storage::test {

// Writes the fixture of `version` (0..7) at `path`; version 0 is an empty file with a settings table but no
// schema_version row.
void build_legacy_database(const std::filesystem::path& path, int version);

// The whole content of a file ("" when it cannot be read), and a file replaced with `text`.
std::string file_bytes(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// Raw connection without foreign-key enforcement, for planting faults in fixtures.
Connection raw_connection(const std::filesystem::path& path);

}  // namespace keldo::storage::test
