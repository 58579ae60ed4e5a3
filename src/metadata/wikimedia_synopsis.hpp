// The Italian synopsis of a series, read from the Italian Wikipedia through Wikidata.
//
// From the MyAnimeList and AniList ids the library holds, the Wikidata query service names the series' item and
// its Italian article; the article's summary, its attribution record and three parses give the revision, the
// licence, the absence of any copyright or translation notice, and the plot section ("Trama"), whose wikitext is
// turned into one plain paragraph. A text is accepted only when every source agrees on the item and the article,
// the page is a standard Italian article under CC BY-SA 4.0, and nothing in it asks for other terms; the
// `Excerpt` carries its own attribution.
//
// Every request asks the caller's still-current check before and after it, so a change of scope, consent or
// stored facts stops the lookup at the next request boundary. At most two SPARQL requests and five Wikipedia
// requests; every answer capped at 524,288 bytes; redirects are not followed. Blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/http/http_client.hpp"
#include "net/url/form_encoding.hpp"
#include "net/url/url.hpp"
#include "records/lookup_cache_records.hpp"

namespace keldo::metadata {

// The services and the vocabulary their answers use.
inline constexpr std::string_view kWikidataSparqlEndpoint = "https://query.wikidata.org/sparql";
inline constexpr std::string_view kItalianWikipediaRoot = "https://it.wikipedia.org/";
inline constexpr std::string_view kItalianWikipediaHost = "it.wikipedia.org";
inline constexpr std::string_view kWikidataEntityPrefix = "http://www.wikidata.org/entity/";
inline constexpr std::string_view kWikidataDirectPropertyPrefix = "http://www.wikidata.org/prop/direct/";
inline constexpr std::string_view kSitelinkAbout = "http://schema.org/about";
inline constexpr std::string_view kSitelinkIsPartOf = "http://schema.org/isPartOf";
inline constexpr std::string_view kItalianWikipediaSite = "https://it.wikipedia.org/";
inline constexpr std::string_view kLicenceUrl = "https://creativecommons.org/licenses/by-sa/4.0/";
inline constexpr std::string_view kLicenceDeedUrl = "https://creativecommons.org/licenses/by-sa/4.0/deed.it";
inline constexpr std::string_view kLicenceName = "Creative Commons Attribution-Share Alike 4.0";
inline constexpr std::string_view kMyAnimeListProperty = "P4086";
inline constexpr std::string_view kAniListProperty = "P8729";
inline constexpr std::uint64_t kWikimediaBodyCap = 524'288;
inline constexpr std::size_t kSynopsisMaxCharacters = 4000;

using records::Excerpt;

struct SynopsisNotFound {
  friend bool operator==(const SynopsisNotFound&, const SynopsisNotFound&) = default;
};
struct SynopsisCancelled {
  friend bool operator==(const SynopsisCancelled&, const SynopsisCancelled&) = default;
};
struct SynopsisUnavailable {
  friend bool operator==(const SynopsisUnavailable&, const SynopsisUnavailable&) = default;
};
struct SynopsisRateLimited {
  std::optional<std::uint64_t> retry_after;  // seconds, when the header could be read
  friend bool operator==(const SynopsisRateLimited&, const SynopsisRateLimited&) = default;
};

using SynopsisLookupOutcome =
    std::variant<Excerpt, SynopsisNotFound, SynopsisCancelled, SynopsisUnavailable, SynopsisRateLimited>;

// "Found", "NotFound", "Cancelled", "Unavailable", "RateLimited".
std::string_view synopsis_outcome_name(const SynopsisLookupOutcome& outcome);

// Asked before and after every request: false stops the lookup as cancelled.
using StillCurrent = std::function<bool()>;

// The client of one refresh: 15 s per request, redirects not followed, the synopsis user agent. `options` brings
// what the caller's world adds (connection overrides and trust store of a test, a clock for Retry-After dates).
base::Result<net::HttpClient> synopsis_http_client(net::HttpClientOptions options = {});
// "Kel-Do/0.6 (Italian synopsis; <project page>)".
std::string synopsis_user_agent();

SynopsisLookupOutcome fetch_italian_synopsis(const net::HttpClient& client, std::optional<std::int64_t> mal_id,
                                             std::optional<std::int64_t> anilist_id, const StillCurrent& current);

// One GET, read as the lookup needs it: the status first (another status than 200 returns at once, without the
// body), then the size cap ("Risposta Wikimedia troppo grande").
struct WikimediaResponse {
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> retry_after;
  std::string body;
};
base::Result<WikimediaResponse> wikimedia_request(const net::HttpClient& client, const std::string& url,
                                                  std::uint64_t cap);

using WikimediaJson = std::variant<base::json::Value, SynopsisCancelled, SynopsisUnavailable, SynopsisRateLimited>;
WikimediaJson wikimedia_get_json(const net::HttpClient& client, const std::string& url, const StillCurrent& current);

std::string wikidata_sparql_url(std::string_view property, std::int64_t value);
std::string wikipedia_page_url(std::string_view prefix, std::string_view title, std::string_view suffix);
std::string wikipedia_api_url(const net::FormPairs& pairs);

std::optional<net::Url> italian_wikipedia_url(std::string_view text);
std::optional<std::string> wikipedia_article_title(const net::Url& article);
bool is_wikidata_qid(std::string_view text);
bool is_plot_section(const base::json::Value& section, std::string_view title);

enum class LicenceTextCheck { accept, reject, invalid };
LicenceTextCheck reject_licence_text(const base::json::Value& parse_answer);

// The plot section's wikitext as one plain paragraph of at most 4000 characters, or nothing when it is not a
// plain paragraph (all or nothing).
std::optional<std::string> clean_wikitext(std::string_view wikitext);

}  // namespace keldo::metadata
