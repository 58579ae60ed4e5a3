// Series page parser: everything the library keeps about a series, read from its catalogue page.
//
// `parse_series_page` is pure: it reads no network and no database. It works on the flat node list of the HTML
// tokenizer, so nesting is exactly what the page's explicit tags say. Every irregularity of the page gives a
// default (no title, "in corso", the language guessed from the title, no cover, no references, no episodes);
// the one failure is an episode link that cannot be resolved against the page address. The caller decides
// whether the result is usable (a title and 1 to 2000 episodes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "catalogue/episode_keys.hpp"
#include "records/series_records.hpp"

namespace keldo::catalogue {

using records::LanguageEvidence;
using records::SourceReference;

// The page host names of the two outside catalogues whose links a series page carries.
inline constexpr std::string_view kAniListHost = "anilist.co";
inline constexpr std::string_view kMyAnimeListHost = "myanimelist.net";

struct ScrapedEpisode {
  EpisodeKey number;       // trim_episode_number of the link's data-episode-num
  std::string raw_number;  // the attribute value trimmed of white space
  double sort_value = 0.0;
  std::optional<std::string> title;
  std::string url;  // absolute address of the episode page
  friend bool operator==(const ScrapedEpisode&, const ScrapedEpisode&) = default;
};

struct SourceEpisodeLabel {
  EpisodeKey number;
  std::string raw_number;
  friend bool operator==(const SourceEpisodeLabel&, const SourceEpisodeLabel&) = default;
};

struct ScrapedSeries {
  std::string title;
  bool title_found = false;
  std::string status = "in corso";          // "finito" or "in corso"
  std::optional<bool> source_complete;      // absent when the status rows are missing or contradict
  std::string language = "sub ita";         // "sub ita" or "ita"
  LanguageEvidence language_evidence = LanguageEvidence::fallback;
  std::optional<std::string> poster_url;
  std::optional<SourceReference> anilist;
  std::optional<SourceReference> myanimelist;
  bool anilist_conflict = false;
  bool myanimelist_conflict = false;
  std::vector<ScrapedEpisode> episodes;  // sorted, at most one per key
  std::vector<SourceEpisodeLabel> source_episode_labels;  // every episode link, in page order
};

base::Result<ScrapedSeries> parse_series_page(std::string_view html, std::string_view page_url);

// The text trimmed and parsed as a decimal number; 0.0 when it does not parse or is not finite.
double episode_sort_value(std::string_view text);

// An absolute http(s) link to an anime page of the catalogue at `host` (or "www." + host):
// "/anime/<id ≥ 1>/…". The id and the serialised URL.
std::optional<SourceReference> parse_source_reference(std::string_view href, std::string_view host);

}  // namespace keldo::catalogue
