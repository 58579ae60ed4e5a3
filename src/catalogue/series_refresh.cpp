/*
 * Refreshes one library series from its catalogue page and stores what was read. Three entry
 * points differ only in the options they hand to a shared run, which claims the source, numbers a
 * request, fetches the page with no connection open, and then commits either the page or a failure
 * status. The request travels through every later write, so a refresh overtaken by another one
 * fails instead of overwriting newer data. Cover and MyAnimeList steps come after the page commit;
 * their failures downgrade the status to partial but keep the page.
 */
#include "catalogue/series_refresh.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/library_step.hpp"
#include "catalogue/myanimelist_page.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/poster_payload.hpp"
#include "catalogue/providers.hpp"
#include "catalogue/source_refresh_claim.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/observations.hpp"
#include "storage/refresh_commit.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::catalogue {
namespace {

using records::AcquisitionPhase;
using records::AcquisitionStatus;
using storage::Connection;
using storage::ObservationRequest;

std::unexpected<base::Error> failure(std::string_view text) {
  return std::unexpected(base::text_error(std::string(text)));
}

// How the three refreshes differ.
struct Variant {
  // The defaults describe `refresh_added_series`; the other two entry points change only the
  // fields in which they differ.
  bool automatic = false;
  // Set only for a followed refresh: the presence and epoch its caller saw, handed on when the
  // request is numbered.
  std::optional<storage::FollowPair> follow_pair;
  bool honour_wait = false;
  // When false, no cover request is made, so `store_cover` has no image to work on and the stored
  // result reports no cached poster.
  bool fetch_cover = true;
  // Switches off both the read of the MyAnimeList default and the later link step, which may use
  // the network.
  bool myanimelist_step = true;
};

// `checked_at` is fixed here, once per status. Later steps change the message and phase but not
// the time, so the time alone never makes `store_page` write a second status.
AcquisitionStatus new_status(AcquisitionPhase phase, std::string message, const base::Clock& clock) {
  AcquisitionStatus status;
  status.phase = phase;
  status.message = std::move(message);
  status.checked_at = base::local_timestamp_text(clock.wall_now());
  return status;
}

// Title, episode count, poster flag and download guard keep their defaults: without a page there
// is nothing to report in them, and no guard means no download can be tied to this refresh.
SeriesRefreshResult unread_result(std::string_view source_url, AcquisitionStatus status) {
  SeriesRefreshResult result;
  result.url = std::string(source_url);
  result.status = std::move(status);
  return result;
}

// Built from `cover_seq`, not from `request_seq`. The catalogue cover and the MyAnimeList link
// step share the same ticket, so both are tied to the same numbered request.
storage::CoverTicket cover_ticket_of(const ObservationRequest& request) {
  return {request.source_url, request.presence_token, request.cover_seq};
}

// Step: the source must be in the library; the request that every later write carries.
base::Result<ObservationRequest> begin_request(const std::filesystem::path& data_root, std::string_view source_url,
                                               const Variant& variant, const base::Clock& clock) {
  return with_library_connection(data_root, [&](Connection& connection) -> base::Result<ObservationRequest> {
    auto urls = storage::list_library_urls(connection);
    if (!urls) return std::unexpected(urls.error());
    // An exact text comparison: the same address spelled differently counts as absent. It runs
    // before the request is numbered, so an unknown source leaves no request behind.
    if (std::find(urls->begin(), urls->end(), source_url) == urls->end())
      return failure(storage::kSourceNotInLibraryText);
    // The request only numbers the refresh for its later writes: a crash that loses it loses the refresh with
    // it, and the page commit that follows flushes it to the disk.
    storage::RelaxedCommits progress(connection);
    return storage::begin_observation_request(connection, source_url, variant.automatic, variant.follow_pair,
                                              variant.honour_wait, clock);
  });
}

// Step: a refresh that read no page records its status (and, when the catalogue asked for a delay, defers the
// follow checks by it).
base::Result<SeriesRefreshResult> record_unread(const std::filesystem::path& data_root,
                                                const ObservationRequest& request, std::string_view source_url,
                                                AcquisitionStatus status, bool page_failed,
                                                std::optional<std::uint64_t> retry_after, const base::Clock& clock) {
  // Only a failed page read takes the followed path, which also receives the delay. An unsupported
  // source is no page failure and records its status alone.
  auto current = with_library_connection(data_root, [&](Connection& connection) {
    return page_failed
               ? storage::fail_followed_refresh(connection, request, retry_after, source_url, status, clock)
               : storage::fail_series_refresh(connection, request, source_url, status, clock);
  });
  if (!current) return std::unexpected(current.error());
  // The write succeeded as a database operation but reported that the request is no longer
  // current, so the caller gets an error rather than a status that was not recorded.
  if (!*current) return failure(kRefreshSuperseded);
  return unread_result(source_url, std::move(status));
}

// The MyAnimeList setting is carried out of the commit because the step that needs it runs later,
// after this connection has been given back.
struct PageCommit {
  storage::ObservationOutcome outcome;
  bool myanimelist_enabled = false;
};

// Step: the page commit, the follow failure of an observation that could not be recorded, and the MyAnimeList
// default read on the same connection.
base::Result<PageCommit> commit_page(const std::filesystem::path& data_root, const ObservationRequest& request,
                                     std::string_view source_url, const FetchedSeries& page,
                                     const AcquisitionStatus& status, const Variant& variant,
                                     const base::Clock& clock) {
  return with_library_connection(data_root, [&](Connection& connection) -> base::Result<PageCommit> {
    // One generation text is made per commit and put both in the records and in the reference
    // evidence, so the two can be matched to the same page read.
    const std::string generation = new_source_generation();
    storage::RefreshRecords records;
    records.source_generation = generation;
    records.status = status;
    records.source_url = std::string(source_url);
    records.language_evidence = page.language_evidence;
    std::vector<storage::EpisodeLabel> labels;
    labels.reserve(page.source_episode_labels.size());
    records.aniskip_source_episodes.reserve(page.source_episode_labels.size());
    // The labels come from the page's links, not from the deduplicated episodes: a page that links
    // episode 5 twice yields two labels but one episode. The records and the separate `labels`
    // argument each need their own copy.
    for (const SourceEpisodeLabel& label : page.source_episode_labels) {
      records.aniskip_source_episodes.push_back({label.number, label.raw_number});
      labels.push_back({label.number, label.raw_number});
    }
    // Filled by position: the MyAnimeList flag comes before the AniList one, the reverse of their
    // order inside `references`.
    records.synopsis_reference_evidence = {generation, page.references, page.myanimelist_conflict,
                                           page.anilist_conflict};
    auto outcome = storage::complete_series_refresh(connection, request, page.metadata, records, page.final_url,
                                                    labels, page.source_complete, clock);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->kind == storage::ObservationOutcome::Kind::not_current) return failure(kRefreshSuperseded);
    // The page was read but its observation could not be recorded, so a followed series still
    // counts a failure. No delay is passed, since the catalogue answered normally and asked for
    // none.
    if (outcome->kind == storage::ObservationOutcome::Kind::unavailable && request.follow_enabled) {
      if (auto counted = storage::record_follow_failure(connection, source_url, request.presence_token,
                                                        request.follow_epoch, base::unix_seconds(clock.wall_now()),
                                                        std::nullopt);
          !counted) {
        return std::unexpected(counted.error());
      }
    }
    PageCommit out{std::move(*outcome), false};
    if (variant.myanimelist_step) {
      auto enabled = storage::myanimelist_default_enabled(connection);
      if (!enabled) return std::unexpected(enabled.error());
      out.myanimelist_enabled = *enabled;
    }
    return out;
  });
}

