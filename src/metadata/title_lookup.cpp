/*
 * Finds the MyAnimeList id and episode number for a source without an explicit link, and reports
 * them as a `FileEligibility`. `run_title_lookup` does the work: it captures the consent epoch and
 * fingerprint, fetches the series page, checks that its episode labels run from 1 without gaps,
 * then uses the page's own link or searches by title. Requests go through `TitleLookupRequests`,
 * either direct or gated by a permit tested before each one. Only a search result is cached.
 * `title_lookup_worker` serves a thread and sends its result back, while `lookup_title_for_source`
 * runs on the caller's thread.
 */
#include "metadata/title_lookup.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/providers.hpp"
#include "catalogue/series_page.hpp"
#include "metadata/skip_store.hpp"
#include "records/codec.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::metadata {
namespace {

using records::AniSkipEligibilityKind;
using Reason = AniSkipUnavailableReason;

FileEligibility unavailable(Reason reason) { return FileEligibility::unavailable(reason); }

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // `from_chars` takes no plus sign or leading blank and reports overflow, and the end test
  // refuses trailing text: "007" gives 7, while "12a" and "4294967296" give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The consent on and the epoch still the captured one, on a fresh connection; false also when it cannot be read.
bool epoch_still_current(const std::filesystem::path& data_root, const ConsentEpoch& captured) {
  auto database = storage::open_library_database(data_root);
  if (!database) return false;
  auto current = metadata_lookup_epoch_current(captured, database->connection());
  return current && *current;
}

}  // namespace

TitleLookupRequests direct_title_lookup_requests(const net::HttpClient& client) {
  return {[client](std::string_view url, std::uint64_t cap) { return catalogue::fetch_page_limited(client, url, cap); },
          anilist_post(client)};
}

Result<bool> title_lookup_still_permitted(const TitleLookupPermit& permit) {
  auto database = storage::open_database(permit.database, permit.data_root);
  if (!database) return std::unexpected(database.error());
  auto generation = stored_source_generation(database->connection(), permit.identity);
  if (!generation) return std::unexpected(generation.error());
  if (!optional_text_matches(permit.expected_generation, *generation)) return false;
  return automatic_lookup_allowed(database->connection(), permit.identity, permit.expected_epoch);
}

// Both functions share the permit, so its client and facts live as long as either of them. A
// refusal becomes an ordinary request error. For the page fetch, `run_title_lookup` then reports
// consent off if the epoch changed, and a failed lookup otherwise.
TitleLookupRequests gated_title_lookup_requests(std::shared_ptr<const TitleLookupPermit> permit) {
  const auto check = [permit]() -> Result<void> {
    auto permitted = title_lookup_still_permitted(*permit);
    if (!permitted) return std::unexpected(permitted.error());
    if (!*permitted) return std::unexpected(base::text_error(kTitleLookupNotPermitted));
    return {};
  };
  TitleLookupRequests out;
  out.fetch_page = [permit, check](std::string_view url, std::uint64_t cap) -> Result<catalogue::FetchedPage> {
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    return catalogue::fetch_page_limited(permit->client, url, cap);
  };
  out.post = [permit, check](std::string_view address, std::string_view body,
                             std::uint64_t cap) -> Result<AniListResponse> {
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    return post_anilist_query(permit->client, address, body, cap);
  };
  return out;
}

FileEligibility catalog_eligibility(std::uint64_t mal_id, std::string_view raw_number, AniSkipEligibilityKind kind) {
  // This also catches a negative id cast by the caller: -1 becomes 18446744073709551615, far above
  // the limit of 4294967295.
  if (mal_id > std::numeric_limits<std::uint32_t>::max()) return unavailable(Reason::no_explicit_source_mal_link);
  const auto episode = all_ascii_digits(raw_number) ? parse_u32(raw_number) : std::nullopt;
  if (!episode || *episode == 0) return unavailable(Reason::special_or_fractional_episode);
  return FileEligibility::of(kind, static_cast<std::uint32_t>(mal_id), *episode);
}

