// Tying a library series to its AniList and MyAnimeList entries, the user's own title, description and cover,
// and the refresh of the romaji and native titles the title preference may show.
//
// Consent: the AniList search, the AniList completion and the AniList link refuse while the user's consent to
// outside lookups is off, before anything is sent; the MyAnimeList completion reads the MyAnimeList page the
// user asked for and checks no consent. The title-variant refresh runs only while the series' editorial view
// expects a variant (which needs the consent), and its plan (metadata fingerprint, title preference and its
// epoch, revocation epoch, AniList id) is compared on a fresh connection before the request and again inside
// the write transaction, so a change or a withdrawal during the request stores nothing.
//
// Covers: every cover write reserves a new cover sequence first and stores only while it is still the latest
// (see `storage::store_custom_metadata`); a user's cover is checked whole before the database is opened.
//
// Every operation opens its own connections and holds none across a request; all block on the caller's thread.
// The outside client comes from `client` (the catalogue client by default; tests hand in a loopback one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "catalogue/anilist_link.hpp"
#include "catalogue/myanimelist_page.hpp"
#include "metadata/anilist_client.hpp"
#include "net/http/http_client.hpp"
#include "records/codec.hpp"
#include "records/series_records.hpp"
#include "storage/sqlite.hpp"

namespace keldo::library {

using base::Result;

using OutsideClient = std::function<Result<net::HttpClient>()>;
// The catalogue's client (browser user agent, 15 s).
OutsideClient default_outside_client();

inline constexpr std::string_view kNoAniListReference = "Questa fonte non espone un riferimento AniList verificabile";
inline constexpr std::string_view kNoMyAnimeListReference =
    "Questa fonte non espone un riferimento MyAnimeList verificabile";
inline constexpr std::string_view kCustomTitleLabel = "Il titolo personalizzato";
inline constexpr std::string_view kCustomDescriptionLabel = "La descrizione personalizzata";
inline constexpr std::string_view kCoverTypeUnsupported = "La copertina deve essere JPEG, PNG, WebP o GIF";
inline constexpr std::string_view kCoverUnreadable = "La copertina selezionata non è leggibile";
inline constexpr std::string_view kCoverInvalid = "La copertina selezionata non è un'immagine valida entro il limite";
inline constexpr std::size_t kCustomTitleLimit = 300;
inline constexpr std::size_t kCustomDescriptionLimit = 8000;
inline constexpr std::size_t kCustomCoverLimit = 786'432;

// One AniList candidate as the user interfaces show it.
struct AniListCandidateView {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::int64_t> year;
  std::optional<std::string> format;
  std::optional<std::uint64_t> episodes;
  std::optional<std::string> cover_data_url;  // only when the bytes carry the magic of their type
  std::optional<std::string> cover_notice;
  friend bool operator==(const AniListCandidateView&, const AniListCandidateView&) = default;
};

struct AniListCandidateList {
  std::vector<AniListCandidateView> candidates;
  friend bool operator==(const AniListCandidateList&, const AniListCandidateList&) = default;
};

AniListCandidateView candidate_view(const metadata::AniListCandidate& candidate);

Result<AniListCandidateList> search_anilist_for_source(const std::filesystem::path& data_root, std::string_view url,
                                                       std::string_view query,
                                                       const OutsideClient& client = default_outside_client());
Result<catalogue::AniListLinkResult> complete_anilist_reference(
    const std::filesystem::path& data_root, std::string_view url,
    const OutsideClient& client = default_outside_client());
Result<catalogue::AniListLinkResult> associate_anilist_reference(
    const std::filesystem::path& data_root, std::string_view url, std::int64_t anilist_id,
    const OutsideClient& client = default_outside_client());
Result<catalogue::MyAnimeListLinkResult> complete_myanimelist_reference(
    const std::filesystem::path& data_root, std::string_view url,
    const OutsideClient& client = default_outside_client());

struct InlineImageInput {
  std::string mime;         // a Content-Type value
  std::string data_base64;  // standard base64
};
struct CustomMetadataInput {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<InlineImageInput> cover;
};

// Control characters other than tab and line feed removed, trimmed; more than `limit` characters fails with
// the label and " supera il limite consentito"; empty becomes absent.
Result<std::optional<std::string>> check_custom_text(const std::optional<std::string>& text, std::size_t limit,
                                                     std::string_view label);

Result<void> save_custom_metadata(const std::filesystem::path& data_root, std::string_view url,
                                  const CustomMetadataInput& input);
Result<void> clear_custom_metadata(const std::filesystem::path& data_root, std::string_view url);

// What a title-variant refresh depends on; equal only when every field is.
struct TitleVariantPlan {
  std::string fingerprint;
  std::optional<std::string> title_preference_epoch;
  std::optional<std::string> revocation_epoch;
  std::int64_t anilist_id = 0;
  records::TitlePreference preference = records::TitlePreference::current;
  friend bool operator==(const TitleVariantPlan&, const TitleVariantPlan&) = default;
};

Result<std::optional<TitleVariantPlan>> prepare_title_variant_refresh(const std::filesystem::path& data_root,
                                                                      storage::Connection& connection,
                                                                      std::string_view url);
// One immediate transaction: the plan again, then whether the variants belong to this source, then the cache.
Result<bool> store_title_variants(const std::filesystem::path& data_root, storage::Connection& connection,
                                  std::string_view url, const TitleVariantPlan& plan,
                                  const metadata::AniListTitleVariants& variants);
// True when new variants were stored; false when there was nothing to do or the refresh was overtaken.
Result<bool> refresh_title_variants(const std::filesystem::path& data_root, std::string_view url,
                                    const OutsideClient& client = default_outside_client());

}  // namespace keldo::library

namespace keldo::records {
KELDO_RECORD(library::AniListCandidateView, "AniListCandidateView", kSkipsExtraKeys,
             field("id", &library::AniListCandidateView::id),
             field("title", &library::AniListCandidateView::title),
             field("year", &library::AniListCandidateView::year),
             field("format", &library::AniListCandidateView::format),
             field<OptionalCodec<UsizeCodec>>("episodes", &library::AniListCandidateView::episodes),
             field("cover_data_url", &library::AniListCandidateView::cover_data_url),
             field("cover_notice", &library::AniListCandidateView::cover_notice));
KELDO_RECORD(library::AniListCandidateList, "AniListCandidateList", kSkipsExtraKeys,
             field("candidates", &library::AniListCandidateList::candidates));
}  // namespace keldo::records
