/*
 * Links library sources to outside entries, edits the user's custom metadata and caches title
 * variants. The lookups get their HTTP client from the caller's factory and read what they need
 * through short-lived library connections. Custom metadata operations make no request; they
 * reserve a cover ticket and write under it on one connection. A variant refresh builds its plan
 * twice before the request and a third time inside the write transaction, and the cache is written
 * only if all three agree. Errors are handed up through `pass`, while a needless or overtaken
 * refresh is an ordinary false.
 */
#include "library/outside_references.hpp"

#include <algorithm>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "catalogue/library_step.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/poster_payload.hpp"
#include "library/editorial_view.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/source_records.hpp"
#include "storage/sources.hpp"

namespace keldo::library {
namespace {

namespace fs = std::filesystem;

using base::pass;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }

using catalogue::with_library_connection;

// Tab (0x09) and line feed (0x0A) stay; the other controls below 0x20, DEL and the range 0x80 to
// 0x9F go. Carriage return is 0x0D, so a CR LF pair is reduced to its line feed.
bool is_removed_control(char32_t cp) {
  return (cp <= 0x1F && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F);
}

// Reads the reference stored for the source, choosing the site by `anilist`. Membership in the
// library is checked first, then consent for AniList alone, so a source outside the library
// reports that error whatever the consent is.
Result<records::SourceReference> declared_reference(const fs::path& data_root, std::string_view url, bool anilist) {
  return with_library_connection(data_root, [&](storage::Connection& c) -> Result<records::SourceReference> {
    if (auto in_library = storage::require_source_in_library(c, url); !in_library) return pass(in_library);
    if (anilist) {
      if (auto consent = storage::require_metadata_consent(c); !consent) return pass(consent);
    }
    auto status = storage::read_acquisition_status(c, url);
    if (!status) return pass(status);
    // This refers into `status`, which ends with the lambda; the return below therefore copies the
    // reference out.
    const auto& reference = anilist ? status->references.anilist : status->references.myanimelist;
    if (!reference) return failure(anilist ? kNoAniListReference : kNoMyAnimeListReference);
    return *reference;
  });
}

// Wraps the metadata fetch in the callable type that `apply_anilist_link` takes. The
// function-local static is built on the first call and lives to the end of the program, so the
// returned reference stays valid.
const catalogue::AniListCandidateFetch& anilist_candidate_fetch() {
  static const catalogue::AniListCandidateFetch fetch = [](const net::HttpClient& client, std::int64_t id) {
    return metadata::fetch_anilist_candidate(client, id);
  };
  return fetch;
}

}  // namespace

// Returns a factory, not a client: nothing is built until an operation calls it, and a failure to
// build surfaces there as that operation's error.
OutsideClient default_outside_client() {
  return [] { return catalogue::catalogue_http_client(); };
}

AniListCandidateView candidate_view(const metadata::AniListCandidate& candidate) {
  // The values are positional and must follow the field order of `AniListCandidateView`. The cover
  // URL starts absent in its place between episodes and notice and is filled in below.
  AniListCandidateView view{candidate.id,      candidate.title,    candidate.year, candidate.format,
                            candidate.episodes, std::nullopt,       candidate.cover.notice};
  if (const auto& image = candidate.cover.image) {
    const auto kind = catalogue::image_mime_from_content_type(image->mime);
    // An unknown type or bytes that don't match it leave the cover absent without failing the
    // candidate; its notice is carried over either way.
    if (kind && catalogue::image_bytes_match_mime(*kind, image->bytes))
      view.cover_data_url = cover_data_url(image->mime, base::base64_encode(image->bytes));
  }
  return view;
}

