/*
 * Builds GraphQL requests for AniList, sends them over HTTP and turns the answers into candidates,
 * title variants or a single MyAnimeList id. Each query passes through post_anilist_graphql, which
 * sorts out transport, rate limit, format and service errors and hands on the parsed root; the
 * callers then pick their part out of it by path. Candidate parsing tolerates missing optional
 * fields, the title variant fetch refuses an incomplete answer, and the strict title search
 * reports doubt as an outcome instead of an error. That search takes its sender as a function, so
 * it can run without a real client.
 */
#include "metadata/anilist_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/text.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "catalogue/cover_fetch.hpp"
#include "catalogue/page_fetch.hpp"
#include "html/nodes.hpp"
#include "net/url/url.hpp"

namespace keldo::metadata {
namespace {

namespace json = base::json;

std::unexpected<base::Error> failure(std::string_view text) { return std::unexpected(base::text_error(std::string(text))); }

// Keeps the transport error as the cause beneath the text meant for the user.
std::unexpected<base::Error> failure(std::string_view text, const net::HttpError& cause) {
  return std::unexpected(base::with_cause(base::text_error(std::string(text)), cause.to_error()));
}

// A member path below a value; a member holding null counts as absent.
const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // The result points into the given value, so the parsed answer must outlive it.
  const json::Value* current = &value;
  for (std::string_view key : path) {
    current = current->find(key);
    if (!current || current->is_null()) return nullptr;
  }
  return current;
}

// Takes the pointer straight from a find, so an absent member and one of the wrong kind both come
// out as nothing.
std::optional<std::int64_t> integer_i64(const json::Value* value) {
  if (!value || !value->is_integer()) return std::nullopt;
  return value->as_i64();
}

// Text that is empty after cleaning counts as absent, which lets the title fallback in
// parse_anilist_candidate move on to the next language.
std::optional<std::string> cleaned_string(const json::Value* value, std::size_t limit) {
  if (!value || !value->as_string()) return std::nullopt;
  std::string text = clean_service_text(*value->as_string(), limit);
  if (text.empty()) return std::nullopt;
  return text;
}

// Optional sign and ASCII digits that fit a signed 64-bit value.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the smallest value fits too.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

bool is_site_host(std::string_view host) {
  if (base::ascii_iequals(host, kAniListSiteHost)) return true;
  return host.size() == kAniListSiteHost.size() + 4 && base::ascii_iequals(host.substr(0, 4), "www.") &&
         base::ascii_iequals(host.substr(4), kAniListSiteHost);
}

constexpr std::size_t kTitleLimit = 300;
constexpr std::size_t kDescriptionLimit = 8000;
constexpr std::size_t kFormatLimit = 40;
constexpr std::size_t kGraphqlMessageLimit = 240;
// Counted in bytes, so an accented letter in UTF-8 uses two or more of them.
constexpr std::size_t kMaxSearchBytes = 160;

}  // namespace

Result<AniListResponse> post_anilist_query(const net::HttpClient& client, std::string_view address,
                                           std::string_view body, std::uint64_t cap) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(address);
  request.headers.set("User-Agent", std::string(catalogue::kCatalogueUserAgent));
  request.headers.set("Accept", "application/json");
  request.headers.set("Content-Type", "application/json");
  request.body = std::string(body);
  request.max_body_bytes = cap;
  request.refuse_declared_length_over_cap = true;
  auto response = client.send(request);
  if (!response) {
    const net::HttpError& e = response.error();
    // Kinds with a text of their own come first. What remains is split by whether a response had
    // begun: unreadable if it had, unreachable if it had not.
    switch (e.kind) {
      case net::HttpErrorKind::timeout: return failure(kAniListTimeout, e);
      case net::HttpErrorKind::too_large: return failure(kAniListTooLarge, e);
      case net::HttpErrorKind::cancelled: return failure(catalogue::kExitingText, e);
      default: break;
    }
    if (e.response_started || e.kind == net::HttpErrorKind::read_failed) return failure(kAniListUnreadable, e);
    return failure(kAniListUnreachable, e);
  }
  AniListResponse out;
  // The status is handed on unjudged, because post_anilist_graphql may find a better explanation
  // in the body.
  out.status = response->status;
  // By the HTTP standard Retry-After may hold a date instead of seconds; a wait is kept when the
  // value parses as a decimal number.
  if (auto value = response->headers.first("Retry-After"); value && catalogue::is_visible_ascii(*value))
    out.retry_after = net::parse_decimal_u64(*value);
  out.body = std::move(response->body);
  return out;
}