Result<bool> store_title_lookup_result(storage::Connection& connection, const ConsentEpoch& captured_epoch,
                                       const std::optional<records::EpisodeIdentity>& identity,
                                       std::string_view source_url, std::string_view captured_fingerprint,
                                       std::uint32_t mal_id,
                                       const std::vector<records::AniSkipSourceEpisodeLabel>& labels) {
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return std::unexpected(tx.error());
  // A refusal is not an error: it commits with nothing written and returns false, so the caller
  // can tell it from a store failure. It has to be used before the put, or the commit would keep
  // the cache.
  const auto refuse = [&]() -> Result<bool> {
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return false;
  };
  auto current = metadata_lookup_epoch_current(captured_epoch, connection);
  if (!current) return std::unexpected(current.error());
  if (!*current) return refuse();
  if (identity) {
    auto allowed = automatic_lookup_allowed(connection, *identity, captured_epoch);
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return refuse();
  }
  auto fingerprint = storage::source_episode_fingerprint(connection, source_url);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  // The labels come from a page fetched under the captured fingerprint. If the source's episodes
  // changed meanwhile, caching them would tie old labels to new data.
  if (*fingerprint != captured_fingerprint) return refuse();
  const records::AniSkipCatalogCache cache{std::string(source_url), std::string(captured_fingerprint), mal_id, labels};
  if (auto put = storage::put_setting(connection, storage::aniskip_catalog_key(source_url), records::write(cache));
      !put)
    return std::unexpected(put.error());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return true;
}

