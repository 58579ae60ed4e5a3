/*
 * Supplies a fixed set of example series, built from compile-time tables without reading a
 * database or the disk. One builder turns a table row into a full detail; the lookup by address
 * returns that detail, and the library snapshot derives its items from it, so list and detail
 * agree. Each call builds fresh objects that the caller owns.
 */
#include "library/example_catalogue.hpp"

#include <array>
#include <string>

#include "library/viewing.hpp"

namespace keldo::library {

namespace {

// The views refer to string literals, which live as long as the program; text from a temporary
// string must not be put here.
struct ExampleEpisode {
  std::string_view number;
  std::string_view title;
  EpisodeLocalState local_state;
};

struct ExampleSeries {
  std::string_view address;
  std::string_view title;
  std::string_view status;
  std::string_view language;
  // Refers to an episode array without owning it, so the arrays are declared before kExamples at
  // namespace scope.
  std::span<const ExampleEpisode> episodes;
};

// Uses three different local states and a fractional number, which shows that episode numbers are
// text and need not be whole or consecutive.
constexpr std::array kHarbourEpisodes{
    ExampleEpisode{"01", "Taccuino 01", EpisodeLocalState::present},
    ExampleEpisode{"4.5", "Intervallo 4.5", EpisodeLocalState::unverifiable},
    ExampleEpisode{"05", "Taccuino 05", EpisodeLocalState::absent},
};
constexpr std::array kPaperEpisodes{
    ExampleEpisode{"01", "Lato A", EpisodeLocalState::present},
    ExampleEpisode{"02", "Lato B", EpisodeLocalState::present},
};
// The order here is the order of the items in the snapshot.
constexpr std::array kExamples{
    ExampleSeries{kExampleHarbourAddress, "La linea del porto", "in corso", "sub ita", kHarbourEpisodes},
    ExampleSeries{kExamplePaperAddress, "Stagione di carta", "finito", "ita", kPaperEpisodes},
};

constexpr std::string_view kExampleUpdated = "Archivio di esempio";
constexpr std::string_view kExampleRevision = "0";
constexpr std::string_view kExampleMessage = "Scheda di esempio disponibile.";

AcquisitionStatus example_acquisition() {
  AcquisitionStatus status;
  status.phase = records::AcquisitionPhase::ready;
  status.message = std::string(kExampleMessage);
  return status;
}

// Copies the row's views into owned strings, so the result does not depend on the tables.
SeriesDetail detail_of(const ExampleSeries& series) {
  SeriesDetail detail;
  detail.url = std::string(series.address);
  detail.title = std::string(series.title);
  detail.status = std::string(series.status);
  detail.language = std::string(series.language);
  detail.language_evidence = LanguageEvidence::observed;
  detail.last_updated = std::string(kExampleUpdated);
  std::vector<EpisodeEntry> entries;
  for (const auto& episode : series.episodes) {
    entries.push_back(example_episode_entry(episode.number, episode.title, episode.local_state));
  }
  // The summary must be computed before the entries are moved into the detail; after the move the
  // local vector no longer holds them.
  detail.viewing_summary = summarize_viewing(entries);
  detail.episodes = std::move(entries);
  detail.manual_watch_revision = std::string(kExampleRevision);
  detail.verification = DetailVerification::available;
  detail.acquisition = example_acquisition();
  detail.editorial = example_editorial_view(series.title);
  return detail;
}

}  // namespace

EpisodeEntry example_episode_entry(std::string_view number, std::string_view title, EpisodeLocalState local_state) {
  // Values are matched by position, so they must follow the member order of EpisodeEntry. The
  // number is used twice as text, and the watch mark is the default one for an empty address.
  return EpisodeEntry{std::string(number), default_manual_watch_mark("", number), std::nullopt, std::string(number),
                      std::string(title), local_state};
}

// Source and effective title are the same text, with the source as origin, as no catalogue or
// custom text takes part. Fields not set here keep their defaults, so there is no cover.
EditorialView example_editorial_view(std::string_view title) {
  EditorialView view;
  view.effective_title = std::string(title);
  view.source_title = std::string(title);
  view.title_origin = EditorialOrigin::source;
  view.italian_synopsis = ItalianSynopsisView{"not_searched", std::nullopt};
  return view;
}

std::optional<SeriesDetail> example_series_detail(std::string_view address) {
  for (const auto& series : kExamples) {
    // Addresses must match exactly; an unknown one gives an empty result, not an error.
    if (series.address == address) return detail_of(series);
  }
  return std::nullopt;
}

LibrarySnapshot example_library_snapshot() {
  LibrarySnapshot snapshot;
  snapshot.watchlist.watched_episodes = 0;
  snapshot.watchlist.listed_episodes = 0;
  for (const auto& series : kExamples) {
    // The detail is a local copy for this item, which is why its acquisition status can be moved
    // out below.
    auto detail = detail_of(series);
    LibraryItem item;
    item.url = detail.url;
    item.title = detail.title;
    item.status = detail.status;
    item.language = detail.language;
    item.language_evidence = detail.language_evidence;
    // Counted from the table, which has one row for each entry in the detail.
    item.episode_count = series.episodes.size();
    item.viewing_summary = detail.viewing_summary;
    item.last_updated = detail.last_updated;
    item.acquisition = std::move(detail.acquisition);
    item.poster_data_url = std::nullopt;
    item.title_variants_pending = false;
    snapshot.items.push_back(std::move(item));
  }
  return snapshot;
}

}  // namespace keldo::library