// `url` serves only the library check; it doesn't narrow the search, which depends on `query`
// alone. The query goes through the same parser as stored reference URLs, and a query it rejects
// is reported only after the library and consent checks have passed.
Result<AniListCandidateList> search_anilist_for_source(const fs::path& data_root, std::string_view url,
                                                       std::string_view query, const OutsideClient& make_client) {
  auto client = make_client();
  if (!client) return pass(client);
  auto allowed = with_library_connection(data_root, [&](storage::Connection& c) -> Result<void> {
    if (auto in_library = storage::require_source_in_library(c, url); !in_library) return in_library;
    return storage::require_metadata_consent(c);
  });
  if (!allowed) return pass(allowed);
  auto reference = metadata::parse_anilist_reference(query);
  if (!reference) return pass(reference);
  auto found = metadata::search_anilist_candidates(*client, *reference);
  if (!found) return pass(found);
  AniListCandidateList out;
  for (const auto& candidate : *found) out.candidates.push_back(candidate_view(candidate));
  return out;
}

// Takes the id from the reference the source already declares, so a source without one fails
// before a client is built.
Result<catalogue::AniListLinkResult> complete_anilist_reference(const fs::path& data_root, std::string_view url,
                                                                const OutsideClient& make_client) {
  auto reference = declared_reference(data_root, url, true);
  if (!reference) return pass(reference);
  auto client = make_client();
  if (!client) return pass(client);
  return catalogue::apply_anilist_link(data_root, url, reference->id, *client, anilist_candidate_fetch());
}

// Here the caller names the AniList id, so no declared reference is needed or read; the rest of
// the path is shared with the completion above.
Result<catalogue::AniListLinkResult> associate_anilist_reference(const fs::path& data_root, std::string_view url,
                                                                 std::int64_t anilist_id,
                                                                 const OutsideClient& make_client) {
  auto client = make_client();
  if (!client) return pass(client);
  return catalogue::apply_anilist_link(data_root, url, anilist_id, *client, anilist_candidate_fetch());
}

// Passes on the whole stored reference, where the AniList completion passes just the id.
Result<catalogue::MyAnimeListLinkResult> complete_myanimelist_reference(const fs::path& data_root,
                                                                        std::string_view url,
                                                                        const OutsideClient& make_client) {
  // The user asked for this page: no consent is read here.
  auto reference = declared_reference(data_root, url, false);
  if (!reference) return pass(reference);
  auto client = make_client();
  if (!client) return pass(client);
  return catalogue::apply_myanimelist_link(data_root, url, *reference, *client, true, std::nullopt);
}