FileEligibility run_title_lookup(const std::filesystem::path& data_root, std::string_view source_url,
                                 std::string_view episode_text, FileEligibility eligibility,
                                 const TitleLookupRequests& requests, const std::optional<ConsentEpoch>& expected_epoch,
                                 const std::optional<records::EpisodeIdentity>& identity) {
  // Only the missing link leads to a title search; any other state is handed back without touching
  // the store or the network.
  if (eligibility != unavailable(Reason::no_explicit_source_mal_link)) return eligibility;
  const FileEligibility failed = unavailable(Reason::catalog_lookup_failed);
  const FileEligibility consent_off = unavailable(Reason::catalog_consent_disabled);
  const FileEligibility ambiguous = unavailable(Reason::ambiguous_mapping);

  // The start: consent, epoch, fingerprint and the episode, on one connection that closes before any request.
  ConsentEpoch captured;
  std::string fingerprint;
  std::string episode_number;
  std::uint32_t n = 0;
  std::string stored_title;
  {
    auto database = storage::open_library_database(data_root);
    if (!database) return failed;
    auto& c = database->connection();
    auto preferences = storage::read_player_preferences(c);
    if (!preferences) return failed;
    if (!preferences->external_metadata_lookup) return consent_off;
    auto epoch = storage::read_revocation_epoch(c);
    if (!epoch) return failed;
    // Without an expected epoch the caller accepts the one current now; with one, a change before
    // this start counts as consent withdrawn.
    if (expected_epoch && !optional_text_matches(*expected_epoch, *epoch)) return consent_off;
    captured = std::move(*epoch);
    auto print = storage::source_episode_fingerprint(c, source_url);
    if (!print) return failed;
    fingerprint = std::move(*print);
    auto series = storage::read_series(c, source_url);
    if (!series || !*series) return failed;  // "Fonte assente"
    stored_title = (*series)->title;
    const records::EpisodeRecord* found = nullptr;
    for (const auto& episode : (*series)->episodes) {
      // With an identity the stored number must match exactly; without one its canonical form is
      // compared, so several records could match the same text. The loop runs on after a hit to
      // find a second match, which is answered as ambiguous instead of taking the first.
      const bool match = identity ? identity->series_id == source_url && episode.episode_number == identity->episode_id
                                  : catalogue::canonical_episode_number(episode.episode_number) == episode_text;
      if (!match) continue;
      if (found) return ambiguous;
      found = &episode;
    }
    if (!found) return failed;  // "Episodio assente"
    episode_number = found->episode_number;
    std::string_view digits = episode_number;
    // One leading plus is tolerated: "+5" is read as 5, while "++5" and "5.5" fail the digit test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto parsed = all_ascii_digits(digits) ? parse_u32(digits) : std::nullopt;
    if (!parsed || *parsed == 0) return unavailable(Reason::special_or_fractional_episode);
    n = *parsed;
  }
  if (catalogue::provider_of(source_url) != std::optional<std::size_t>(catalogue::kCatalogueProvider))
    return unavailable(Reason::catalog_unavailable);
  const auto address = catalogue::normalize_source_url(catalogue::kCatalogueProvider, source_url);
  if (!address) return failed;  // "Fonte non valida"

  if (!epoch_still_current(data_root, captured)) return consent_off;
  auto page = requests.fetch_page(*address, kTitleLookupPageCap);
  // Tested before the page itself, so a withdrawal during the fetch is reported as consent off and
  // not as a failed lookup, and the page goes unused.
  if (!epoch_still_current(data_root, captured)) return consent_off;
  if (!page) return failed;
  if (page->status < 200 || page->status > 299 || page->body.empty()) return failed;
  if (!base::is_valid_utf8(page->body)) return failed;
  auto series = catalogue::parse_series_page(page->body, *address);
  if (!series) return failed;

  // Apart from outer blanks the page's title must equal the stored one, or its labels might belong
  // to another series. The label limit also bounds the loop and the set below.
  if (!series->title_found || base::trim(series->title) != base::trim(stored_title) || series->myanimelist_conflict ||
      series->anilist_conflict || series->source_episode_labels.size() > kTitleLookupMaxLabels)
    return ambiguous;

  std::set<std::uint32_t> seen;
  std::optional<std::string> remembered;
  std::uint32_t largest = 0;
  for (const auto& label : series->source_episode_labels) {
    // Numbers are compared by value, so "1" and "01" count as a duplicate and make the page
    // ambiguous. Labels that are not plain digits are passed over unless they are the episode
    // sought.
    if (all_ascii_digits(label.raw_number)) {
      const auto value = parse_u32(label.raw_number);
      if (!value || *value == 0 || !seen.insert(*value).second) return ambiguous;
      largest = std::max(largest, *value);
      if (*value == n) remembered = label.raw_number;
    } else if (label.number == episode_number) {
      return unavailable(Reason::special_or_fractional_episode);
    }
  }
  // Distinct numbers from 1 up have no gaps when the largest equals their count: 1, 2, 3 gives 3
  // and 3, while 1, 2, 4 gives 4 and 3 and is refused. With a gap, the count m would not be the
  // number of the last episode. A page without labels fails too, as nothing was remembered.
  if (!remembered || largest != seen.size()) return ambiguous;
  const auto m = static_cast<std::uint32_t>(seen.size());

  if (series->myanimelist) {
    // The page names its own MyAnimeList id, so no search is made and nothing is cached. Time has
    // passed since the start, so epoch and fingerprint are read again on one connection before the
    // id is used.
    auto database = storage::open_library_database(data_root);
    if (!database) return failed;
    auto current = metadata_lookup_epoch_current(captured, database->connection());
    if (!current) return failed;
    if (!*current) return consent_off;
    auto again = storage::source_episode_fingerprint(database->connection(), source_url);
    if (!again) return failed;
    if (*again != fingerprint) return ambiguous;
    return catalog_eligibility(static_cast<std::uint64_t>(series->myanimelist->id), *remembered,
                               AniSkipEligibilityKind::source_declared_n_to_n);
  }

  if (!epoch_still_current(data_root, captured)) return consent_off;
  std::optional<std::int64_t> expected_anilist;
  if (series->anilist) expected_anilist = series->anilist->id;
  auto search = search_anilist_titles(requests.post, series->title, m, expected_anilist);
  if (!epoch_still_current(data_root, captured)) return consent_off;
  if (!search) return failed;
  if (search->kind == TitleSearchOutcome::Kind::ambiguous) return ambiguous;
  if (search->kind == TitleSearchOutcome::Kind::no_match) return unavailable(Reason::catalog_unavailable);

  std::vector<records::AniSkipSourceEpisodeLabel> labels;
  for (const auto& label : series->source_episode_labels) labels.push_back({label.number, label.raw_number});
  auto database = storage::open_library_database(data_root);
  if (!database) return failed;
  auto stored = store_title_lookup_result(database->connection(), captured, identity, source_url, fingerprint,
                                          search->mal_id, labels);
  if (!stored) return failed;
  if (*stored) return catalog_eligibility(search->mal_id, *remembered);
  // False from the store does not say which test refused. If the epoch still holds, the source's
  // episodes or the permission for this episode changed and the answer is ambiguous; otherwise
  // consent was withdrawn.
  auto current = metadata_lookup_epoch_current(captured, database->connection());
  if (!current) return failed;
  return *current ? ambiguous : consent_off;
}

