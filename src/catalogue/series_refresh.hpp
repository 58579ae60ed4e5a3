// The series refresh: one library series' catalogue page read again, and everything the library keeps about it
// brought up to date (series row and episodes, episode observations, acquisition status, catalogue cover and,
// for refreshes the user or the library started, the MyAnimeList metadata the page names).
//
// A refresh is a chain of short steps: the process-wide claim of the address, an observation request taken in
// one immediate transaction, the page fetch and parse with no database connection open, then one commit that
// re-checks the request in its own transaction, and the cover, MyAnimeList and final status writes, each guarded
// the same way. Every storage step opens its own connection and closes it before the next network access. A
// refresh overtaken by a newer request, a removal of its source or a change of its follow settings writes
// nothing more and ends with "Aggiornamento superato da una richiesta più recente".
//
// Runs on the caller's thread and blocks on the network. Refreshes of different sources may run at once; a
// second refresh of the same address in this process fails at once with the claim's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "catalogue/cover_fetch.hpp"
#include "catalogue/series_page.hpp"
#include "net/http/http_client.hpp"
#include "records/codec.hpp"
#include "records/series_records.hpp"
#include "storage/series_rows.hpp"

namespace keldo::catalogue {

inline constexpr std::string_view kRefreshSuperseded = "Aggiornamento superato da una richiesta più recente";
inline constexpr std::string_view kUnsupportedSourceMessage =
    "L'acquisizione automatica per questa fonte non è ancora disponibile.";
inline constexpr std::string_view kNotCatalogueSource = "Questa fonte non è un URL AnimeWorld supportato";
inline constexpr std::string_view kInvalidCatalogueAddress = "URL AnimeWorld non valido";
inline constexpr std::string_view kEmptySeriesPage = "AnimeWorld ha restituito una pagina vuota";
inline constexpr std::string_view kSeriesPageNotHtml = "AnimeWorld non ha restituito una pagina HTML";
inline constexpr std::string_view kSeriesPageNoTitle = "La pagina AnimeWorld non contiene un titolo della serie";
inline constexpr std::string_view kSeriesPageNoEpisodes = "La pagina AnimeWorld non contiene episodi riconoscibili";
inline constexpr std::string_view kSeriesPageTooManyEpisodes =
    "La pagina AnimeWorld contiene troppi episodi per questa operazione";
inline constexpr std::string_view kCoverNotSavedMessage = "Scheda aggiornata, ma la copertina non è stata salvata.";

inline constexpr std::size_t kMaxSeriesEpisodes = 2000;

// What the user interface hands back with a download request, so that the download side can refuse to act on
// a page a newer refresh replaced. Both numbers in decimal.
struct DownloadRefreshGuard {
  std::string presence;
  std::string request_seq;
  friend bool operator==(const DownloadRefreshGuard&, const DownloadRefreshGuard&) = default;
};

// The outcome of a refresh that reached a recorded end (phases `ready`, `partial`, `error`, `unsupported`).
struct SeriesRefreshResult {
  std::string url;
  records::AcquisitionStatus status;
  std::optional<std::string> title;             // only when the page was read and stored
  std::optional<std::uint64_t> episode_count;   // likewise
  bool poster_cached = false;                   // the status carries the media type of a stored cover
  std::optional<DownloadRefreshGuard> download_guard;  // page stored and its observation recorded
  friend bool operator==(const SeriesRefreshResult&, const SeriesRefreshResult&) = default;
};

// The page as the refresh commit consumes it.
struct FetchedSeries {
  storage::AnimeMetadata metadata;
  std::vector<SourceEpisodeLabel> source_episode_labels;
  std::string final_url;
  CoverFetch cover;
  records::SourceReferences references;
  bool anilist_conflict = false;
  bool myanimelist_conflict = false;
  std::optional<bool> source_complete;
  records::LanguageEvidence language_evidence = records::LanguageEvidence::fallback;
};

// Reads and checks the catalogue page of `source_url` (2 MiB at most); with `fetch_cover`, also its cover.
base::Result<FetchedSeries> fetch_series_page(const net::HttpClient& client, std::string_view source_url,
                                              bool fetch_cover);

// Right after a source was added, and for each source of a refresh of the whole library.
base::Result<SeriesRefreshResult> refresh_added_series(const std::filesystem::path& data_root,
                                                       std::string_view source_url, const net::HttpClient& client,
                                                       const base::Clock& clock = base::system_clock());
// The user's refresh of one source: a source that asked to wait is refused.
base::Result<SeriesRefreshResult> refresh_series(const std::filesystem::path& data_root, std::string_view source_url,
                                                 const net::HttpClient& client,
                                                 const base::Clock& clock = base::system_clock());
// The follow scheduler's automatic check, under the follow pair it claimed: no cover, no MyAnimeList.
base::Result<SeriesRefreshResult> refresh_followed_series(const std::filesystem::path& data_root,
                                                          std::string_view source_url, const net::HttpClient& client,
                                                          std::int64_t follow_presence, std::int64_t follow_epoch,
                                                          const base::Clock& clock = base::system_clock());

// "<process id>-<nanoseconds since 1970>-<process-wide sequence>", fresh for every page commit.
std::string new_source_generation();

// The result's JSON object, members in field order, absent optionals as null.
std::string series_refresh_result_json(const SeriesRefreshResult& result);

}  // namespace keldo::catalogue

namespace keldo::records {
KELDO_RECORD(catalogue::DownloadRefreshGuard, "DownloadRefreshGuard", kSkipsExtraKeys,
             field("presence", &catalogue::DownloadRefreshGuard::presence),
             field("request_seq", &catalogue::DownloadRefreshGuard::request_seq));
KELDO_RECORD(catalogue::SeriesRefreshResult, "SeriesRefreshResult", kSkipsExtraKeys,
             field("url", &catalogue::SeriesRefreshResult::url),
             field("status", &catalogue::SeriesRefreshResult::status),
             field("title", &catalogue::SeriesRefreshResult::title),
             field<OptionalCodec<UsizeCodec>>("episode_count", &catalogue::SeriesRefreshResult::episode_count),
             field("poster_cached", &catalogue::SeriesRefreshResult::poster_cached),
             field("download_guard", &catalogue::SeriesRefreshResult::download_guard));
}  // namespace keldo::records