// Step: the catalogue cover, stored with the status that names it while the request's cover ticket holds.
void store_cover(const std::filesystem::path& data_root, const ObservationRequest& request, const CoverImage& image,
                 AcquisitionStatus& status) {
  auto encoded = encode_poster_payload(image);
  if (encoded) {
    // The MIME type goes on a copy first, so that a store that fails or is refused leaves `status`
    // naming no cover.
    AcquisitionStatus with_cover = status;
    with_cover.poster_mime = image.mime;
    auto stored = with_library_connection(data_root, [&](Connection& connection) {
      return storage::store_catalogue_cover(connection, cover_ticket_of(request), *encoded, with_cover);
    });
    if (stored) {
      // Any other outcome means the cover was not taken for this ticket; that is no error, and the
      // status stays as it was, without a poster.
      if (*stored == storage::CoverStoreOutcome::stored) status = std::move(with_cover);
      return;
    }
  }
  // Reached when the image could not be encoded or the store returned an error. The page is
  // already committed, so the refresh goes on as partial.
  status.phase = AcquisitionPhase::partial;
  status.message = std::string(kCoverNotSavedMessage);
}

// Everything after a page was read.
base::Result<SeriesRefreshResult> store_page(const std::filesystem::path& data_root, const ObservationRequest& request,
                                             std::string_view source_url, const net::HttpClient& client,
                                             FetchedSeries page, const Variant& variant, const base::Clock& clock) {
  const std::uint64_t episode_count = page.metadata.episodes.size();
  AcquisitionStatus status =
      new_status(AcquisitionPhase::ready, "Scheda aggiornata: " + base::counted(episode_count, "episodio disponibile", "episodi disponibili") + ".",
                 clock);
  // A cover problem noted during the fetch replaces the episode count message; the page itself is
  // still committed in full.
  if (page.cover.notice) {
    status.phase = AcquisitionPhase::partial;
    status.message = *page.cover.notice;
  }
  // Must precede the commit, which writes this status along with the page.
  status.references = page.references;

  auto committed = commit_page(data_root, request, source_url, page, status, variant, clock);
  if (!committed) return std::unexpected(committed.error());
  // Taken before the cover and MyAnimeList steps can touch `status`, so it is exactly the text
  // that the commit wrote and can be compared with the final one.
  const std::string committed_status = records::serialize_acquisition_status(status);

  if (page.cover.image) store_cover(data_root, request, *page.cover.image, status);

  // A page without a MyAnimeList reference skips the step silently, even when the setting is off;
  // the "disattivati" message appears only if there was something to read.
  if (variant.myanimelist_step && page.references.myanimelist) {
    if (!committed->myanimelist_enabled) {
      status.message += " Metadati MyAnimeList non aggiornati: disattivati nelle Impostazioni.";
    } else {
      // A network access of its own; it opens its connections itself.
      auto linked = apply_myanimelist_link(data_root, source_url, *page.references.myanimelist, client, false,
                                           cover_ticket_of(request));
      if (linked) {
        status.message += " Metadati MyAnimeList aggiornati.";
      } else {
        // The link step failing does not fail the refresh: its error text is appended to the
        // message and the phase drops to partial.
        status.phase = AcquisitionPhase::partial;
        status.message += " Metadati MyAnimeList non aggiornati: " + linked.error().text();
      }
    }
  }

  // The page commit already wrote the status; only a cover or a MyAnimeList step that changed it writes again.
  std::string final_text = records::serialize_acquisition_status(status);
  // With no cover and no MyAnimeList reference the texts are equal and nothing is written. An
  // appended " Metadati MyAnimeList aggiornati." makes them differ, so the status is saved again.
  if (final_text != committed_status) {
    const std::vector<storage::SettingPair> final_status{
        {storage::acquisition_status_key(source_url), std::move(final_text)}};
    auto stored = with_library_connection(data_root, [&](Connection& connection) {
      return storage::put_setting_if_request_current(connection, request, final_status);
    });
    if (!stored) return std::unexpected(stored.error());
    // A newer request took over after the page commit. The committed page is not undone here; only
    // this run's final status is dropped and its result becomes an error.
    if (!*stored) return failure(kRefreshSuperseded);
  }

  SeriesRefreshResult result;
  result.url = std::string(source_url);
  result.title = page.metadata.title;
  result.episode_count = episode_count;
  // Read before `status` is moved away below. It tells whether this run stored a catalogue cover,
  // not whether an older one exists.
  result.poster_cached = status.poster_mime.has_value();
  result.status = std::move(status);
  // No guard is given when the observation was unavailable, because the request's numbers would
  // then vouch for episodes that were not recorded.
  if (committed->outcome.kind != storage::ObservationOutcome::Kind::unavailable)
    result.download_guard =
        DownloadRefreshGuard{std::to_string(request.presence_token), std::to_string(request.request_seq)};
  return result;
}