AniListPost anilist_post(const net::HttpClient& client) {
  // Captures the client by value, so the returned function does not depend on the caller's
  // reference staying alive.
  return [client](std::string_view address, std::string_view body, std::uint64_t cap) {
    return post_anilist_query(client, address, body, cap);
  };
}

// The search text and ids travel as variables beside a fixed query, so quotes or braces in a title
// cannot change the query itself.
std::string anilist_request_body(std::string_view query, json::Object variables) {
  json::Object body;
  body.push_back("query", json::Value(query));
  body.push_back("variables", json::Value(std::move(variables)));
  return json::write_compact(json::Value(std::move(body)));
}

Result<json::Value> post_anilist_graphql(const AniListPost& post, std::string_view body) {
  auto response = post(kAniListEndpoint, body, kAniListAnswerCap);
  if (!response) return std::unexpected(response.error());
  // Tested before the body is parsed, so a rate limit is reported as such whatever the body holds.
  if (response->status == 429) {
    std::string text(kAniListRateLimited);
    if (response->retry_after) text += " Riprova tra " + base::counted(*response->retry_after, "secondo", "secondi") + ".";
    return failure(text);
  }
  // Parsing comes before the status test. An error page in HTML therefore ends as the not-JSON
  // error, and the status is named when the body parsed but held no GraphQL message.
  auto answer = json::parse(response->body);
  if (!answer) return std::unexpected(base::with_cause(base::text_error(std::string(kAniListNotJson)), answer.error()));
  // A GraphQL error says more than the status it came with.
  if (auto message = graphql_error_message(*answer)) return failure("AniList: " + *message);
  if (response->status < 200 || response->status > 299)
    return failure(fmt::format("AniList ha risposto con HTTP {}", response->status));
  return std::move(*answer);
}

Result<json::Value> post_anilist_graphql(const net::HttpClient& client, std::string_view body) {
  return post_anilist_graphql(anilist_post(client), body);
}

// Replaces markup by spaces before the general cleaning. Both ends of a tag leave a space, so
// "one<br>two" does not run together as "onetwo". A '>' outside a tag is kept, while text after a
// '<' without a closing '>' is dropped.
std::string clean_service_text(std::string_view text, std::size_t limit) {
  std::string untagged;
  untagged.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      untagged += ' ';
      in_tag = true;
    } else if (in_tag) {
      if (c == '>') {
        untagged += ' ';
        in_tag = false;
      }
    } else {
      untagged += c;
    }
  }
  return html::clean_page_text(untagged, limit);
}

std::string folded_text(std::string_view text) { return html::fold_text(text); }

// Looks at the first error alone. An empty list or a message that is not a string gives nothing,
// and the caller goes on to the HTTP status.
std::optional<std::string> graphql_error_message(const json::Value& answer) {
  const json::Value* errors = answer.find("errors");
  if (!errors || !errors->as_array() || errors->as_array()->empty()) return std::nullopt;
  const json::Value* message = errors->as_array()->front().find("message");
  if (!message || !message->as_string()) return std::nullopt;
  return clean_service_text(*message->as_string(), kGraphqlMessageLimit);
}

Result<void> require_positive_anilist_id(std::int64_t value) {
  if (value < 1) return failure(kAniListIdNotPositive);
  return {};
}

