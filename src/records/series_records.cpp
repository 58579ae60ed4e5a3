/*
 * Converts the series records between structs, JSON text and value trees, each function choosing a
 * codec template by its record type. Records kept as settings have a text writer and a reader that
 * returns a Result, so a stored value that does not fit is reported to the caller. Series and
 * episode records have just the value form, and the two reference types have both forms. No state
 * is kept between calls.
 */
#include "records/series_records.hpp"

namespace keldo::records {

std::string serialize_acquisition_status(const AcquisitionStatus& v) { return write(v); }
Result<AcquisitionStatus> deserialize_acquisition_status(std::string_view text) {
  return read<AcquisitionStatus>(text);
}
// An enum on its own is still a complete JSON text, so ready is written as a quoted string, and
// the matching reader expects those quotes.
std::string serialize_acquisition_phase(AcquisitionPhase v) { return write(v); }
Result<AcquisitionPhase> deserialize_acquisition_phase(std::string_view text) {
  return read<AcquisitionPhase>(text);
}
std::string serialize_language_evidence(LanguageEvidence v) { return write(v); }
Result<LanguageEvidence> deserialize_language_evidence(std::string_view text) {
  return read<LanguageEvidence>(text);
}
std::string serialize_source_references(const SourceReferences& v) { return write(v); }
Result<SourceReferences> deserialize_source_references(std::string_view text) {
  return read<SourceReferences>(text);
}
// Goes through the same record declaration as the text form above, so both take their keys from
// one place.
json::Value serialize_source_references_value(const SourceReferences& v) { return to_value(v); }
std::string serialize_source_reference(const SourceReference& v) { return write(v); }
Result<SourceReference> deserialize_source_reference(std::string_view text) {
  return read<SourceReference>(text);
}
json::Value serialize_source_reference_value(const SourceReference& v) { return to_value(v); }
std::string serialize_anilist_selection(const AniListSelection& v) { return write(v); }
Result<AniListSelection> deserialize_anilist_selection(std::string_view text) {
  return read<AniListSelection>(text);
}
std::string serialize_myanimelist_selection(const MyAnimeListSelection& v) { return write(v); }
Result<MyAnimeListSelection> deserialize_myanimelist_selection(std::string_view text) {
  return read<MyAnimeListSelection>(text);
}
std::string serialize_metadata_catalog(MetadataCatalog v) { return write(v); }
Result<MetadataCatalog> deserialize_metadata_catalog(std::string_view text) { return read<MetadataCatalog>(text); }
std::string serialize_custom_metadata(const CustomMetadata& v) { return write(v); }
Result<CustomMetadata> deserialize_custom_metadata(std::string_view text) { return read<CustomMetadata>(text); }
std::string serialize_title_preference(TitlePreference v) { return write(v); }
Result<TitlePreference> deserialize_title_preference(std::string_view text) { return read<TitlePreference>(text); }
// Takes the name without quotes, unlike the reader above: native is matched here as six bare
// characters, while the JSON text of the same choice has eight with its quotes.
std::expected<TitlePreference, json::ReadError> match_title_preference_variant(std::string_view name) {
  return match_variant<TitlePreference>(name);
}
// The tree includes the nested episodes, so a change to one episode's title changes the value of
// the whole series.
json::Value serialize_anime_metadata_value(const AnimeMetadata& v) { return to_value(v); }
json::Value serialize_episode_record_value(const EpisodeRecord& v) { return to_value(v); }

}  // namespace keldo::records