base::Result<SeriesRefreshResult> run_refresh(const std::filesystem::path& data_root, std::string_view source_url,
                                              const net::HttpClient& client, const Variant& variant,
                                              const base::Clock& clock) {
  // Checked before the claim, so a process that is shutting down numbers no request and writes
  // nothing.
  if (base::is_exiting()) return failure(kExitingText);
  auto claim = claim_source_refresh(source_url);  // held until this function returns
  if (!claim) return std::unexpected(claim.error());

  auto request = begin_request(data_root, source_url, variant, clock);
  if (!request) return std::unexpected(request.error());

  // Tested only after the request exists, because recording the unsupported status needs one. No
  // network access is made for such a source.
  if (provider_of(source_url) != kCatalogueProvider) {
    return record_unread(data_root, *request, source_url,
                         new_status(AcquisitionPhase::unsupported, std::string(kUnsupportedSourceMessage), clock),
                         false, std::nullopt, clock);
  }

  // The network access, with no connection open.
  auto page = fetch_series_page(client, source_url, variant.fetch_cover);
  if (!page) {
    std::optional<std::uint64_t> retry_after;
    // Only an HTTP status error carries a delay; a parse error or an empty page leaves
    // `retry_after` empty.
    if (const auto http = SourceHttpError::from_error(page.error())) retry_after = http->retry_after;
    return record_unread(data_root, *request, source_url,
                         new_status(AcquisitionPhase::error,
                                    "Aggiornamento non riuscito: " + page.error().text(), clock),
                         true, retry_after, clock);
  }
  return store_page(data_root, *request, source_url, client, std::move(*page), variant, clock);
}

}  // namespace

