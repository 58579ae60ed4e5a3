// The lookup cache records of one catalogue source: the Italian synopsis with its attribution, the evidence the
// synopsis lookup takes its references from, the AniList title variants, and the MyAnimeList entry and episode
// labels that skip-interval lookups use.
//
// `Cache`, `TitleVariantCache` and `AniSkipCatalogCache` carry the source address and a content fingerprint;
// their readers outside this layer take a stored value as valid only while both still match. None is strict.
// Plain data; every function here is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"
#include "records/series_records.hpp"

namespace keldo::records {

// One synopsis with what identifies and licenses it.
struct Excerpt {
  std::string text;
  std::string article;
  std::uint64_t revision = 0;
  std::string qid;
  std::string license_url;
  std::string license_name;
  friend bool operator==(const Excerpt&, const Excerpt&) = default;
};
KELDO_RECORD(Excerpt, "Excerpt", kSkipsExtraKeys,
             field("text", &Excerpt::text),
             field("article", &Excerpt::article),
             field("revision", &Excerpt::revision),
             field("qid", &Excerpt::qid),
             field("license_url", &Excerpt::license_url),
             field("license_name", &Excerpt::license_name));

struct Cache {
  std::string source;
  std::string fingerprint;
  std::optional<Excerpt> excerpt;
  friend bool operator==(const Cache&, const Cache&) = default;
};
KELDO_RECORD(Cache, "Cache", kSkipsExtraKeys,
             field("source", &Cache::source),
             field("fingerprint", &Cache::fingerprint),
             field("excerpt", &Cache::excerpt));

struct SynopsisReferenceEvidence {
  std::string generation;
  SourceReferences references;
  bool myanimelist_conflict = false;
  bool anilist_conflict = false;
  friend bool operator==(const SynopsisReferenceEvidence&, const SynopsisReferenceEvidence&) = default;
};
KELDO_RECORD(SynopsisReferenceEvidence, "SynopsisReferenceEvidence", kSkipsExtraKeys,
             field("generation", &SynopsisReferenceEvidence::generation),
             field("references", &SynopsisReferenceEvidence::references),
             field("myanimelist_conflict", &SynopsisReferenceEvidence::myanimelist_conflict),
             field("anilist_conflict", &SynopsisReferenceEvidence::anilist_conflict));

struct TitleVariantCache {
  std::string source;
  std::string fingerprint;
  std::int64_t anilist_id = 0;
  std::optional<std::int64_t> mal_id;
  std::optional<std::string> romaji;
  std::optional<std::string> native;
  friend bool operator==(const TitleVariantCache&, const TitleVariantCache&) = default;
};
KELDO_RECORD(TitleVariantCache, "TitleVariantCache", kSkipsExtraKeys,
             field("source", &TitleVariantCache::source),
             field("fingerprint", &TitleVariantCache::fingerprint),
             field("anilist_id", &TitleVariantCache::anilist_id),
             field("mal_id", &TitleVariantCache::mal_id),
             field("romaji", &TitleVariantCache::romaji),
             field("native", &TitleVariantCache::native));

struct AniSkipSourceEpisodeLabel {
  std::string episode_number;  // the episode key text
  std::string raw_number;      // as the series page wrote it
  friend bool operator==(const AniSkipSourceEpisodeLabel&, const AniSkipSourceEpisodeLabel&) = default;
};
KELDO_RECORD(AniSkipSourceEpisodeLabel, "AniSkipSourceEpisodeLabel", kSkipsExtraKeys,
             field("episode_number", &AniSkipSourceEpisodeLabel::episode_number),
             field("raw_number", &AniSkipSourceEpisodeLabel::raw_number));

struct AniSkipCatalogCache {
  std::string source;
  std::string fingerprint;
  std::uint32_t mal_id = 0;
  std::vector<AniSkipSourceEpisodeLabel> labels;
  friend bool operator==(const AniSkipCatalogCache&, const AniSkipCatalogCache&) = default;
};
KELDO_RECORD(AniSkipCatalogCache, "AniSkipCatalogCache", kSkipsExtraKeys,
             field("source", &AniSkipCatalogCache::source),
             field("fingerprint", &AniSkipCatalogCache::fingerprint),
             field("mal_id", &AniSkipCatalogCache::mal_id),
             field("labels", &AniSkipCatalogCache::labels));

std::string serialize_synopsis_excerpt(const Excerpt& v);
Result<Excerpt> deserialize_synopsis_excerpt(std::string_view text);
std::string serialize_synopsis_cache(const Cache& v);
Result<Cache> deserialize_synopsis_cache(std::string_view text);
std::string serialize_synopsis_reference_evidence(const SynopsisReferenceEvidence& v);
Result<SynopsisReferenceEvidence> deserialize_synopsis_reference_evidence(std::string_view text);
std::string serialize_title_variant_cache(const TitleVariantCache& v);
Result<TitleVariantCache> deserialize_title_variant_cache(std::string_view text);
std::string serialize_aniskip_source_episode_label(const AniSkipSourceEpisodeLabel& v);
Result<AniSkipSourceEpisodeLabel> deserialize_aniskip_source_episode_label(std::string_view text);
json::Value serialize_aniskip_source_episode_label_value(const AniSkipSourceEpisodeLabel& v);
std::string serialize_aniskip_catalog_cache(const AniSkipCatalogCache& v);
Result<AniSkipCatalogCache> deserialize_aniskip_catalog_cache(std::string_view text);
// The stored list of labels of a source: a JSON array of label texts in list order ("[]" when empty).
std::string serialize_aniskip_source_episode_labels(const std::vector<AniSkipSourceEpisodeLabel>& v);
Result<std::vector<AniSkipSourceEpisodeLabel>> deserialize_aniskip_source_episode_labels(std::string_view text);

}  // namespace keldo::records
