// The per-source records of the settings store read back, the two content fingerprints, the cover stores, and
// the library-wide settings the library reads.
//
// Each reader applies its own fallback to a row that is missing or does not read as its record (the default
// acquisition status, empty custom metadata, the current title preference, ...); where there is no fallback
// (the AniList and MyAnimeList selections, the editorial catalogue, the scan links) an unreadable row fails
// with the JSON reader's error. Readers never repair or delete a row. Store errors always pass through.
//
// A fingerprint is the SHA-256 of the compact, key-sorted JSON text of what a cached result depends on; stored
// rows enter it as their raw text, so any rewrite of one of them changes it.
//
// The cover stores write only while the cover ticket (presence token and cover sequence) is still current;
// a stale one writes nothing and reports `not_current`. Readers use plain reads: a caller that needs several
// rows to agree runs them inside one deferred transaction. One connection per thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/lookup_cache_records.hpp"
#include "records/series_records.hpp"
#include "storage/series_rows.hpp"
#include "storage/sources.hpp"
#include "storage/sqlite.hpp"

namespace keldo::storage {

using records::AcquisitionStatus;
using records::AniListSelection;
using records::AniSkipCatalogCache;
using records::AniSkipSourceEpisodeLabel;
using records::CustomMetadata;
using records::LanguageEvidence;
using records::MetadataCatalog;
using records::MyAnimeListSelection;
using records::TitlePreference;
using records::TitleVariantCache;

inline constexpr const char* kDefaultAcquisitionMessage = "Dettagli non ancora richiesti.";
inline constexpr const char* kSourceNotInLibraryText = "La fonte non è presente nella libreria";
inline constexpr const char* kMetadataConsentOffText =
    "Le consultazioni metadati esterne sono inattive. Attivale nelle Impostazioni prima di inviare una richiesta.";

// Phase not_requested, the default message, nothing else.
AcquisitionStatus default_acquisition_status();

Result<AcquisitionStatus> read_acquisition_status(Connection& connection, std::string_view address);
// The same, through a connection inside an open transaction (the refresh's writes read it this way).
Result<AcquisitionStatus> read_acquisition_status_in(Connection& connection, std::string_view address);
Result<CustomMetadata> read_custom_metadata(Connection& connection, std::string_view address);
Result<std::optional<AniListSelection>> read_anilist_selection(Connection& connection, std::string_view address);
Result<std::optional<MyAnimeListSelection>> read_myanimelist_selection(Connection& connection,
                                                                      std::string_view address);
Result<std::optional<MetadataCatalog>> read_editorial_catalog(Connection& connection, std::string_view address);
Result<TitlePreference> read_title_preference(Connection& connection);
// `unknown` without a series row (nothing is read); with one, a missing or unreadable row gives `legacy`.
Result<LanguageEvidence> read_language_evidence(Connection& connection, std::string_view address,
                                                const AnimeMetadata* series);
// None unless the cache was written for this address and the current metadata fingerprint.
Result<std::optional<TitleVariantCache>> read_title_variants(Connection& connection, std::string_view address);
// None unless written for this address, with a MyAnimeList id, and for the current episode fingerprint.
Result<std::optional<AniSkipCatalogCache>> read_aniskip_catalog(Connection& connection, std::string_view address);
Result<std::vector<AniSkipSourceEpisodeLabel>> read_aniskip_source_episodes(Connection& connection,
                                                                            std::string_view address);
// Series address to linked folder; empty for a missing or blank row.
Result<std::map<std::string, std::string>> read_scan_links(Connection& connection);
// The folder linked to `source_url`, when there is a library root and the stored path is absolute and lies under
// it; whether the folder still exists is not checked. A links setting that does not read is an error.
Result<std::optional<std::filesystem::path>> linked_local_folder(
    Connection& connection, std::string_view source_url, const std::optional<std::filesystem::path>& library_root);

// The library folder: `library.root_path.v1`, else the legacy `download_path`, each only when it is an absolute
// path once trimmed.
Result<std::optional<std::filesystem::path>> library_root_path(Connection& connection);
// A library folder as typed, trimmed: an absolute path, or empty for none; else "Library path must be absolute".
Result<std::string> library_folder_text(std::string_view typed);
// Sets the one library folder every program uses (`library_folder_text`'s form): `library.root_path.v1`, with the
// legacy `download_path` kept in step for older builds, which read only that one (removed when there is no
// folder, so neither key names one). The scan links name folders under the folder in effect, so when that
// changes they go. Inside the caller's transaction, or in its own immediate one.
Result<void> store_library_root_path(Connection& connection, std::string_view folder);
// Enabled unless the row holds exactly the five letters of "false" in any ASCII case.
Result<bool> myanimelist_default_enabled(Connection& connection);

// "La fonte non è presente nella libreria" unless `anime_urls` lists the address exactly.
Result<void> require_source_in_library(Connection& connection, std::string_view address);
// The consent text unless `player.external_metadata_lookup` reads as on.
Result<void> require_metadata_consent(Connection& connection);

// The texts the fingerprints hash, and their lower-case hex SHA-256.
Result<std::string> source_metadata_fingerprint_text(Connection& connection, std::string_view address);
Result<std::string> source_episode_fingerprint_text(Connection& connection, std::string_view address);
Result<std::string> source_metadata_fingerprint(Connection& connection, std::string_view address);
Result<std::string> source_episode_fingerprint(Connection& connection, std::string_view address);

// Whether a cached title variant or AniList selection for candidate (anilist_id, mal_id) may still be shown.
bool title_variant_applies(std::int64_t anilist_id, std::optional<std::int64_t> mal_id,
                           const AcquisitionStatus& status, std::optional<MetadataCatalog> catalog,
                           const std::optional<MyAnimeListSelection>& myanimelist,
                           const std::optional<AniListSelection>& anilist);

enum class CoverStoreOutcome { stored, not_current };

// In one immediate transaction, while the ticket is current: the catalogue's cover row (when a poster is
// given) and the acquisition status.
Result<CoverStoreOutcome> store_catalogue_cover(Connection& connection, const CoverTicket& ticket,
                                                const std::optional<std::string>& encoded_poster,
                                                const AcquisitionStatus& status);
// In one immediate transaction, while the ticket is current: the AniList cover row (when a poster is given),
// the selection and the editorial catalogue choice `ani_list`.
Result<CoverStoreOutcome> store_anilist_selection(Connection& connection, const CoverTicket& ticket,
                                                  const std::optional<std::string>& encoded_poster,
                                                  const AniListSelection& selection);
// A cover ready to store: its media type and its stored payload text.
struct EncodedPoster {
  std::string mime;
  std::string payload;
};
// In one immediate transaction, while the ticket is current: the user's cover row (when a cover is given, whose
// type then becomes the record's `poster_mime`) and the record, or no record row at all when it holds nothing.
Result<CoverStoreOutcome> store_custom_metadata(Connection& connection, const CoverTicket& ticket,
                                                const std::optional<EncodedPoster>& cover, CustomMetadata metadata);
// In one immediate transaction, while the ticket is current: deletes the record and the user's cover row.
Result<CoverStoreOutcome> clear_custom_metadata_rows(Connection& connection, const CoverTicket& ticket);
// Inside the caller's transaction: whether `anime_urls` still holds the ticket's presence token and sequence.
Result<bool> cover_ticket_current(Connection& connection, const CoverTicket& ticket);

}  // namespace keldo::storage
