// Offline library fixtures: one series stored in an explicit database, one placeholder episode file written
// where the planner puts that episode, and the planned series read back — a library to try without network.
//
// Every step writes its diagnostics phase on the command's operation; details never carry a path, a title or a
// file's contents. Single-threaded; the only coordination with other processes is the database's own locking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/series_records.hpp"
#include "storage/diagnostics.hpp"
#include "storage/sqlite.hpp"

namespace keldo::cli {

struct OfflineLibraryFixture {
  std::string title;
  std::string status;
  std::string language;
  std::string source_url;
  std::vector<records::EpisodeRecord> episodes;
  std::string present_episode;
};

struct OfflineEpisodeEntry {
  std::string number;
  std::string title;
  bool present = false;
};

struct OfflineLibrarySummary {
  std::string title;
  std::vector<OfflineEpisodeEntry> episodes;
  std::vector<std::string> present_episodes;
  std::vector<std::string> missing_episodes;
  bool reopened = true;
};

inline constexpr std::string_view kPlaceholderText = "Kel-Do synthetic offline fixture placeholder\n";

OfflineLibraryFixture synthetic_fixture();
// The fixture file's JSON (object with the six keys and nothing else, or an array of six values).
base::Result<OfflineLibraryFixture> parse_fixture(std::string_view text);

base::Result<OfflineLibrarySummary> select_fixture(const storage::DiagnosticOperation& operation,
                                                   const std::filesystem::path& database,
                                                   const std::filesystem::path& library);
base::Result<OfflineLibrarySummary> read_fixture(const storage::DiagnosticOperation& operation,
                                                 const std::filesystem::path& fixture_path,
                                                 const std::filesystem::path& database,
                                                 const std::filesystem::path& library);
base::Result<OfflineLibrarySummary> open_fixture_library(const storage::DiagnosticOperation& operation,
                                                         const std::filesystem::path& database,
                                                         const std::filesystem::path& library,
                                                         std::string_view source_url);
base::Result<OfflineLibrarySummary> import_fixture(const storage::DiagnosticOperation& operation,
                                                   const OfflineLibraryFixture& fixture,
                                                   const std::filesystem::path& database,
                                                   const std::filesystem::path& library);

base::Result<void> save_fixture_transaction(storage::Connection& connection, const records::AnimeMetadata& series,
                                            std::string_view timestamp);
base::Result<OfflineLibrarySummary> materialize_fixture_files(storage::Connection& connection,
                                                              const std::filesystem::path& library,
                                                              std::string_view source_url,
                                                              const OfflineLibraryFixture* fixture);

base::json::Value summary_report(const OfflineLibrarySummary& summary);

}  // namespace keldo::cli
