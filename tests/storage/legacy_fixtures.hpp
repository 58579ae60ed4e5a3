// Builders of library databases as earlier releases left them, schema versions 0 to 7, with a few rows in
// every table that the migration has to carry over.
//
// Every fixture holds the series b, a and c (in that insertion order) in `anime` and `anime_urls`, episodes of
// a and b plus one orphan episode of a series that is gone, and the legacy setting max_threads = "4". Versions
// 1 to 4 keep the legacy shapes: episode_number declared INTEGER and a playback_progress table without
// edition_id.
#pragma once

#include <filesystem>

#include "storage/sqlite.hpp"

namespace keldo::storage::test {

// Writes the fixture of `version` (0..7) at `path`; version 0 is an empty file with a settings table but no
// schema_version row.
void build_legacy_database(const std::filesystem::path& path, int version);

// Raw connection without foreign-key enforcement, for planting faults in fixtures.
Connection raw_connection(const std::filesystem::path& path);

}  // namespace keldo::storage::test
