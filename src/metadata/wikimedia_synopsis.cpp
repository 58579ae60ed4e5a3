/*
 * Each request here is built from what the previous answer proved: the ids give a Wikidata item
 * and an article link, the link gives a title, the title gives a page revision, and that revision
 * fixes the three parses behind the licence check and the plot text. `fetch_italian_synopsis`
 * drives this chain and gives up at the first answer that does not fit. `wikimedia_get_json` turns
 * each reply into either a JSON value or the reason to stop, which `passed_on` hands to the
 * caller. The remaining helpers build URLs or test one answer, and report an unexpected shape by
 * null, nullopt, false or an enum value. Apart from one compiled pattern, nothing is kept between
 * calls.
 */
#include "metadata/wikimedia_synopsis.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/text.hpp"
#include "catalogue/page_fetch.hpp"
#include "html/nodes.hpp"

#ifndef KELDO_PROJECT_PAGE
// Used only when the build defines no project page; the text becomes part of the User-Agent
// header.
#define KELDO_PROJECT_PAGE "https://kel-do.example/"
#endif

namespace keldo::metadata {

namespace json = base::json;

namespace {

// The value at a path of object members; nullptr when a step is missing or not an object.
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> path) {
  // The result points into `root`, so it must not outlive that value.
  const json::Value* v = &root;
  for (const auto key : path) {
    v = v->find(key);
    if (v == nullptr) return nullptr;
  }
  return v;
}

// A missing member and a member that is not a string both give nullptr, so callers need one check
// for the two.
const std::string* text_at(const json::Value& root, std::initializer_list<std::string_view> path) {
  const json::Value* v = at(root, path);
  return v == nullptr ? nullptr : v->as_string();
}

// MediaWiki treats spaces and underscores in titles as equal, so titles from different answers are
// compared in this form: "One Piece" and "One_Piece" both become "One_Piece".
std::string underscored(std::string_view title) {
  std::string out(title);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// Empty text is not a number here, which keeps an empty section index or a bare "Q" from passing.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain, case-sensitive substring search; callers looking for words lower the text first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// `revid` of a parse answer equals the page revision.
bool revision_matches(const json::Value& answer, std::uint64_t revision) {
  // A missing or unreadable `revid` counts as a mismatch, so an answer that does not name its
  // revision is refused.
  const json::Value* revid = at(answer, {"parse", "revid"});
  return revid != nullptr && revid->as_u64() == revision;
}

// One (item id, article) pair from a SPARQL answer; nothing when there is none usable.
struct Sitelink {
  // The bare id, such as "Q42", without the entity prefix.
  std::string qid;
  // Has passed `italian_wikipedia_url`, so its path starts with "/wiki/";
  // `wikipedia_article_title` depends on that.
  net::Url article;
};

using Step = std::variant<std::optional<Sitelink>, SynopsisLookupOutcome>;

// Exactly one row is accepted: none means an unknown id, two or three mean an ambiguous one. An
// item without an Italian article still comes back as a row, but without `article`, and ends here
// as nothing.
std::optional<Sitelink> sitelink_of(const json::Array& bindings) {
  if (bindings.size() != 1) return std::nullopt;
  const std::string* item = text_at(bindings[0], {"item", "value"});
  const std::string* article = text_at(bindings[0], {"article", "value"});
  if (item == nullptr || article == nullptr) return std::nullopt;
  if (item->size() < kWikidataEntityPrefix.size() || !item->starts_with(kWikidataEntityPrefix)) return std::nullopt;
  const std::string qid = item->substr(kWikidataEntityPrefix.size());
  if (!is_wikidata_qid(qid)) return std::nullopt;
  auto url = italian_wikipedia_url(*article);
  if (!url) return std::nullopt;
  return Sitelink{qid, std::move(*url)};
}

// The outcome a JSON step passes on when it did not give a value.
SynopsisLookupOutcome passed_on(WikimediaJson&& got) {
  // Meant for an answer already found to hold no JSON value. A rate limit is copied whole, so its
  // `retry_after` reaches the caller.
  if (std::holds_alternative<SynopsisCancelled>(got)) return SynopsisCancelled{};
  if (auto* limited = std::get_if<SynopsisRateLimited>(&got)) return *limited;
  return SynopsisUnavailable{};
}

// `oldid` asks for one fixed revision rather than the current page, so an edit made during the
// lookup cannot mix two texts. Without `section` the parse covers the whole page.
std::string parse_url(std::uint64_t revision, std::string_view prop, std::optional<std::string> section = {}) {
  net::FormPairs pairs{{"action", "parse"}, {"oldid", std::to_string(revision)}, {"prop", std::string(prop)}};
  if (section) pairs.emplace_back("section", *section);
  return wikipedia_api_url(pairs);
}

}  // namespace

std::string_view synopsis_outcome_name(const SynopsisLookupOutcome& outcome) {
  // Indexed by the variant's alternative, so the names must stay in the order in which
  // `SynopsisLookupOutcome` lists its types.
  constexpr std::string_view kNames[] = {"Found", "NotFound", "Cancelled", "Unavailable", "RateLimited"};
  return kNames[outcome.index()];
}

std::string synopsis_user_agent() { return fmt::format("Kel-Do/0.6 (Italian synopsis; {})", KELDO_PROJECT_PAGE); }

base::Result<net::HttpClient> synopsis_http_client(net::HttpClientOptions options) {
  // These two settings replace whatever the caller put in `options`; its other settings are kept.
  options.user_agent = synopsis_user_agent();
  options.total_timeout = std::chrono::milliseconds(15'000);
  return net::HttpClient::create(std::move(options));
}

// A status other than 200 is a successful result with an empty body; the error side is left for
// transport failures and oversized answers.
base::Result<WikimediaResponse> wikimedia_request(const net::HttpClient& client, const std::string& url,
                                                  std::uint64_t cap) {
  net::HttpRequest request;
  request.url = url;
  request.headers.set("Accept", "application/json");
  request.max_body_bytes = cap;
  // The status decides first: a 429 with a large declared body is still a 429.
  request.refuse_declared_length_over_cap = false;
  request.skip_body_unless_success = true;
  // A redirect is an answer of its own (a status other than 200), never followed.
  request.follow_redirects = false;
  auto response = client.send(request);
  if (!response) {
    // The transport's own size failure gets the same message as the two size checks below, so
    // callers see one error for all three.
    if (response.error().kind == net::HttpErrorKind::too_large) {
      return std::unexpected(base::Error{"Risposta Wikimedia troppo grande", std::nullopt});
    }
    return std::unexpected(response.error().to_error());
  }
  WikimediaResponse out;
  out.status = response->status;
  // A header value with other than visible ASCII characters is treated as absent and does not fail
  // the request.
  if (auto type = response->headers.first("Content-Type"); type && catalogue::is_visible_ascii(*type)) {
    out.content_type = std::string(*type);
  }
  if (auto retry = response->headers.first("Retry-After"); retry && catalogue::is_visible_ascii(*retry)) {
    // Retry-After may be a number of seconds or a date, and a date needs the current time, taken
    // from the client's clock. It is read before the early return below, since a 429 leaves there.
    out.retry_after = catalogue::retry_after_seconds(*retry, base::unix_seconds(client.clock().wall_now()));
  }
  if (out.status != 200) return out;
  // The transport was told not to refuse on the declared length, so that check is made here, once
  // the status is known to be 200. A length that does not parse is ignored, and the size of the
  // real body decides.
  if (auto length = response->headers.first("Content-Length")) {
    if (auto declared = net::parse_decimal_u64(*length); declared && *declared > cap) {
      return std::unexpected(base::Error{"Risposta Wikimedia troppo grande", std::nullopt});
    }
  }
  // A body of exactly `cap` bytes is still accepted.
  if (response->body.size() > cap) return std::unexpected(base::Error{"Risposta Wikimedia troppo grande", std::nullopt});
  out.body = std::move(response->body);
  return out;
}

WikimediaJson wikimedia_get_json(const net::HttpClient& client, const std::string& url, const StillCurrent& current) {
  if (!current()) return SynopsisCancelled{};
  auto response = wikimedia_request(client, url, kWikimediaBodyCap);
  if (!response) return SynopsisUnavailable{};
  // A reply that arrives after the caller's state changed is dropped whatever its status, so even
  // a 429 is then reported as cancelled.
  if (!current()) return SynopsisCancelled{};
  if (response->status == 429) return SynopsisRateLimited{response->retry_after};
  // Redirects and 404 also land here: they say the service gave no usable answer, not that the
  // series has no synopsis.
  if (response->status != 200) return SynopsisUnavailable{};
  auto value = json::parse(response->body);
  if (!value) return SynopsisUnavailable{};
  return std::move(*value);
}

// OPTIONAL keeps the item's row when no Italian article exists, and LIMIT 3 still lets more than
// one match show, which `sitelink_of` refuses. `value` is an integer, so it needs no escaping
// inside the quotes; the doubled braces are fmt's escape for single ones.
std::string wikidata_sparql_url(std::string_view property, std::int64_t value) {
  const std::string query = fmt::format(
      "SELECT ?item ?article WHERE {{ ?item <{}{}> \"{}\". OPTIONAL {{ ?article <{}> ?item; <{}> <{}>. }} }} LIMIT 3",
      kWikidataDirectPropertyPrefix, property, value, kSitelinkAbout, kSitelinkIsPartOf, kItalianWikipediaSite);
  return fmt::format("{}?{}", kWikidataSparqlEndpoint, net::form_urlencoded({{"query", query}, {"format", "json"}}));
}

// `prefix` and `suffix` are split at slashes and encoded piece by piece, while `title` is encoded
// as one segment, so a title such as "Fate/stay night" is not taken for two path steps. With
// "api/rest_v1/page/summary", "Naruto" and an empty suffix, the path is
// "api/rest_v1/page/summary/Naruto".
std::string wikipedia_page_url(std::string_view prefix, std::string_view title, std::string_view suffix) {
  std::string url(kItalianWikipediaRoot);
  // The root already ends in a slash, so the first segment must not add another.
  bool first = true;
  auto append_segments = [&](std::string_view path) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      const auto segment = path.substr(0, slash);
      if (!segment.empty()) {
        if (!first) url.push_back('/');
        url += net::encode_path_segment(segment);
        first = false;
      }
      // After the last segment the path becomes empty, which ends the loop.
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
  };
  append_segments(prefix);
  if (!first) url.push_back('/');
  url += net::encode_path_segment(title);
  // With an empty prefix the title is the first segment, and the suffix still needs a slash before
  // it.
  first = false;
  append_segments(suffix);
  return url;
}

// `format=json` is put in front here, so callers pass only the parameters of their own action.
std::string wikipedia_api_url(const net::FormPairs& pairs) {
  net::FormPairs all{{"format", "json"}};
  all.insert(all.end(), pairs.begin(), pairs.end());
  return fmt::format("{}w/api.php?{}", kItalianWikipediaRoot, net::form_urlencoded(all));
}

std::optional<net::Url> italian_wikipedia_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return std::nullopt;
  // Only the plain article form passes: a port, credentials, a query or a fragment each refuse the
  // link, as does another host or scheme.
  if (url->scheme() != "https" || url->hostname() != kItalianWikipediaHost || url->has_credentials() ||
      url->port_number() || !url->pathname().starts_with("/wiki/") || url->query() || url->fragment()) {
    return std::nullopt;
  }
  return std::move(*url);
}

