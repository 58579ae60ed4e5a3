// The detail of one series and the small reads around it: episode viewing, the source's manual marks.
//
// Each operation opens its own connection to the library database of the data root and drops it at the end.
// The series row, its language evidence, its acquisition status and its editorial view are read in one deferred
// transaction so they agree; marks, progress and the library folder are read after it and may be newer. An
// address that is not byte for byte a library source gives no detail (not an error).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_records.hpp"
#include "library/viewing.hpp"
#include "storage/series_rows.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library {

// What one source's deferred read gives.
struct SeriesPieces {
  std::optional<storage::AnimeMetadata> series;
  LanguageEvidence language_evidence = LanguageEvidence::unknown;
  AcquisitionStatus acquisition;
  EditorialView editorial;
};

// The series row, language evidence, acquisition status and editorial view in one deferred transaction.
Result<SeriesPieces> read_series_pieces(const std::filesystem::path& data_root, storage::Connection& connection,
                                        std::string_view url);
// The same inside the caller's open transaction.
Result<SeriesPieces> read_series_pieces_within(const std::filesystem::path& data_root,
                                               storage::Connection& connection, std::string_view url);

// Where the detail looked for the series' files.
struct LocalPlanInput {
  std::optional<std::filesystem::path> library_root;
  std::optional<std::filesystem::path> linked_folder;
  // True for a planned file the download ledger published for another source: it is that series' episode.
  std::function<bool(const std::filesystem::path&)> published_for_another;
};

// The detail from its pieces: entries carry their local states and default marks; the caller merges the marks.
SeriesDetail assemble_series_detail(std::string_view url, SeriesPieces pieces, const LocalPlanInput& local,
                                    std::string manual_watch_revision);

Result<std::optional<SeriesDetail>> read_series_detail(const std::filesystem::path& data_root, std::string_view url);

// The viewing of one series' episodes, without covers or local files; the member names are those the desktop
// page reads.
struct EpisodeViewingItem {
  std::string episode_number;
  ManualWatchMarkRecord manual_watch;
  std::optional<ManualWatchState> viewing_state;
  std::string episode_key;
  friend bool operator==(const EpisodeViewingItem&, const EpisodeViewingItem&) = default;
};
struct EpisodeViewing {
  std::string source_url;
  std::string availability;  // "available", "metadata_unavailable", "source_missing"
  std::optional<std::string> manual_watch_revision;
  std::vector<EpisodeViewingItem> episodes;
  std::optional<ViewingSummary> viewing_summary;
  friend bool operator==(const EpisodeViewing&, const EpisodeViewing&) = default;
};
Result<EpisodeViewing> read_episode_viewing(const std::filesystem::path& data_root, std::string_view url);

// The revision and the marks of one source.
struct ManualWatchSnapshot {
  std::string revision;
  std::vector<ManualWatchMarkRecord> marks;
  friend bool operator==(const ManualWatchSnapshot&, const ManualWatchSnapshot&) = default;
};
Result<ManualWatchSnapshot> read_manual_watch_snapshot(const std::filesystem::path& data_root, std::string_view url);

}  // namespace keldo::library

namespace keldo::records {

KELDO_RECORD(library::EpisodeViewingItem, "EpisodeViewingItem", kSkipsExtraKeys,
             field("episode_number", &library::EpisodeViewingItem::episode_number),
             field("manual_watch", &library::EpisodeViewingItem::manual_watch),
             field("viewing_state", &library::EpisodeViewingItem::viewing_state),
             field("episode_key", &library::EpisodeViewingItem::episode_key));

KELDO_RECORD(library::EpisodeViewing, "EpisodeViewing", kSkipsExtraKeys,
             field("source_url", &library::EpisodeViewing::source_url),
             field("availability", &library::EpisodeViewing::availability),
             field("manual_watch_revision", &library::EpisodeViewing::manual_watch_revision),
             field("episodes", &library::EpisodeViewing::episodes),
             field("viewing_summary", &library::EpisodeViewing::viewing_summary));

KELDO_RECORD(library::ManualWatchSnapshot, "ManualWatchSnapshot", kSkipsExtraKeys,
             field("revision", &library::ManualWatchSnapshot::revision),
             field("marks", &library::ManualWatchSnapshot::marks));

}  // namespace keldo::records