// Touches no database: it fetches, checks and converts, and leaves storing to the caller. Any
// unusable page comes back as an error, while a cover problem travels inside the result as a
// notice.
base::Result<FetchedSeries> fetch_series_page(const net::HttpClient& client, std::string_view source_url,
                                              bool fetch_cover) {
  if (provider_of(source_url) != kCatalogueProvider) return failure(kNotCatalogueSource);
  // The normalized address is used for the request and for resolving episode links; the metadata
  // keeps `source_url` as given, since that is the key the library knows.
  const auto address = normalize_source_url(kCatalogueProvider, source_url);
  if (!address) return failure(kInvalidCatalogueAddress);
  auto fetched = fetch_page_limited(client, *address, kPageByteCap);
  if (!fetched) return std::unexpected(fetched.error());
  if (base::is_exiting()) return failure(kExitingText);
  // Comes before the empty body test so that, say, a 503 with no body is reported with its status
  // and delay rather than as an empty page.
  if (fetched->status < 200 || fetched->status > 299)
    return std::unexpected(SourceHttpError{fetched->status, fetched->retry_after}.to_error());
  if (fetched->body.empty()) return failure(kEmptySeriesPage);
  // A missing content type is accepted; only one that is present and not HTML is refused.
  if (fetched->content_type && !is_html_content_type(*fetched->content_type)) return failure(kSeriesPageNotHtml);
  if (!base::is_valid_utf8(fetched->body)) return std::unexpected(unreadable_page_text_error());
  auto parsed = parse_series_page(fetched->body, *address);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->title_found) return failure(kSeriesPageNoTitle);
  if (parsed->episodes.empty()) return failure(kSeriesPageNoEpisodes);
  // The limit is inclusive: exactly `kMaxSeriesEpisodes` episodes still pass.
  if (parsed->episodes.size() > kMaxSeriesEpisodes) return failure(kSeriesPageTooManyEpisodes);

  std::vector<storage::EpisodeRecord> episodes;
  episodes.reserve(parsed->episodes.size());
  for (ScrapedEpisode& episode : parsed->episodes) {
    // An untitled link gets a title made from its episode number, so every stored episode has one.
    std::string title = episode.title ? std::move(*episode.title)
                                      : "Episodio " + canonical_episode_number(episode.number);
    episodes.push_back({episode.number, episode.sort_value, std::move(title), std::move(episode.url)});
  }
  FetchedSeries out;
  out.metadata = storage::new_anime_metadata(std::move(parsed->title), std::move(parsed->status),
                                             std::move(parsed->language), std::string(source_url),
                                             std::move(episodes));
  out.source_episode_labels = std::move(parsed->source_episode_labels);
  out.final_url = std::move(fetched->final_url);
  out.references = {std::move(parsed->anilist), std::move(parsed->myanimelist)};
  out.anilist_conflict = parsed->anilist_conflict;
  out.myanimelist_conflict = parsed->myanimelist_conflict;
  out.source_complete = parsed->source_complete;
  out.language_evidence = parsed->language_evidence;
  // The second network access, made only after the page has passed every check, so a refused page
  // costs no cover download.
  if (parsed->poster_url && fetch_cover) out.cover = fetch_series_cover(client, *parsed->poster_url);
  return out;
}

