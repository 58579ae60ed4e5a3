// Names of the per-source settings rows: everything the library keeps about one series beyond its tables lives
// in a settings row whose key is a versioned family prefix followed by the series' source key.
//
// The source key is `source_key_digest` of the address exactly as the library stores it (no trimming, no
// normalisation): two spellings of one address are two sources here. Cover rows are the one exception: they
// are keyed by the SHA-256 of the address and carry the cover's origin in the key. Pure; nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace keldo::storage {

// 32 lower-case hexadecimal digits over the address's bytes: the database identity's function.
std::string source_key_digest(std::string_view address);

inline constexpr std::string_view kCustomMetadataPrefix = "library.custom.v1.";
inline constexpr std::string_view kAniListSelectionPrefix = "library.anilist.v1.";
inline constexpr std::string_view kAcquisitionStatusPrefix = "library.acquisition.v1.";
inline constexpr std::string_view kMyAnimeListSelectionPrefix = "library.myanimelist.v1.";
inline constexpr std::string_view kTitleVariantsPrefix = "library.title_variants.v1.";
inline constexpr std::string_view kAniSkipCatalogPrefix = "library.aniskip_catalog.v1.";
inline constexpr std::string_view kEditorialCatalogPrefix = "library.editorial_catalog.v1.";
inline constexpr std::string_view kLanguageEvidencePrefix = "library.language_evidence.v1.";
inline constexpr std::string_view kSynopsisReferenceEvidencePrefix = "library.synopsis_reference_evidence.v1.";
inline constexpr std::string_view kAniSkipSourceGenerationPrefix = "library.aniskip_source_generation.v1.";
inline constexpr std::string_view kAniSkipSourceEpisodesPrefix = "library.aniskip_source_episodes.v1.";
inline constexpr std::string_view kItalianSynopsisPrefix = "library.italian_synopsis.v1.";
inline constexpr std::string_view kPosterDataPrefix = "library.poster_data.v1.";

std::string custom_metadata_key(std::string_view address);
std::string anilist_selection_key(std::string_view address);
std::string acquisition_status_key(std::string_view address);
std::string myanimelist_selection_key(std::string_view address);
std::string title_variants_key(std::string_view address);
std::string aniskip_catalog_key(std::string_view address);
std::string editorial_catalog_key(std::string_view address);
std::string language_evidence_key(std::string_view address);
std::string synopsis_reference_evidence_key(std::string_view address);
std::string aniskip_source_generation_key(std::string_view address);
std::string aniskip_source_episodes_key(std::string_view address);
std::string italian_synopsis_key(std::string_view address);

// Where a stored cover came from; the word is part of the cover row's key.
enum class PosterOrigin { animeworld, anilist, myanimelist, custom };
std::string_view poster_origin_word(PosterOrigin origin);

// "library.poster_data.v1." + origin + "." + lower-case hex SHA-256 of the address bytes.
std::string poster_data_key(std::string_view address, PosterOrigin origin);

// Library-wide settings read by the library's readers.
inline constexpr std::string_view kLibraryRootPathKey = "library.root_path.v1";
inline constexpr std::string_view kLegacyDownloadPathKey = "download_path";
inline constexpr std::string_view kMyAnimeListDefaultEnabledKey = "library.myanimelist.default_enabled.v1";
inline constexpr std::string_view kTitlePreferenceKey = "library.title_preference.v1";
inline constexpr std::string_view kTitlePreferenceEpochKey = "library.title_preference_epoch.v1";
inline constexpr std::string_view kScanLinksKey = "library.scan_links.v1";

}  // namespace keldo::storage
