/*
 * Builds the settings keys under which data about one source address is stored. Twelve of the key
 * functions join a fixed prefix to the address digest through family_key, while poster_data_key
 * puts an origin word before a SHA-256 instead. The results depend on the arguments alone, so
 * writers and readers find the same row without sharing state.
 */
#include "storage/source_keys.hpp"

#include "base/digest.hpp"
#include "storage/identity.hpp"

namespace keldo::storage {

// One function names sources and database files, so the two can never drift apart.
std::string source_key_digest(std::string_view address) { return database_identity(address); }

namespace {
// The address is hashed as given, so a trailing slash or a change of case yields another key and
// therefore another row.
std::string family_key(std::string_view prefix, std::string_view address) {
  std::string key(prefix);
  key += source_key_digest(address);
  return key;
}
}  // namespace

std::string custom_metadata_key(std::string_view a) { return family_key(kCustomMetadataPrefix, a); }
std::string anilist_selection_key(std::string_view a) { return family_key(kAniListSelectionPrefix, a); }
std::string acquisition_status_key(std::string_view a) { return family_key(kAcquisitionStatusPrefix, a); }
std::string myanimelist_selection_key(std::string_view a) { return family_key(kMyAnimeListSelectionPrefix, a); }
std::string title_variants_key(std::string_view a) { return family_key(kTitleVariantsPrefix, a); }
std::string aniskip_catalog_key(std::string_view a) { return family_key(kAniSkipCatalogPrefix, a); }
std::string editorial_catalog_key(std::string_view a) { return family_key(kEditorialCatalogPrefix, a); }
std::string language_evidence_key(std::string_view a) { return family_key(kLanguageEvidencePrefix, a); }
std::string synopsis_reference_evidence_key(std::string_view a) {
  return family_key(kSynopsisReferenceEvidencePrefix, a);
}
std::string aniskip_source_generation_key(std::string_view a) {
  return family_key(kAniSkipSourceGenerationPrefix, a);
}
std::string aniskip_source_episodes_key(std::string_view a) { return family_key(kAniSkipSourceEpisodesPrefix, a); }
std::string italian_synopsis_key(std::string_view a) { return family_key(kItalianSynopsisPrefix, a); }

std::string_view poster_origin_word(PosterOrigin origin) {
  switch (origin) {
    case PosterOrigin::animeworld: return "animeworld";
    case PosterOrigin::anilist: return "anilist";
    case PosterOrigin::myanimelist: return "myanimelist";
    case PosterOrigin::custom: return "custom";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast; such a cover
  // shares the custom row's key.
  return "custom";
}

// The origin sits inside the key, so one address can hold a cover from each origin at once, and
// replacing or deleting one leaves the others alone.
std::string poster_data_key(std::string_view address, PosterOrigin origin) {
  std::string key(kPosterDataPrefix);
  key += poster_origin_word(origin);
  key += '.';
  key += base::sha256_hex(address);
  return key;
}

}  // namespace keldo::storage
