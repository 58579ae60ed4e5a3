// The title lookup: the MyAnimeList id of a catalogue series that names none, found through AniList and kept, so
// that AniSkip (which knows episodes by MyAnimeList id) can serve its files.
//
// It re-reads the series page on the catalogue site, checks that the page numbers its episodes plainly 1 to N,
// asks AniList's strict title search for the page title and stores the id with the page's labels as the
// series' `AniSkipCatalogCache`. One algorithm runs in two places: after the library added or refreshed a
// source (`lookup_title_for_source`, plain requests, outcome discarded), and in the player's title-lookup
// worker for the open file (`title_lookup_worker`, every request gated by a `TitleLookupPermit`, outcome sent
// back). It follows the consent rule: the epoch is captured at the start and re-checked on a fresh connection
// before and after each outside request and inside the transaction that stores; consent off ends it before any
// request. No connection is held across a request.
//
// For the player host: build a `TitleLookupJob` when `automatic_lookup_binding` returns an epoch, start it with
// `start_title_lookup`, and pass the (sequence, eligibility) that arrives on the job's channel through
// `current_title_lookup_outcome`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "catalogue/page_fetch.hpp"
#include "metadata/anilist_client.hpp"
#include "metadata/consent.hpp"
#include "records/aniskip_records.hpp"
#include "records/lookup_cache_records.hpp"
#include "records/player_records.hpp"
#include "net/http/http_client.hpp"
#include "storage/sqlite.hpp"

namespace keldo::metadata {

using records::AniSkipUnavailableReason;

// A file's AniSkip eligibility: a MyAnimeList episode, or unavailable with its reason.
struct FileEligibility {
  std::optional<records::AniSkipEligibility> eligibility;
  AniSkipUnavailableReason reason = AniSkipUnavailableReason::no_explicit_source_mal_link;
  static FileEligibility unavailable(AniSkipUnavailableReason why) { return {std::nullopt, why}; }
  static FileEligibility of(records::AniSkipEligibilityKind kind, std::uint32_t mal_id, std::uint32_t episode) {
    return {records::AniSkipEligibility{kind, mal_id, episode}, AniSkipUnavailableReason::no_explicit_source_mal_link};
  }
  friend bool operator==(const FileEligibility&, const FileEligibility&) = default;
};

inline constexpr std::uint64_t kTitleLookupPageCap = 2'097'152;
inline constexpr std::size_t kTitleLookupMaxLabels = 2000;

// How the lookup's two outside requests go out.
struct TitleLookupRequests {
  std::function<Result<catalogue::FetchedPage>(std::string_view url, std::uint64_t cap)> fetch_page;
  AniListPost post;
};
// Straight through `client`.
TitleLookupRequests direct_title_lookup_requests(const net::HttpClient& client);

// What every gated request re-checks.
struct TitleLookupPermit {
  net::HttpClient client;
  std::filesystem::path database;
  // The data root the database belongs to: its checks, its lock and the registry of opened libraries live there.
  std::filesystem::path data_root;
  records::EpisodeIdentity identity;
  ConsentEpoch expected_epoch;
  std::optional<std::string> expected_generation;
};
Result<bool> title_lookup_still_permitted(const TitleLookupPermit& permit);
// Each request only while the permit holds, else "Title lookup no longer permitted".
TitleLookupRequests gated_title_lookup_requests(std::shared_ptr<const TitleLookupPermit> permit);

// An id beyond 32 bits: unavailable `no_explicit_source_mal_link`; a raw number that is not a plain positive
// 32-bit decimal: `special_or_fractional_episode`.
FileEligibility catalog_eligibility(std::uint64_t mal_id, std::string_view raw_number,
                                    records::AniSkipEligibilityKind kind =
                                        records::AniSkipEligibilityKind::catalog_title_n_to_n);

// One immediate transaction: stored (true), refused (false, nothing written) or a failure.
Result<bool> store_title_lookup_result(storage::Connection& connection, const ConsentEpoch& captured_epoch,
                                       const std::optional<records::EpisodeIdentity>& identity,
                                       std::string_view source_url, std::string_view captured_fingerprint,
                                       std::uint32_t mal_id,
                                       const std::vector<records::AniSkipSourceEpisodeLabel>& labels);

FileEligibility run_title_lookup(const std::filesystem::path& data_root, std::string_view source_url,
                                 std::string_view episode_text, FileEligibility eligibility,
                                 const TitleLookupRequests& requests, const std::optional<ConsentEpoch>& expected_epoch,
                                 const std::optional<records::EpisodeIdentity>& identity);

// After the library added or refreshed a source; silent.
void lookup_title_for_source(const std::filesystem::path& data_root, std::string_view source_url,
                             const net::HttpClient& client);

struct TitleLookupJob {
  std::uint64_t sequence = 0;
  records::EpisodeIdentity identity;
  std::string source_url;
  std::string episode_text;  // the canonical episode number
  std::filesystem::path database;
  ConsentEpoch expected_epoch;
  std::optional<std::string> expected_generation;
  FileEligibility eligibility;
  std::shared_ptr<base::Channel<std::pair<std::uint64_t, FileEligibility>>> results;
  // Where the data root and the client come from; the real ones unless a test hands in its own.
  std::optional<std::filesystem::path> data_root;
  std::function<Result<net::HttpClient>()> make_client;
};
void title_lookup_worker(TitleLookupJob job);
std::jthread start_title_lookup(TitleLookupJob job);

}  // namespace keldo::metadata
