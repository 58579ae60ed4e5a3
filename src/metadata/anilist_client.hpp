// The AniList GraphQL client of the whole library: the candidate search and the read of one entry that the user
// starts from the library, the read of an entry's romaji and native titles, and the strict title search with
// which the title lookup finds a series' MyAnimeList id. Also the parse of what a user types to name an AniList
// entry, and the cleaning and folding every AniList text passes through.
//
// The client never reads the user's consent: every caller checks it before a request goes out. Each request is
// one POST of {"query":…,"variables":…} (compact JSON) to the GraphQL endpoint; nothing is retried and no state is
// kept, so any thread may call in with its own or a shared HTTP client. Failures are Italian sentences meant for
// the user, returned as `base::text_error` values.
//
// The requests go out through an `AniListPost`: the plain one sends with an HTTP client, the title lookup hands
// in one that re-checks its permit before every request. Answers are read up to 1 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "catalogue/anilist_link.hpp"
#include "net/http/http_client.hpp"

namespace keldo::metadata {

using base::Result;
using catalogue::AniListCandidate;

// One table for where AniList lives.
inline constexpr std::string_view kAniListEndpoint = "https://graphql.anilist.co";
inline constexpr std::string_view kAniListSiteHost = "anilist.co";
inline constexpr std::uint64_t kAniListAnswerCap = 1'048'576;

inline constexpr std::string_view kTitleSearchQuery =
    "query ($search: String!) { Page(page: 1, perPage: 50) { pageInfo { hasNextPage } media(search: $search, "
    "type: ANIME, isAdult: false, sort: SEARCH_MATCH) { id idMal format episodes title { romaji english native } "
    "synonyms } } }";
inline constexpr std::string_view kTitleVariantsQuery =
    "query ($id: Int!) { Media(id: $id, type: ANIME) { id idMal title { romaji native } } }";
inline constexpr std::string_view kCandidateSearchQuery =
    "query ($search: String!) { Page(page: 1, perPage: 5) { media(search: $search, type: ANIME, isAdult: false, "
    "sort: SEARCH_MATCH) { id idMal title { userPreferred romaji english native } description(asHtml: false) "
    "coverImage { large medium } episodes format seasonYear startDate { year } } } }";
inline constexpr std::string_view kCandidateByIdQuery =
    "query ($id: Int!) { Media(id: $id, type: ANIME) { id idMal title { userPreferred romaji english native } "
    "description(asHtml: false) coverImage { large medium } episodes format seasonYear startDate { year } } }";

inline constexpr std::string_view kAniListTimeout = "AniList non ha risposto entro 15 secondi";
inline constexpr std::string_view kAniListUnreachable = "Non riesco a contattare AniList";
inline constexpr std::string_view kAniListTooLarge = "La risposta di AniList supera il limite consentito";
inline constexpr std::string_view kAniListUnreadable = "Non riesco a leggere la risposta di AniList";
inline constexpr std::string_view kAniListRateLimited = "AniList ha raggiunto il limite di richieste.";
inline constexpr std::string_view kAniListNotJson = "AniList ha restituito una risposta non leggibile";
inline constexpr std::string_view kAniListCandidateNoId = "AniList ha restituito un candidato senza ID";
inline constexpr std::string_view kAniListCandidateNoTitle = "AniList ha restituito un candidato senza titolo";
inline constexpr std::string_view kAniListCandidateNoReadableTitle =
    "AniList ha restituito un candidato senza titolo leggibile";
inline constexpr std::string_view kAniListEntryNotFound = "AniList non ha trovato questa scheda anime";
inline constexpr std::string_view kAniListNoCandidates = "AniList non ha restituito candidati validi";
inline constexpr std::string_view kAniListEntryAbsent = "Scheda AniList assente";
inline constexpr std::string_view kAniListEntryMismatch = "La scheda AniList non corrisponde al riferimento";
inline constexpr std::string_view kAniListMalMissing = "ID MAL non disponibile nella risposta";
inline constexpr std::string_view kInvalidMalId = "ID MAL non valido";
inline constexpr std::string_view kAniListBadVariant = "Variante titolo AniList non valida";
inline constexpr std::string_view kAniListNoPage = "AniList non ha restituito una pagina valida";
inline constexpr std::string_view kAniListBadResults = "Risultati AniList non validi";
inline constexpr std::string_view kAniListIdNotPositive = "L'ID AniList deve essere positivo";
inline constexpr std::string_view kAniListReferenceEmpty = "Inserisci un titolo, un ID o un link AniList";
inline constexpr std::string_view kAniListReferenceTooLong = "La ricerca AniList è troppo lunga";
inline constexpr std::string_view kAniListBadLink = "Il link AniList deve indicare una pagina /anime/<id>";

// What one POST brought back.
struct AniListResponse {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;  // whole seconds, only when written as a number
  std::string body;
};

// Sends one request body (compact JSON) to an address with a byte cap.
using AniListPost =
    std::function<Result<AniListResponse>(std::string_view address, std::string_view body, std::uint64_t cap)>;

// The low-level POST with the browser user agent and JSON headers.
Result<AniListResponse> post_anilist_query(const net::HttpClient& client, std::string_view address,
                                           std::string_view body, std::uint64_t cap);
// The plain sender over `client`.
AniListPost anilist_post(const net::HttpClient& client);

// {"query":query,"variables":variables} in compact JSON.
std::string anilist_request_body(std::string_view query, base::json::Object variables);

// The POST to the endpoint and its reading: 429 first, then JSON, then a GraphQL error, then the status.
Result<base::json::Value> post_anilist_graphql(const AniListPost& post, std::string_view body);
Result<base::json::Value> post_anilist_graphql(const net::HttpClient& client, std::string_view body);

// Tags replaced by one blank each, control characters other than tab and line feed removed, the words joined by
// single blanks, at most `limit` characters.
std::string clean_service_text(std::string_view text, std::size_t limit);
// The comparison form of a title.
std::string folded_text(std::string_view text);
// The first GraphQL error's message, cleaned (240 characters).
std::optional<std::string> graphql_error_message(const base::json::Value& answer);

Result<void> require_positive_anilist_id(std::int64_t value);

// One `media` object of an answer, its cover fetched with `client`.
Result<AniListCandidate> parse_anilist_candidate(const net::HttpClient& client, const base::json::Value& media);
Result<AniListCandidate> fetch_anilist_candidate(const net::HttpClient& client, std::int64_t id);

// What a user typed to name an entry: a search text or an id.
struct AniListReference {
  std::variant<std::string, std::int64_t> value;
  bool is_id() const { return std::holds_alternative<std::int64_t>(value); }
  friend bool operator==(const AniListReference&, const AniListReference&) = default;
};
Result<AniListReference> parse_anilist_reference(std::string_view text);

// Up to five candidates.
Result<std::vector<AniListCandidate>> search_anilist_candidates(const net::HttpClient& client,
                                                                const AniListReference& reference);

struct AniListTitleVariants {
  std::int64_t anilist_id = 0;
  std::optional<std::int64_t> id_mal;
  std::optional<std::string> romaji;
  std::optional<std::string> native;
  friend bool operator==(const AniListTitleVariants&, const AniListTitleVariants&) = default;
};
Result<AniListTitleVariants> fetch_anilist_title_variants(const net::HttpClient& client, std::int64_t id);

// The strict title search's answer.
struct TitleSearchOutcome {
  enum class Kind { found, ambiguous, no_match };
  Kind kind = Kind::no_match;
  std::uint32_t mal_id = 0;  // with `found`
  friend bool operator==(const TitleSearchOutcome&, const TitleSearchOutcome&) = default;
};
Result<TitleSearchOutcome> search_anilist_titles(const AniListPost& post, std::string_view title,
                                                 std::uint32_t min_episodes,
                                                 std::optional<std::int64_t> expected_anilist_id);
Result<TitleSearchOutcome> search_anilist_titles(const net::HttpClient& client, std::string_view title,
                                                 std::uint32_t min_episodes,
                                                 std::optional<std::int64_t> expected_anilist_id);

}  // namespace keldo::metadata