// Control characters are removed first, then the ends are trimmed, then the length is measured, so
// what is dropped doesn't count towards the limit: 300 letters and a trailing space pass a limit
// of 300.
Result<std::optional<std::string>> check_custom_text(const std::optional<std::string>& text, std::size_t limit,
                                                     std::string_view label) {
  if (!text) return std::optional<std::string>{};
  std::string kept;
  kept.reserve(text->size());
  std::size_t pos = 0;
  while (pos < text->size()) {
    const std::size_t here = pos;
    const auto cp = base::decode_code_point(*text, pos);
    // Copies the original bytes from `here` to the new `pos`, so a sequence that doesn't decode is
    // kept as it was. The loop relies on `decode_code_point` moving `pos` forward even when it
    // fails.
    if (!cp || !is_removed_control(*cp)) kept.append(*text, here, pos - here);
  }
  const std::string_view trimmed = base::trim(kept);
  // Counts code points, not bytes: "è" takes two bytes in UTF-8 but counts as one.
  if (base::code_point_count(trimmed) > limit) return failure(std::string(label) + " supera il limite consentito");
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

// The title and description replace the stored ones even when absent, so leaving one out, or
// sending only spaces, clears it. A caller that wants to keep a text must send it again.
Result<void> save_custom_metadata(const fs::path& data_root, std::string_view url, const CustomMetadataInput& input) {
  auto title = check_custom_text(input.title, kCustomTitleLimit, kCustomTitleLabel);
  if (!title) return pass(title);
  auto description = check_custom_text(input.description, kCustomDescriptionLimit, kCustomDescriptionLabel);
  if (!description) return pass(description);

  // The whole cover is checked before the database is opened.
  std::optional<storage::EncodedPoster> cover;
  if (input.cover) {
    const auto kind = catalogue::image_mime_from_content_type(input.cover->mime);
    if (!kind) return failure(kCoverTypeUnsupported);
    auto bytes = base::base64_decode(input.cover->data_base64);
    if (!bytes) return failure(kCoverUnreadable);
    // The limit applies to the decoded bytes and is inclusive: 786,432 bytes arrive as 1,048,576
    // base64 characters.
    if (bytes->empty() || bytes->size() > kCustomCoverLimit || !catalogue::image_bytes_match_mime(*kind, *bytes))
      return failure(kCoverInvalid);
    // The stored type is the text of the recognised kind, not the caller's Content-Type string.
    const std::string mime(catalogue::image_kind_text(*kind));
    auto payload = catalogue::encode_poster_payload(mime, *bytes);
    if (!payload) return pass(payload);
    cover = storage::EncodedPoster{mime, std::move(*payload)};
  }

  return with_library_connection(data_root, [&](storage::Connection& c) -> Result<void> {
    if (auto in_library = storage::require_source_in_library(c, url); !in_library) return in_library;
    // A save without a cover reserves a ticket too, because the texts are stored by the same
    // ticketed call.
    auto ticket = storage::reserve_cover_sequence(c, url);
    if (!ticket) return pass(ticket);
    auto current = storage::read_custom_metadata(c, url);
    if (!current) return pass(current);
    // Starting from the stored record keeps whatever fields this save doesn't set.
    records::CustomMetadata record = std::move(*current);
    record.title = std::move(*title);
    record.description = std::move(*description);
    auto stored = storage::store_custom_metadata(c, *ticket, cover, std::move(record));
    if (!stored) return pass(stored);
    // An overtaken ticket is reported as an error, so the caller doesn't take the save for done.
    if (*stored == storage::CoverStoreOutcome::not_current) return failure(catalogue::kCoverTicketSuperseded);
    return {};
  });
}

// Clearing competes with saves for the same cover sequence, so it reserves its own ticket and
// fails if a later one overtakes it.
Result<void> clear_custom_metadata(const fs::path& data_root, std::string_view url) {
  return with_library_connection(data_root, [&](storage::Connection& c) -> Result<void> {
    if (auto in_library = storage::require_source_in_library(c, url); !in_library) return in_library;
    auto ticket = storage::reserve_cover_sequence(c, url);
    if (!ticket) return pass(ticket);
    auto cleared = storage::clear_custom_metadata_rows(c, *ticket);
    if (!cleared) return pass(cleared);
    if (*cleared == storage::CoverStoreOutcome::not_current) return failure(catalogue::kCoverTicketSuperseded);
    return {};
  });
}

// An empty plan means there is nothing to refresh: the source is not in the library, no variant is
// pending, or the AniList reference is missing or inconsistent. Errors are kept for reads that
// fail. It sends no request, so callers can repeat it to detect a change.
Result<std::optional<TitleVariantPlan>> prepare_title_variant_refresh(const fs::path& data_root,
                                                                      storage::Connection& c, std::string_view url) {
  using Plan = std::optional<TitleVariantPlan>;
  auto urls = storage::list_library_urls(c);
  if (!urls) return pass(urls);
  if (std::find(urls->begin(), urls->end(), url) == urls->end()) return Plan{};
  auto series = storage::read_series(c, url);
  if (!series) return pass(series);
  auto acquisition = storage::read_acquisition_status(c, url);
  if (!acquisition) return pass(acquisition);
  auto view = resolve_editorial_view(data_root, c, url, *series ? &**series : nullptr, *acquisition);
  if (!view) return pass(view);
  const auto& reference = acquisition->references.anilist;
  if (!view->title_variants_pending || !reference) return Plan{};
  // The reference's URL must give the same id as its stored field; a URL yielding 21 beside a
  // stored 22 gives an empty plan. `is_id()` has to come before `std::get`, which throws when the
  // variant holds another type.
  auto parsed = metadata::parse_anilist_reference(reference->url);
  if (!parsed || !parsed->is_id() || std::get<std::int64_t>(parsed->value) != reference->id) return Plan{};

  TitleVariantPlan plan;
  plan.anilist_id = reference->id;
  auto fingerprint = storage::source_metadata_fingerprint(c, url);
  if (!fingerprint) return pass(fingerprint);
  plan.fingerprint = std::move(*fingerprint);
  auto preference = storage::read_title_preference(c);
  if (!preference) return pass(preference);
  plan.preference = *preference;
  // Both epochs may be unset. They are kept as optionals, so a setting that appears later also
  // makes the plans differ.
  auto preference_epoch = storage::get_setting(c, storage::kTitlePreferenceEpochKey);
  if (!preference_epoch) return pass(preference_epoch);
  plan.title_preference_epoch = std::move(*preference_epoch);
  auto revocation = storage::get_setting(c, storage::kRevocationEpochKey);
  if (!revocation) return pass(revocation);
  plan.revocation_epoch = std::move(*revocation);
  return Plan{std::move(plan)};
}

Result<bool> store_title_variants(const fs::path& data_root, storage::Connection& c, std::string_view url,
                                  const TitleVariantPlan& plan, const metadata::AniListTitleVariants& variants) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between the checks below and the cache write.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return pass(tx);
  auto again = prepare_title_variant_refresh(data_root, c, url);
  if (!again) return pass(again);
  // An empty new plan also compares unequal to `plan`, so a source that has left the library ends
  // here.
  if (*again != plan) return false;
  auto acquisition = storage::read_acquisition_status(c, url);
  if (!acquisition) return pass(acquisition);
  auto myanimelist = storage::read_myanimelist_selection(c, url);
  if (!myanimelist) return pass(myanimelist);
  auto anilist = storage::read_anilist_selection(c, url);
  if (!anilist) return pass(anilist);
  auto catalog = storage::read_editorial_catalog(c, url);
  if (!catalog) return pass(catalog);
  if (!storage::title_variant_applies(variants.anilist_id, variants.id_mal, *acquisition, *catalog, *myanimelist,
                                      *anilist))
    return false;
  const records::TitleVariantCache cache{std::string(url), plan.fingerprint, variants.anilist_id,
                                         variants.id_mal,  variants.romaji,  variants.native};
  if (auto put = storage::put_setting(c, storage::title_variants_key(url), records::write(cache)); !put)
    return pass(put);
  if (auto committed = tx->commit(); !committed) return pass(committed);
  return true;
}

// The client is made first, so a factory failure is returned before the library is opened. No
// transaction spans the request, which is why `store_title_variants` has to check the plan again
// afterwards.
Result<bool> refresh_title_variants(const fs::path& data_root, std::string_view url, const OutsideClient& make_client) {
  auto client = make_client();
  if (!client) return pass(client);
  auto plan = with_library_connection(data_root, [&](storage::Connection& c) {
    return prepare_title_variant_refresh(data_root, c, url);
  });
  if (!plan) return pass(plan);
  if (!*plan) return false;
  // A second look on a fresh connection, just before the request.
  auto again = with_library_connection(data_root, [&](storage::Connection& c) {
    return prepare_title_variant_refresh(data_root, c, url);
  });
  if (!again) return pass(again);
  if (*again != *plan) return false;
  auto variants = metadata::fetch_anilist_title_variants(*client, (*plan)->anilist_id);
  if (!variants) return pass(variants);
  return with_library_connection(data_root, [&](storage::Connection& c) {
    return store_title_variants(data_root, c, url, **plan, *variants);
  });
}

}  // namespace keldo::library