// A positive id and one readable title are required; everything else may be missing. The client is
// needed for the cover alone.
Result<AniListCandidate> parse_anilist_candidate(const net::HttpClient& client, const json::Value& media) {
  AniListCandidate out;
  const auto id = media.is_object() ? integer_i64(media.find("id")) : std::nullopt;
  if (!id || *id < 1) return failure(kAniListCandidateNoId);
  out.id = *id;
  // A zero or negative value is treated as absent and the candidate stays usable, whereas
  // fetch_anilist_title_variants refuses the same value.
  if (auto mal = integer_i64(media.find("idMal")); mal && *mal > 0) out.id_mal = *mal;
  const json::Value* title = media.find("title");
  if (!title || !title->is_object()) return failure(kAniListCandidateNoTitle);
  out.romaji = cleaned_string(title->find("romaji"), kTitleLimit);
  out.english = cleaned_string(title->find("english"), kTitleLimit);
  out.native = cleaned_string(title->find("native"), kTitleLimit);
  // The display title falls back from userPreferred to English, romaji and native. The language
  // titles are copied, not moved, because they are also returned as fields of their own.
  if (auto preferred = cleaned_string(title->find("userPreferred"), kTitleLimit)) {
    out.title = std::move(*preferred);
  } else if (out.english) {
    out.title = *out.english;
  } else if (out.romaji) {
    out.title = *out.romaji;
  } else if (out.native) {
    out.title = *out.native;
  } else {
    return failure(kAniListCandidateNoReadableTitle);
  }
  out.description = cleaned_string(media.find("description"), kDescriptionLimit);
  // The season year stands in when the start date or its year is missing, null or not an integer.
  if (auto year = integer_i64(at(media, {"startDate", "year"}))) {
    out.year = *year;
  } else if (auto season = integer_i64(media.find("seasonYear"))) {
    out.year = *season;
  }
  out.format = cleaned_string(media.find("format"), kFormatLimit);
  if (const json::Value* episodes = media.find("episodes"); episodes && episodes->is_integer())
    out.episodes = episodes->as_u64();
  const json::Value* cover = at(media, {"coverImage", "large"});
  // The medium size is chosen when the large one is missing or not a string, not when fetching the
  // large one fails. The result is stored without a test, so a cover problem does not reject the
  // candidate here.
  if (!cover || !cover->as_string()) cover = at(media, {"coverImage", "medium"});
  if (cover && cover->as_string()) out.cover = catalogue::fetch_series_cover(client, *cover->as_string());
  return out;
}

namespace {

// One of the two queries of a single entry, asked only for a positive id.
Result<json::Value> post_id_query(const net::HttpClient& client, std::string_view query, std::int64_t id) {
  // Checked first, so a zero or negative id costs no request.
  if (auto positive = require_positive_anilist_id(id); !positive) return std::unexpected(positive.error());
  json::Object variables;
  variables.push_back("id", json::Value(static_cast<long long>(id)));
  return post_anilist_graphql(client, anilist_request_body(query, std::move(variables)));
}

}  // namespace

Result<AniListCandidate> fetch_anilist_candidate(const net::HttpClient& client, std::int64_t id) {
  auto answer = post_id_query(client, kCandidateByIdQuery, id);
  if (!answer) return std::unexpected(answer.error());
  // A null Media counts as absent in at() and so ends as the not-found error.
  const json::Value* media = at(*answer, {"data", "Media"});
  if (!media) return failure(kAniListEntryNotFound);
  return parse_anilist_candidate(client, *media);
}

// Tries three readings in order: a number, a link, a title. "21" and a link with the path
// "/anime/21/some-name" both give id 21, and anything else becomes search text. The length limit
// applies to all three.
Result<AniListReference> parse_anilist_reference(std::string_view input) {
  const std::string_view text = base::trim(input);
  if (text.empty()) return failure(kAniListReferenceEmpty);
  if (text.size() > kMaxSearchBytes) return failure(kAniListReferenceTooLong);
  // "-5" reads as a number and is refused, not searched. A number too large for 64 bits does not
  // parse and falls through to the title.
  if (auto id = signed_decimal(text)) {
    if (auto positive = require_positive_anilist_id(*id); !positive) return std::unexpected(positive.error());
    return AniListReference{*id};
  }
  // Only an http or https address is a link: "Re:Zero" parses as a URL of scheme "re" and is a title.
  if (auto url = net::Url::parse(text); url && (url->scheme() == "http" || url->scheme() == "https")) {
    // From here on a bad link is an error; a web address is not tried as a title.
    if (!is_site_host(url->hostname())) return failure(kAniListBadLink);
    std::string_view path = url->pathname();
    if (!path.starts_with('/')) return failure(kAniListBadLink);
    path.remove_prefix(1);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos || !base::ascii_iequals(path.substr(0, slash), "anime"))
      return failure(kAniListBadLink);
    std::string_view second = path.substr(slash + 1);
    // Drops a trailing name: "21/some-name" becomes "21". Without a second slash find returns
    // npos, and substr then keeps the whole text.
    second = second.substr(0, second.find('/'));
    const auto id = signed_decimal(second);
    if (!id) return failure(kAniListBadLink);
    if (auto positive = require_positive_anilist_id(*id); !positive) return std::unexpected(positive.error());
    return AniListReference{*id};
  }
  return AniListReference{std::string(text)};
}

