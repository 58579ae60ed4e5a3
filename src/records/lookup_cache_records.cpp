/*
 * Turns the lookup cache records into JSON text and back, each function passing its record to the
 * codec template for that type. Writing returns the text directly, while reading returns a Result,
 * so a caller has to handle text that does not fit the record. Source address and fingerprint are
 * carried through as plain data and are not compared here.
 */
#include "records/lookup_cache_records.hpp"

namespace keldo::records {

std::string serialize_synopsis_excerpt(const Excerpt& v) { return write(v); }
Result<Excerpt> deserialize_synopsis_excerpt(std::string_view text) { return read<Excerpt>(text); }
// The nested excerpt follows its own record declaration, so changing the keys of Excerpt changes
// this text as well.
std::string serialize_synopsis_cache(const Cache& v) { return write(v); }
Result<Cache> deserialize_synopsis_cache(std::string_view text) { return read<Cache>(text); }
std::string serialize_synopsis_reference_evidence(const SynopsisReferenceEvidence& v) { return write(v); }
Result<SynopsisReferenceEvidence> deserialize_synopsis_reference_evidence(std::string_view text) {
  return read<SynopsisReferenceEvidence>(text);
}
std::string serialize_title_variant_cache(const TitleVariantCache& v) { return write(v); }
Result<TitleVariantCache> deserialize_title_variant_cache(std::string_view text) {
  return read<TitleVariantCache>(text);
}
std::string serialize_aniskip_source_episode_label(const AniSkipSourceEpisodeLabel& v) { return write(v); }
Result<AniSkipSourceEpisodeLabel> deserialize_aniskip_source_episode_label(std::string_view text) {
  return read<AniSkipSourceEpisodeLabel>(text);
}
// The same label as a value tree instead of text.
json::Value serialize_aniskip_source_episode_label_value(const AniSkipSourceEpisodeLabel& v) { return to_value(v); }
std::string serialize_aniskip_catalog_cache(const AniSkipCatalogCache& v) { return write(v); }
Result<AniSkipCatalogCache> deserialize_aniskip_catalog_cache(std::string_view text) {
  return read<AniSkipCatalogCache>(text);
}
std::string serialize_aniskip_source_episode_labels(const std::vector<AniSkipSourceEpisodeLabel>& v) {
  return write(v);
}
Result<std::vector<AniSkipSourceEpisodeLabel>> deserialize_aniskip_source_episode_labels(std::string_view text) {
  return read<std::vector<AniSkipSourceEpisodeLabel>>(text);
}

}  // namespace keldo::records