std::optional<std::string> wikipedia_article_title(const net::Url& article) {
  // Drops the six characters of "/wiki/"; the article must come from `italian_wikipedia_url`,
  // which checked that prefix.
  const std::string_view path = article.pathname().substr(6);
  if (path.empty()) return std::nullopt;
  std::string title;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      title.push_back(path[i]);
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape cut short is refused: in "a%4" the percent sign is at 1 and the size is 3, so 1 +
    // 2 already reaches the end.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex(path[i + 1]);
    const int lo = hex(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Escapes are decoded byte by byte, so "%C3%A8" gives the two bytes of "è"; whether the bytes
    // form characters is checked after the loop.
    title.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Escapes can produce any byte, so this check must come before the loop below, which
  // dereferences each decoded code point without testing it.
  if (!base::is_valid_utf8(title)) return std::nullopt;
  for (std::size_t pos = 0; pos < title.size();) {
    const char32_t cp = *base::decode_code_point(title, pos);
    // Control characters are refused, so "%0A" cannot bring a line break into a title.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
  }
  return title;
}

bool is_wikidata_qid(std::string_view text) {
  // "Q" and 1 to 15 digits without a leading zero: "Q42" passes, "Q", "Q0" and "Q042" do not.
  return text.size() >= 2 && text.size() <= 16 && text[0] == 'Q' && text[1] != '0' && all_digits(text.substr(1));
}

// Accepts only a top-level "Trama" heading (level 2 in the page, level 1 in the contents) that
// belongs to the article itself.
bool is_plot_section(const json::Value& section, std::string_view title) {
  if (!section.is_object()) return false;
  const std::string* line = text_at(section, {"line"});
  if (line == nullptr || *line != "Trama") return false;
  const json::Value* toc = section.find("toclevel");
  // The field is accepted in either spelling, as is `fromtitle` below.
  if (toc == nullptr) toc = section.find("tocLevel");
  if (toc == nullptr || toc->as_u64() != 1u) return false;
  const json::Value* heading = section.find("hLevel");
  if (heading == nullptr || heading->as_u64() != 2u) return false;
  // Names the page the heading was written on. A heading brought in from another page carries that
  // page's title and is refused.
  const json::Value* from = section.find("fromtitle");
  if (from == nullptr) from = section.find("fromTitle");
  return from != nullptr && from->as_string() != nullptr && underscored(*from->as_string()) == underscored(title);
}

// `invalid` means the answer lacks the expected fields, `reject` that a suspicious term was found.
// `fetch_italian_synopsis` goes on only with `accept`, so an unreadable answer never counts as
// permission.
LicenceTextCheck reject_licence_text(const json::Value& parse_answer) {
  const json::Value* templates = at(parse_answer, {"parse", "templates"});
  const std::string* wikitext = text_at(parse_answer, {"parse", "wikitext", "*"});
  if (templates == nullptr || !templates->is_array() || wikitext == nullptr) return LicenceTextCheck::invalid;
  std::vector<std::string> names;
  for (const auto& t : *templates->as_array()) {
    const std::string* name = t.is_object() ? text_at(t, {"*"}) : nullptr;
    // One entry without a readable name spoils the whole check, because that template could be the
    // one with the notice.
    if (name == nullptr) return LicenceTextCheck::invalid;
    names.push_back(base::to_lower(*name));
  }
  if (contains_any(base::to_lower(*wikitext), {"diritti riservati", "all rights reserved", "copyright",
                                               "tradotto da", "attribuzione obbligatoria"})) {
    return LicenceTextCheck::reject;
  }
  for (const auto& name : names) {
    // Fragments rather than whole names: "licen" matches both "licenza" and "license". A false
    // match costs only the synopsis, as the lookup then ends in `NotFound`.
    if (contains_any(name, {"copyright", "licen", "attribuz", "importat", "copyvio", "tradott", "traduz", "trasfer",
                            "attribution", "translation", "license", "crediti", "testo da", "diritti", "cc-by"})) {
      return LicenceTextCheck::reject;
    }
  }
  return LicenceTextCheck::accept;
}

// Works in stages: pick the first paragraph's lines, replace links by their visible text, strip
// the quote marks of bold and italics, then let the HTML parser decode entities. Markup that these
// stages do not handle gives nothing, rather than a text with gaps.
std::optional<std::string> clean_wikitext(std::string_view wikitext) {
  std::vector<std::string_view> kept;
  std::string_view rest = wikitext;
  for (bool more = true; more;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    more = nl != std::string_view::npos;
    rest = more ? rest.substr(nl + 1) : std::string_view();
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    // Until the first text line, blank lines, headings and "{{Vedi anche|...}}" notes are skipped.
    // After it, a blank line ends the paragraph, and whatever follows is neither used nor checked.
    if (kept.empty()) {
      if (line.empty() || (line.size() >= 2 && line.starts_with("=="))) continue;
      const std::string lower = base::to_lower(line);
      if (lower.starts_with("{{vedi anche|") && lower.ends_with("}}")) continue;
    } else if (line.empty()) {
      break;
    }
    // Lists, indents, tables, templates and tags such as `<ref>` refuse the text. `line` cannot be
    // empty here, since both branches above leave on an empty line, so `front()` is valid.
    if (std::string_view("*#:;={|").find(line.front()) != std::string_view::npos ||
        contains_any(line, {"{{", "}}", "<", ">"})) {
      return std::nullopt;
    }
    kept.push_back(line);
  }
  // A single line break inside a wikitext paragraph reads as a space. With no kept lines this
  // stays empty, and the empty paragraph is refused at the end.
  std::string joined;
  for (const auto line : kept) {
    if (!joined.empty()) joined.push_back(' ');
    joined += line;
  }

  // The inner part excludes brackets, so only a link without another link inside it matches;
  // leftover brackets are caught after the loop.
  static const re2::RE2 kLink(R"(\[\[([^\[\]]+)\]\])");
  std::string text;
  re2::StringPiece input(joined);
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (kLink.Match(input, pos, input.size(), re2::RE2::UNANCHORED, match, 2)) {
    const auto start = static_cast<std::size_t>(match[0].data() - input.data());
    // Copies the plain text between the previous link and this one.
    text.append(joined, pos, start - pos);
    const std::string_view inner(match[1].data(), match[1].size());
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
      const auto bar = inner.find('|', from);
      parts.push_back(inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    // Refuses a second bar, an empty part as in "[[Roma|]]", and a colon in the target, which
    // marks files, categories and links to other wikis. An ordinary title containing a colon is
    // refused as well.
    if (parts.size() > 2 || parts[0].find(':') != std::string_view::npos ||
        std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
      return std::nullopt;
    }
    // The last part is what a reader sees: "[[Naruto Uzumaki|Naruto]]" gives "Naruto", and
    // "[[Tokyo]]" gives "Tokyo".
    text += parts.back();
    pos = start + match[0].size();
  }
  text.append(joined, pos);
  // Brackets still present mean external or broken links, and a double underscore marks switches
  // such as `__NOTOC__`.
  if (contains_any(text, {"[", "]", "__"})) return std::nullopt;

  // The triple mark must go first: removing pairs first would turn "'''Ken'''" into "'Ken'" and
  // leave stray quotes.
  for (const std::string_view quotes : {std::string_view("'''"), std::string_view("''")}) {
    for (auto at = text.find(quotes); at != std::string::npos; at = text.find(quotes, at)) text.erase(at, quotes.size());
  }

  // Tags were refused above, so the parse mainly serves entities: "&amp;" in the wikitext becomes
  // "&" in the paragraph.
  const auto nodes = html::parse_html("<p>" + text + "</p>");
  for (const auto& node : nodes) {
    if (node.name != "p") continue;
    std::string paragraph = html::node_text(node);
    // The limit counts code points, not bytes, so accented letters count once. A longer paragraph
    // is refused, not cut.
    if (paragraph.empty() || base::code_point_count(paragraph) > kSynopsisMaxCharacters) return std::nullopt;
    return paragraph;
  }
  return std::nullopt;
}

// A missing field in the summary or the licence record gives `NotFound`, just as a wrong value
// does, while a failed request or unparseable JSON gives `Unavailable`.
SynopsisLookupOutcome fetch_italian_synopsis(const net::HttpClient& client, std::optional<std::int64_t> mal_id,
                                             std::optional<std::int64_t> anilist_id, const StillCurrent& current) {
  std::vector<Sitelink> pairs;
  const std::pair<std::string_view, std::optional<std::int64_t>> ids[] = {{kMyAnimeListProperty, mal_id},
                                                                          {kAniListProperty, anilist_id}};
  for (const auto& [property, id] : ids) {
    if (!id) continue;
    // Zero or a negative id ends the whole lookup, even when the other id is usable; an absent id
    // is merely skipped.
    if (*id <= 0) return SynopsisNotFound{};
    auto answer = wikimedia_get_json(client, wikidata_sparql_url(property, *id), current);
    auto* value = std::get_if<json::Value>(&answer);
    if (value == nullptr) return passed_on(std::move(answer));
    const json::Value* bindings = at(*value, {"results", "bindings"});
    if (bindings == nullptr || !bindings->is_array()) return SynopsisUnavailable{};
    auto link = sitelink_of(*bindings->as_array());
    if (!link) return SynopsisNotFound{};
    pairs.push_back(std::move(*link));
  }
  // Reached with no pair only when both ids are absent, so no request has been made.
  if (pairs.empty()) return SynopsisNotFound{};
  for (const auto& other : pairs) {
    // With both ids given, the two must lead to the same item and the same article; a disagreement
    // is not settled in favour of either.
    if (other.qid != pairs[0].qid || other.article != pairs[0].article) return SynopsisNotFound{};
  }
  const Sitelink& link = pairs[0];
  const auto title = wikipedia_article_title(link.article);
  if (!title) return SynopsisUnavailable{};

  auto summary = wikimedia_get_json(client, wikipedia_page_url("api/rest_v1/page/summary", *title, ""), current);
  auto* page = std::get_if<json::Value>(&summary);
  if (page == nullptr) return passed_on(std::move(summary));
  const std::string* type = text_at(*page, {"type"});
  const std::string* lang = text_at(*page, {"lang"});
  const std::string* item = text_at(*page, {"wikibase_item"});
  const std::string* revision_text = text_at(*page, {"revision"});
  // The type "standard" leaves out disambiguation pages, and the page's own item must be the one
  // Wikidata named, which confirms the link from the other side.
  if (!page->is_object() || type == nullptr || *type != "standard" || lang == nullptr || *lang != "it" ||
      item == nullptr || *item != link.qid || revision_text == nullptr) {
    return SynopsisNotFound{};
  }
  // The revision arrives as text. From here on it fixes every parse, and each parse answer is
  // checked to carry it.
  const auto revision = net::parse_decimal_u64(*revision_text);
  if (!revision || *revision == 0) return SynopsisNotFound{};

  auto attribution =
      wikimedia_get_json(client, wikipedia_page_url("w/rest.php/attribution/v0-beta/pages", *title, "signals"), current);
  auto* signals = std::get_if<json::Value>(&attribution);
  if (signals == nullptr) return passed_on(std::move(attribution));
  const std::string* licence_name = text_at(*signals, {"essential", "license", "title"});
  const std::string* licence_url = text_at(*signals, {"essential", "license", "url"});
  const std::string* site = text_at(*signals, {"essential", "source_wiki", "site_id"});
  const std::string* page_title = text_at(*signals, {"essential", "title"});
  // The licence may be given by its plain address or by its Italian deed, but the name must match
  // exactly. Titles are compared with underscores, because the record may write them with spaces.
  if (licence_name == nullptr || *licence_name != kLicenceName || licence_url == nullptr ||
      (*licence_url != kLicenceUrl && *licence_url != kLicenceDeedUrl) || site == nullptr || *site != "itwiki" ||
      page_title == nullptr || underscored(*page_title) != underscored(*title)) {
    return SynopsisNotFound{};
  }

  auto check = wikimedia_get_json(client, parse_url(*revision, "templates|wikitext"), current);
  auto* checked = std::get_if<json::Value>(&check);
  if (checked == nullptr) return passed_on(std::move(check));
  // The notice check covers the templates and wikitext of the whole page, not just the plot, so a
  // notice anywhere in the article stops the lookup.
  if (!revision_matches(*checked, *revision) || reject_licence_text(*checked) != LicenceTextCheck::accept) {
    return SynopsisNotFound{};
  }

  auto toc = wikimedia_get_json(client, parse_url(*revision, "tocdata"), current);
  auto* contents = std::get_if<json::Value>(&toc);
  if (contents == nullptr) return passed_on(std::move(toc));
  if (!revision_matches(*contents, *revision)) return SynopsisNotFound{};
  // The section list is taken from `tocdata` when present, otherwise from directly under `parse`.
  const json::Value* sections = at(*contents, {"parse", "tocdata", "sections"});
  if (sections == nullptr) sections = at(*contents, {"parse", "sections"});
  if (sections == nullptr || !sections->is_array()) return SynopsisNotFound{};
  const json::Value* plot = nullptr;
  for (const auto& section : *sections->as_array()) {
    if (!is_plot_section(section, *title)) continue;
    // Two matching plot sections are ambiguous, so neither is used.
    if (plot != nullptr) return SynopsisNotFound{};
    // Points into the answer held by `toc`, which must stay alive and unchanged until the index
    // has been used.
    plot = &section;
  }
  if (plot == nullptr) return SynopsisNotFound{};
  const std::string* index = text_at(*plot, {"index"});
  // MediaWiki gives sections that come from templates an index such as "T-1"; only a plain number
  // is passed on as `section`.
  if (index == nullptr || !all_digits(*index)) return SynopsisUnavailable{};

  auto body = wikimedia_get_json(client, parse_url(*revision, "wikitext", *index), current);
  auto* section_text = std::get_if<json::Value>(&body);
  if (section_text == nullptr) return passed_on(std::move(body));
  if (!revision_matches(*section_text, *revision)) return SynopsisNotFound{};
  const std::string* wikitext = text_at(*section_text, {"parse", "wikitext", "*"});
  if (wikitext == nullptr) return SynopsisUnavailable{};
  auto cleaned = clean_wikitext(*wikitext);
  if (!cleaned) return SynopsisNotFound{};
  // The excerpt keeps the exact revision and the licence address as the record gave it, so the
  // attribution matches the text that was read.
  return Excerpt{std::move(*cleaned), std::string(link.article.href()), *revision, link.qid, *licence_url,
                 *licence_name};
}

}  // namespace keldo::metadata