Result<std::vector<AniListCandidate>> search_anilist_candidates(const net::HttpClient& client,
                                                                const AniListReference& reference) {
  std::vector<AniListCandidate> out;
  if (reference.is_id()) {
    auto one = fetch_anilist_candidate(client, std::get<std::int64_t>(reference.value));
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
    return out;
  }
  json::Object variables;
  variables.push_back("search", json::Value(std::get<std::string>(reference.value)));
  auto answer = post_anilist_graphql(client, anilist_request_body(kCandidateSearchQuery, std::move(variables)));
  if (!answer) return std::unexpected(answer.error());
  const json::Value* media = at(*answer, {"data", "Page", "media"});
  // An empty list passes this test and gives a successful, empty result.
  if (!media || !media->as_array()) return failure(kAniListNoCandidates);
  for (const json::Value& element : *media->as_array()) {
    // Tested before the element is parsed, so no cover is requested for a sixth candidate.
    if (out.size() == 5) break;
    auto candidate = parse_anilist_candidate(client, element);
    // One element without a valid id or title fails the whole search.
    if (!candidate) return std::unexpected(candidate.error());
    out.push_back(std::move(*candidate));
  }
  return out;
}

namespace {

// Separates two kinds of nothing. A missing key or a wrong kind is an error, while null or text
// that cleans to empty is a valid answer saying that the entry has no such title.
Result<std::optional<std::string>> check_anilist_title_variant(const json::Value& media, std::string_view key) {
  const json::Value* title = media.find("title");
  const json::Value* value = title ? title->find(key) : nullptr;
  if (!value) return failure(kAniListBadVariant);
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->as_string()) return failure(kAniListBadVariant);
  std::string text = clean_service_text(*value->as_string(), kTitleLimit);
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

Result<AniListTitleVariants> fetch_anilist_title_variants(const net::HttpClient& client, std::int64_t id) {
  auto answer = post_id_query(client, kTitleVariantsQuery, id);
  if (!answer) return std::unexpected(answer.error());
  const json::Value* media = at(*answer, {"data", "Media"});
  if (!media) return failure(kAniListEntryAbsent);
  const auto media_id = media->is_object() ? integer_i64(media->find("id")) : std::nullopt;
  // The answer must be about the entry that was asked for, since the requested id is what gets
  // stored in the result.
  if (!media_id || *media_id != id) return failure(kAniListEntryMismatch);
  AniListTitleVariants out;
  out.anilist_id = id;
  // Uses find and not at(), because at() would merge the two cases: null means that no MyAnimeList
  // id is known and is accepted, a missing member is an error.
  const json::Value* mal = media->find("idMal");
  if (!mal) return failure(kAniListMalMissing);
  if (!mal->is_null()) {
    const auto value = integer_i64(mal);
    if (!value || *value < 1) return failure(kInvalidMalId);
    out.id_mal = *value;
  }
  auto romaji = check_anilist_title_variant(*media, "romaji");
  if (!romaji) return std::unexpected(romaji.error());
  auto native = check_anilist_title_variant(*media, "native");
  if (!native) return std::unexpected(native.error());
  out.romaji = std::move(*romaji);
  out.native = std::move(*native);
  return out;
}

namespace {

// An element the strict search can judge: its titles and synonyms all of the expected kinds.
bool valid_search_element(const json::Value& element) {
  if (!element.is_object()) return false;
  const auto id = integer_i64(element.find("id"));
  if (!id || *id < 1) return false;
  const json::Value* title = element.find("title");
  if (!title || !title->is_object()) return false;
  // Each key must be present, though its value may be null.
  for (std::string_view key : {"romaji", "english", "native"}) {
    const json::Value* v = title->find(key);
    if (!v || !(v->is_null() || v->is_string())) return false;
  }
  const json::Value* synonyms = element.find("synonyms");
  if (!synonyms || !synonyms->as_array()) return false;
  for (const json::Value& s : *synonyms->as_array())
    if (!s.is_string()) return false;
  return true;
}

// Needs an element that passed valid_search_element, because the title, its three keys and the
// synonyms are dereferenced without a test. Whole folded texts are compared, so a title that
// merely contains the wanted one does not match.
bool element_matches(const json::Value& element, const std::string& folded_title) {
  const json::Value* title = element.find("title");
  for (std::string_view key : {"romaji", "english", "native"}) {
    const json::Value* v = title->find(key);
    if (v->as_string() && folded_text(*v->as_string()) == folded_title) return true;
  }
  for (const json::Value& s : *element.find("synonyms")->as_array())
    if (folded_text(*s.as_string()) == folded_title) return true;
  return false;
}

}  // namespace

// Finds the MyAnimeList id of a title and prefers no answer to a doubtful one. An id comes back
// when exactly one entry of a complete result list matches and its format, episode count and id
// all fit. Errors are left for failed requests and for answers without a page or a media list.
Result<TitleSearchOutcome> search_anilist_titles(const AniListPost& post, std::string_view raw_title,
                                                 std::uint32_t min_episodes,
                                                 std::optional<std::int64_t> expected_anilist_id) {
  using Kind = TitleSearchOutcome::Kind;
  std::string_view title = base::trim(raw_title);
  constexpr std::string_view kSuffix = " (ita)";
  // Removes one language suffix in either letter case, so "Example (ITA)" is searched and compared
  // as "Example".
  if (title.size() >= kSuffix.size() && base::ascii_iequals(title.substr(title.size() - kSuffix.size()), kSuffix))
    title = base::trim(title.substr(0, title.size() - kSuffix.size()));
  // The lower bound counts code points, so three accented letters are too short although they take
  // six bytes; the upper bound counts bytes. Either way no request is sent.
  if (base::code_point_count(title) <= 3 || min_episodes == 0 || title.size() > kMaxSearchBytes)
    return TitleSearchOutcome{Kind::no_match};

  json::Object variables;
  variables.push_back("search", json::Value(title));
  auto answer = post_anilist_graphql(post, anilist_request_body(kTitleSearchQuery, std::move(variables)));
  if (!answer) return std::unexpected(answer.error());
  const json::Value* page = at(*answer, {"data", "Page"});
  if (!page) return failure(kAniListNoPage);
  const json::Value* next = page->find("pageInfo") ? page->find("pageInfo")->find("hasNextPage") : nullptr;
  // hasNextPage must be present and false. A further page could hold a second match, which would
  // make a single hit here meaningless.
  if (!next || next->as_bool() != std::optional<bool>(false)) return TitleSearchOutcome{Kind::ambiguous};
  const json::Value* media = page->find("media");
  if (!media || !media->as_array()) return failure(kAniListBadResults);
  const json::Array& elements = *media->as_array();
  if (elements.size() > 50) return TitleSearchOutcome{Kind::ambiguous};
  // An element that cannot be judged might be the match or a second one, so it puts the whole list
  // in doubt and is not skipped.
  for (const json::Value& e : elements)
    if (!valid_search_element(e)) return TitleSearchOutcome{Kind::ambiguous};

  const std::string folded = folded_text(title);
  const json::Value* match = nullptr;
  for (const json::Value& e : elements) {
    if (!element_matches(e, folded)) continue;
    // An entry that matches by title and by synonym counts once, because element_matches answers
    // per element; two different entries make the result ambiguous.
    if (match) return TitleSearchOutcome{Kind::ambiguous};
    match = &e;
  }
  if (!match) return TitleSearchOutcome{Kind::no_match};
  // The id was validated above, so this compares two present values. A different entry than
  // expected is reported as doubt, not as a missing title.
  if (expected_anilist_id && integer_i64(match->find("id")) != expected_anilist_id)
    return TitleSearchOutcome{Kind::ambiguous};
  const json::Value* format = match->find("format");
  if (!format || !format->as_string() ||
      (*format->as_string() != "TV" && *format->as_string() != "TV_SHORT" && *format->as_string() != "ONA"))
    return TitleSearchOutcome{Kind::no_match};
  const json::Value* episodes = match->find("episodes");
  if (!episodes) return TitleSearchOutcome{Kind::no_match};
  // Null means that the count is not known and is let through. A known count must reach the
  // minimum: with min_episodes 12, 12 passes and 11 does not.
  if (!episodes->is_null()) {
    const auto count = episodes->is_integer() ? episodes->as_u64() : std::nullopt;
    if (!count || *count < min_episodes) return TitleSearchOutcome{Kind::no_match};
  }
  // The outcome holds a 32-bit id, so the range test up to 4294967295 is what keeps the cast below
  // from cutting the value.
  const auto mal = integer_i64(match->find("idMal"));
  if (!mal || *mal < 1 || *mal > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return TitleSearchOutcome{Kind::no_match};
  return TitleSearchOutcome{Kind::found, static_cast<std::uint32_t>(*mal)};
}

Result<TitleSearchOutcome> search_anilist_titles(const net::HttpClient& client, std::string_view title,
                                                 std::uint32_t min_episodes,
                                                 std::optional<std::int64_t> expected_anilist_id) {
  return search_anilist_titles(anilist_post(client), title, min_episodes, expected_anilist_id);
}

}  // namespace keldo::metadata