// Episode 1 serves only as a probe: the result is dropped, and what can remain is the cache entry,
// which holds the labels of the whole page. Failures are not reported to the caller.
void lookup_title_for_source(const std::filesystem::path& data_root, std::string_view source_url,
                             const net::HttpClient& client) {
  std::string episode_text;
  {
    auto database = storage::open_library_database(data_root);
    if (!database) return;
    auto status = storage::read_acquisition_status(database->connection(), source_url);
    if (!status || status->references.myanimelist) return;
    auto series = storage::read_series(database->connection(), source_url);
    if (!series || !*series) return;
    const auto first = std::find_if((*series)->episodes.begin(), (*series)->episodes.end(), [](const auto& e) {
      // The value is compared, so "01" matches as well. A series without such an episode is not
      // looked up.
      return all_ascii_digits(e.episode_number) && parse_u32(e.episode_number) == std::optional<std::uint32_t>(1);
    });
    if (first == (*series)->episodes.end()) return;
    episode_text = catalogue::canonical_episode_number(first->episode_number);
  }
  (void)run_title_lookup(data_root, source_url, episode_text, unavailable(Reason::no_explicit_source_mal_link),
                         direct_title_lookup_requests(client), std::nullopt, std::nullopt);
}

void title_lookup_worker(TitleLookupJob job) {
  // The failed result is set first, so a missing data root or client is reported without a branch
  // of its own.
  FileEligibility result = unavailable(Reason::catalog_lookup_failed);
  try {
    auto root = job.data_root ? Result<std::filesystem::path>(*job.data_root) : storage::data_root();
    auto client = job.make_client ? job.make_client() : catalogue::catalogue_http_client();
    if (root && client) {
      auto permit = std::make_shared<const TitleLookupPermit>(TitleLookupPermit{
          std::move(*client), job.database, *root, job.identity, job.expected_epoch, job.expected_generation});
      result = run_title_lookup(*root, job.source_url, job.episode_text, job.eligibility,
                                gated_title_lookup_requests(permit), job.expected_epoch, job.identity);
    }
  } catch (...) {
    // An exception leaving a thread's function would end the program through `std::terminate`;
    // caught here, it becomes a failed result that is still sent.
    result = unavailable(Reason::catalog_lookup_failed);
  }
  // The job's sequence number goes back with the result, so an answer can be matched to its job.
  // The outcome of the send is ignored, as the job is over either way.
  if (job.results) (void)job.results->send({job.sequence, result});
}

// The lambda is mutable so that the captured job can be moved on into the worker. It takes no stop
// token: destroying the `jthread` requests a stop that the job does not see, then waits until the
// lookup ends.
std::jthread start_title_lookup(TitleLookupJob job) {
  return std::jthread([job = std::move(job)]() mutable { title_lookup_worker(std::move(job)); });
}

}  // namespace keldo::metadata