base::Result<SeriesRefreshResult> refresh_added_series(const std::filesystem::path& data_root,
                                                       std::string_view source_url, const net::HttpClient& client,
                                                       const base::Clock& clock) {
  return run_refresh(data_root, source_url, client, Variant{}, clock);
}

// Differs from `refresh_added_series` only in `honour_wait`, which takes effect when the request
// is numbered.
base::Result<SeriesRefreshResult> refresh_series(const std::filesystem::path& data_root, std::string_view source_url,
                                                 const net::HttpClient& client, const base::Clock& clock) {
  Variant variant;
  variant.honour_wait = true;
  return run_refresh(data_root, source_url, client, variant, clock);
}

// Reads the page alone, without cover or MyAnimeList, which keeps an automatic check to a single
// fetch step.
base::Result<SeriesRefreshResult> refresh_followed_series(const std::filesystem::path& data_root,
                                                          std::string_view source_url, const net::HttpClient& client,
                                                          std::int64_t follow_presence, std::int64_t follow_epoch,
                                                          const base::Clock& clock) {
  Variant variant;
  variant.automatic = true;
  variant.follow_pair = storage::FollowPair{follow_presence, follow_epoch};
  variant.fetch_cover = false;
  variant.myanimelist_step = false;
  return run_refresh(data_root, source_url, client, variant, clock);
}

// Process id, nanoseconds and a counter, for example "4321-1700000000000000000-0". The counter
// separates two calls that see the same clock value in one process; the process id separates
// processes running at once. A clock set before 1970 gives 0 for the time.
std::string new_source_generation() {
  static std::atomic<std::uint64_t> sequence{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}-{}-{}", ::getpid(), nanos, sequence.fetch_add(1));
}

std::string series_refresh_result_json(const SeriesRefreshResult& result) { return records::write(result); }

}  // namespace keldo::catalogue
