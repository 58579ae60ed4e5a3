/*
 * Builds the detail of one series from its database rows and the planned file of each episode, and
 * answers two smaller reads about viewing and manual marks. For the detail, the library membership
 * check comes first, then the series pieces under one transaction, then the folders and marks. The
 * assembly step works on those inputs without a connection of its own, reaching the database only
 * through the callback it is handed. Stored marks are merged last, and the viewing summary is
 * computed from the merged entries.
 */
#include "library/series_detail.hpp"

#include <algorithm>
#include <utility>

#include "catalogue/episode_keys.hpp"
#include "catalogue/episode_planner.hpp"
#include "library/editorial_view.hpp"
#include "library/local_links.hpp"
#include "storage/library_database.hpp"
#include "storage/published_files.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"
#include "storage/watchlist.hpp"

namespace keldo::library {

namespace {

using base::pass;

// The switch has no default; a value outside the listed cases ends up as unverifiable, which
// claims neither that the file is there nor that it is missing.
EpisodeLocalState local_state_of(catalogue::LocalFileState state) {
  switch (state) {
    case catalogue::LocalFileState::present: return EpisodeLocalState::present;
    case catalogue::LocalFileState::missing: return EpisodeLocalState::absent;
    case catalogue::LocalFileState::not_verifiable: return EpisodeLocalState::unverifiable;
    case catalogue::LocalFileState::ambiguous: return EpisodeLocalState::ambiguous;
  }
  return EpisodeLocalState::unverifiable;
}

std::vector<ManualWatchMarkRecord> mark_views(const std::vector<storage::ManualWatchMark>& marks) {
  std::vector<ManualWatchMarkRecord> views;
  views.reserve(marks.size());
  for (const auto& mark : marks) views.push_back(manual_watch_mark_view(mark));
  return views;
}

// Loads the full list of library addresses and scans it, so the cost grows with the library. The
// comparison is exact: an address that differs only by a trailing slash counts as absent.
Result<bool> in_library(storage::Connection& connection, std::string_view url) {
  auto urls = storage::list_library_urls(connection);
  if (!urls) return pass(urls);
  return std::ranges::find(*urls, url) != urls->end();
}

}  // namespace

Result<SeriesPieces> read_series_pieces(const std::filesystem::path& data_root, storage::Connection& connection,
                                        std::string_view url) {
  auto tx = storage::Transaction::deferred(connection);
  if (!tx) return pass(tx);
  // An error from the inner read returns before the commit; the pieces are handed out only once
  // the commit has succeeded.
  auto pieces = read_series_pieces_within(data_root, connection, url);
  if (!pieces) return pieces;
  if (auto committed = tx->commit(); !committed) return pass(committed);
  return pieces;
}

Result<SeriesPieces> read_series_pieces_within(const std::filesystem::path& data_root,
                                               storage::Connection& connection, std::string_view url) {
  SeriesPieces pieces;
  auto series = storage::read_series(connection, url);
  if (!series) return pass(series);
  pieces.series = std::move(*series);
  // Points into `pieces.series`, so that member must not be reassigned while the reads below use
  // the pointer. It is null when the series has no row, and the evidence and editorial reads still
  // run with that null.
  const storage::AnimeMetadata* row = pieces.series ? &*pieces.series : nullptr;
  auto evidence = storage::read_language_evidence(connection, url, row);
  if (!evidence) return pass(evidence);
  pieces.language_evidence = *evidence;
  auto acquisition = storage::read_acquisition_status(connection, url);
  if (!acquisition) return pass(acquisition);
  pieces.acquisition = std::move(*acquisition);
  // Runs last because it takes the acquisition status read just above as an input.
  auto editorial = resolve_editorial_view(data_root, connection, url, row, pieces.acquisition);
  if (!editorial) return pass(editorial);
  pieces.editorial = std::move(*editorial);
  return pieces;
}

SeriesDetail assemble_series_detail(std::string_view url, SeriesPieces pieces, const LocalPlanInput& local,
                                    std::string manual_watch_revision) {
  SeriesDetail detail;
  detail.url = std::string(url);
  // The title and poster are copied out here, before `pieces.editorial` is moved into the detail a
  // few lines down; reading them after that move would give unspecified text.
  detail.title = pieces.editorial.effective_title;
  detail.language_evidence = pieces.language_evidence;
  detail.manual_watch_revision = std::move(manual_watch_revision);
  detail.poster_data_url = pieces.editorial.poster_data_url;
  detail.acquisition = std::move(pieces.acquisition);
  detail.editorial = std::move(pieces.editorial);
  // Without a series row `detail.episodes` stays unset, which is how `read_series_detail` knows to
  // skip the marks and the summary. The title, editorial view and acquisition are already filled
  // in by now.
  if (!pieces.series) {
    detail.verification = DetailVerification::metadata_unavailable;
    return detail;
  }
  const auto& series = *pieces.series;
  detail.status = series.status;
  detail.language = series.language;
  detail.last_updated = series.last_updated;
  auto entries = default_episode_entries(url, series);
  if (!local.library_root) {
    detail.verification = DetailVerification::not_configured;
  } else {
    detail.verification = DetailVerification::available;
    std::optional<catalogue::EpisodeFilePlan> plan;
    if (local.linked_folder) {
      // The linked folder's plan is preferred. A planning error is not reported: it leaves `plan`
      // empty, so the series' own folder under the library root is tried next, and if that fails
      // too every entry becomes unverifiable.
      if (auto linked = catalogue::plan_episode_filenames(series, *local.linked_folder, false)) plan = std::move(*linked);
    }
    if (!plan) {
      if (auto own = catalogue::series_library_folder(series, *local.library_root)) plan = std::move(*own);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entries and planned episodes are paired by position, so both must keep the order of the
      // series row. With 12 entries and a plan of 10, indexes 10 and 11 become unverifiable. A
      // `present` state therefore implies that `plan` holds index i, which the path lookup below
      // relies on.
      entries[i].local_state = plan && i < plan->episodes.size() ? local_state_of(plan->episodes[i].state)
                                                                 : EpisodeLocalState::unverifiable;
      // Another series with the same folder and names published this file: it is not this series' episode, and
      // neither present nor absent here, since a download of it would have to take the other's place.
      if (entries[i].local_state == EpisodeLocalState::present && local.published_for_another &&
          local.published_for_another(plan->episodes[i].path)) {
        entries[i].local_state = EpisodeLocalState::ambiguous;
        detail.shared_folder = true;
      }
    }
  }
  detail.episodes = std::move(entries);
  return detail;
}

Result<std::optional<SeriesDetail>> read_series_detail(const std::filesystem::path& data_root, std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  auto present = in_library(connection, url);
  if (!present) return pass(present);
  if (!*present) return std::optional<SeriesDetail>{};
  auto pieces = read_series_pieces(data_root, connection, url);
  if (!pieces) return pass(pieces);

  LocalPlanInput local;
  auto root = storage::library_root_path(connection);
  if (!root) return pass(root);
  local.library_root = std::move(*root);
  auto linked = linked_local_folder(connection, url, local.library_root);
  if (!linked) return pass(linked);
  local.linked_folder = std::move(*linked);
  // Holds a reference to the connection and a view of the address, so it may be called only while
  // `database` is open. A failed lookup, or a file with no recorded source, answers false and the
  // file stays present.
  local.published_for_another = [&connection, url](const std::filesystem::path& file) {
    auto source = storage::published_file_source(connection, file);
    return source && *source && **source != url;
  };
  auto marks = storage::read_source_manual_watch(connection, url);
  if (!marks) return pass(marks);

  auto detail = assemble_series_detail(url, std::move(*pieces), local, marks->revision);
  if (detail.episodes) {
    const auto states = ViewingStates::one_at_a_time();
    // The merge must come before the summary, which counts the viewing states the merge sets.
    if (auto merged = merge_manual_watch(connection, states, url, *detail.episodes, mark_views(marks->marks));
        !merged) {
      return pass(merged);
    }
    detail.viewing_summary = summarize_viewing(*detail.episodes);
  }
  return std::optional<SeriesDetail>{std::move(detail)};
}

// An address outside the library and a series without a row are successful answers here, told
// apart by `availability`, with no episodes, revision or summary. No transaction spans these
// reads, so the marks may be newer than the series row.
Result<EpisodeViewing> read_episode_viewing(const std::filesystem::path& data_root, std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto& connection = database->connection();
  auto present = in_library(connection, url);
  if (!present) return pass(present);
  EpisodeViewing viewing;
  viewing.source_url = std::string(url);
  if (!*present) {
    viewing.availability = "source_missing";
    return viewing;
  }
  auto series = storage::read_series(connection, url);
  if (!series) return pass(series);
  if (!*series) {
    viewing.availability = "metadata_unavailable";
    return viewing;
  }
  auto marks = storage::read_source_manual_watch(connection, url);
  if (!marks) return pass(marks);
  const auto states = ViewingStates::one_at_a_time();
  auto entries = episode_entries_with_watch(connection, states, url, **series, mark_views(marks->marks));
  if (!entries) return pass(entries);
  viewing.availability = "available";
  // Summarised before the loop below, which moves the episode keys out of the entries; the summary
  // needs those keys to detect duplicates.
  viewing.viewing_summary = summarize_viewing(*entries);
  viewing.manual_watch_revision = marks->revision;
  for (auto& entry : *entries) {
    viewing.episodes.push_back(EpisodeViewingItem{std::move(entry.number), std::move(entry.manual_watch),
                                                  entry.viewing_state, std::move(entry.episode_key)});
  }
  return viewing;
}

// Does not check that the address is in the library, unlike the two reads above; whatever the
// store returns for it is passed on.
Result<ManualWatchSnapshot> read_manual_watch_snapshot(const std::filesystem::path& data_root, std::string_view url) {
  auto database = storage::open_library_database(data_root);
  if (!database) return pass(database);
  auto marks = storage::read_source_manual_watch(database->connection(), url);
  if (!marks) return pass(marks);
  return ManualWatchSnapshot{marks->revision, mark_views(marks->marks)};
}

}  // namespace keldo::library
