// The series metadata records: a series as the library knows it with its episodes, the state of the
// series-detail acquisition, the outside references of a source, its AniList and MyAnimeList links, the user's
// own overrides and the library-wide choice of display title.
//
// Most are per-source settings values (the key prefix followed by the source key); `AnimeMetadata` and
// `EpisodeRecord` exist only in their value form, which the content fingerprints hash. None is strict.
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"

namespace keldo::records {

// One episode of a series. Number and sort value are separate because text does not sort as
// numbers do: "10" comes before "2" as text, while 10.0 follows 2.0.
struct EpisodeRecord {
  std::string episode_number;
  double sort_value = 0.0;
  std::string title;
  std::string direct_url;
  // sort_value is compared exactly, so two records whose values differ by a rounding step are
  // unequal even if all their texts match.
  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};
// These keys are part of what the content fingerprints hash. Renaming or adding one can change the
// fingerprint of unchanged content, and caches that store the old fingerprint then stop matching.
KELDO_RECORD(EpisodeRecord, "EpisodeRecord", kSkipsExtraKeys,
             field("episode_number", &EpisodeRecord::episode_number),
             field("sort_value", &EpisodeRecord::sort_value),
             field("title", &EpisodeRecord::title),
             field("direct_url", &EpisodeRecord::direct_url));

// A series with its episodes. Status and language are plain text here, not enums, so this layer
// accepts whatever string they hold.
struct AnimeMetadata {
  std::string title;
  std::string status;
  std::string language;
  // Text, like EpisodeRecord::episode_number, and absent when there is no first episode to name.
  std::optional<std::string> first_episode;
  std::optional<std::string> last_episode;
  // A count of its own, not computed from the episodes list; whoever fills the record sets both,
  // and nothing here makes them agree.
  std::uint64_t total_episodes = 0;
  std::string source_url;
  std::optional<std::string> last_updated;
  // The order of the list matters: the same episodes in another order compare as a different
  // series.
  std::vector<EpisodeRecord> episodes;
  friend bool operator==(const AnimeMetadata&, const AnimeMetadata&) = default;
};
// The count names UsizeCodec explicitly in place of the codec its C++ type would select; the other
// fields use the default for their type. As with EpisodeRecord, a change to this list can alter
// the fingerprints.
KELDO_RECORD(AnimeMetadata, "AnimeMetadata", kSkipsExtraKeys,
             field("title", &AnimeMetadata::title),
             field("status", &AnimeMetadata::status),
             field("language", &AnimeMetadata::language),
             field("first_episode", &AnimeMetadata::first_episode),
             field("last_episode", &AnimeMetadata::last_episode),
             field<UsizeCodec>("total_episodes", &AnimeMetadata::total_episodes),
             field("source_url", &AnimeMetadata::source_url),
             field("last_updated", &AnimeMetadata::last_updated),
             field("episodes", &AnimeMetadata::episodes));

// The state of a series-detail acquisition. The value not_requested is the starting state in
// AcquisitionStatus, which keeps "not tried yet" apart from error.
enum class AcquisitionPhase { not_requested, ready, partial, error, unsupported };
// Strings pair with enumerators by position, here and in the three enums below. These strings are
// stored in settings, so renaming one would leave values written earlier without a match.
KELDO_UNIT_ENUM(AcquisitionPhase, "not_requested", "ready", "partial", "error", "unsupported");

// The first enumerator is the zero value, so LanguageEvidence{} means observed, not unknown; set
// it explicitly where nothing is known.
enum class LanguageEvidence { observed, fallback, legacy, unknown };
KELDO_UNIT_ENUM(LanguageEvidence, "observed", "fallback", "legacy", "unknown");

enum class MetadataCatalog { my_anime_list, ani_list };
// The stored spelling has underscores, "my_anime_list" and "ani_list", unlike the keys
// "myanimelist" and "anilist" of SourceReferences. The two spellings are not interchangeable.
KELDO_UNIT_ENUM(MetadataCatalog, "my_anime_list", "ani_list");

// The library-wide title choice. As the first enumerator, current is also what TitlePreference{}
// gives.
enum class TitlePreference { current, source, romaji, native };
KELDO_UNIT_ENUM(TitlePreference, "current", "source", "romaji", "native");

// A link to one outside entry: its number and its address. Nothing here checks that the two name
// the same entry.
struct SourceReference {
  std::int64_t id = 0;
  std::string url;
  friend bool operator==(const SourceReference&, const SourceReference&) = default;
};
KELDO_RECORD(SourceReference, "SourceReference", kSkipsExtraKeys,
             field("id", &SourceReference::id),
             field("url", &SourceReference::url));

// The two references are independent, so a source can have either, both or neither. An absent one
// is not the same as a reference with id 0, so test the optional and not the id.
struct SourceReferences {
  std::optional<SourceReference> anilist;
  std::optional<SourceReference> myanimelist;
  friend bool operator==(const SourceReferences&, const SourceReferences&) = default;
};
KELDO_RECORD(SourceReferences, "SourceReferences", kSkipsExtraKeys,
             field("anilist", &SourceReferences::anilist),
             field("myanimelist", &SourceReferences::myanimelist));

// The result of the latest recorded acquisition. Message is a plain string, empty when there is
// nothing to say, while checked_at and poster_mime can be absent altogether.
struct AcquisitionStatus {
  AcquisitionPhase phase = AcquisitionPhase::not_requested;
  std::string message;
  std::optional<std::string> checked_at;
  // The type of the poster as text; the record holds no image data.
  std::optional<std::string> poster_mime;
  SourceReferences references;  // both members absent when the stored value has none
  friend bool operator==(const AcquisitionStatus&, const AcquisitionStatus&) = default;
};
// A stored status without "references" still reads, because that field falls back to an empty
// SourceReferences. It needs this fallback as it is not optional itself; checked_at, for example,
// can simply stay absent.
KELDO_RECORD(AcquisitionStatus, "AcquisitionStatus", kSkipsExtraKeys,
             field("phase", &AcquisitionStatus::phase),
             field("message", &AcquisitionStatus::message),
             field("checked_at", &AcquisitionStatus::checked_at),
             field("poster_mime", &AcquisitionStatus::poster_mime),
             field("references", &AcquisitionStatus::references).or_default({}));

// The AniList entry linked to a source, with a copy of its details. The id and title are plain
// members, while everything else may be absent, so display code has to cope with an entry that has
// just those two.
struct AniListSelection {
  std::int64_t id = 0;
  // The same work's number on MyAnimeList, absent when AniList gives none. It belongs to another
  // numbering than id, so the two must not be swapped or compared.
  std::optional<std::int64_t> id_mal;
  std::string title;
  // The three language titles may each be missing; title is the one that is present in every
  // selection.
  std::optional<std::string> romaji;
  std::optional<std::string> english;
  std::optional<std::string> native;
  std::optional<std::string> description;
  std::optional<std::int64_t> year;
  std::optional<std::string> format;
  // Absent means that the number of episodes is not given, which differs from a count of 0.
  std::optional<std::uint64_t> episodes;
  std::optional<std::string> poster_mime;
  friend bool operator==(const AniListSelection&, const AniListSelection&) = default;
};
// Naming a codec replaces the one chosen from the member's type, so "episodes" has to wrap
// UsizeCodec in OptionalCodec itself; UsizeCodec alone would not fit an optional member. The year
// is signed and uses the default.
KELDO_RECORD(AniListSelection, "AniListSelection", kSkipsExtraKeys,
             field("id", &AniListSelection::id),
             field("id_mal", &AniListSelection::id_mal),
             field("title", &AniListSelection::title),
             field("romaji", &AniListSelection::romaji),
             field("english", &AniListSelection::english),
             field("native", &AniListSelection::native),
             field("description", &AniListSelection::description),
             field("year", &AniListSelection::year),
             field("format", &AniListSelection::format),
             field<OptionalCodec<UsizeCodec>>("episodes", &AniListSelection::episodes),
             field("poster_mime", &AniListSelection::poster_mime));

// The MyAnimeList counterpart of AniListSelection, with fewer details: a single title and no link
// back to an AniList number.
struct MyAnimeListSelection {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> poster_mime;
  friend bool operator==(const MyAnimeListSelection&, const MyAnimeListSelection&) = default;
};
// The key "id" is a MyAnimeList number here and an AniList number in AniListSelection, so stored
// text of one kind must not be read as the other.
KELDO_RECORD(MyAnimeListSelection, "MyAnimeListSelection", kSkipsExtraKeys,
             field("id", &MyAnimeListSelection::id),
             field("title", &MyAnimeListSelection::title),
             field("description", &MyAnimeListSelection::description),
             field("poster_mime", &MyAnimeListSelection::poster_mime));

// The user's overrides for one source; an absent field is no override.
struct CustomMetadata {
  // An engaged but empty string is still an override as far as this type goes; to remove one,
  // reset the optional instead of assigning "".
  std::optional<std::string> title;
  std::optional<std::string> description;
  // Independent of the two texts: a poster can be overridden while title and description are not.
  std::optional<std::string> poster_mime;
  friend bool operator==(const CustomMetadata&, const CustomMetadata&) = default;
};
KELDO_RECORD(CustomMetadata, "CustomMetadata", kSkipsExtraKeys,
             field("title", &CustomMetadata::title),
             field("description", &CustomMetadata::description),
             field("poster_mime", &CustomMetadata::poster_mime));

// Reading back what was written gives an equal status, including one whose references are both
// absent.
std::string serialize_acquisition_status(const AcquisitionStatus& v);
Result<AcquisitionStatus> deserialize_acquisition_status(std::string_view text);
std::string serialize_acquisition_phase(AcquisitionPhase v);
// Expects a complete JSON text, quotes included; a bare name is not valid input here.
Result<AcquisitionPhase> deserialize_acquisition_phase(std::string_view text);
std::string serialize_language_evidence(LanguageEvidence v);
Result<LanguageEvidence> deserialize_language_evidence(std::string_view text);
std::string serialize_source_references(const SourceReferences& v);
Result<SourceReferences> deserialize_source_references(std::string_view text);
json::Value serialize_source_references_value(const SourceReferences& v);
std::string serialize_source_reference(const SourceReference& v);
Result<SourceReference> deserialize_source_reference(std::string_view text);
json::Value serialize_source_reference_value(const SourceReference& v);
std::string serialize_anilist_selection(const AniListSelection& v);
Result<AniListSelection> deserialize_anilist_selection(std::string_view text);
std::string serialize_myanimelist_selection(const MyAnimeListSelection& v);
Result<MyAnimeListSelection> deserialize_myanimelist_selection(std::string_view text);
std::string serialize_metadata_catalog(MetadataCatalog v);
Result<MetadataCatalog> deserialize_metadata_catalog(std::string_view text);
std::string serialize_custom_metadata(const CustomMetadata& v);
Result<CustomMetadata> deserialize_custom_metadata(std::string_view text);
std::string serialize_title_preference(TitlePreference v);
Result<TitlePreference> deserialize_title_preference(std::string_view text);
// A bare wire string (not JSON text) to its value, or the unknown-variant error.
std::expected<TitlePreference, json::ReadError> match_title_preference_variant(std::string_view name);
// Gives the tree and not text, and there is no matching reader: this record goes one way, out to
// the fingerprints.
json::Value serialize_anime_metadata_value(const AnimeMetadata& v);
json::Value serialize_episode_record_value(const EpisodeRecord& v);

}  // namespace keldo::records
