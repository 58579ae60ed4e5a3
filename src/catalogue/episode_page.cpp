/*
 * Turns the HTML of an episode page into a link or a described request, and the services' JSON
 * answers into one media address. Each reader that takes a page parses it afresh, picks elements
 * by a fixed priority and joins what it finds with the page address; no call depends on an earlier
 * one. Both request builders need an episode id and a token that passes `is_sendable_csrf_token`,
 * and give nothing without them. `episode_info_grabber_url` then reads the answer to the request
 * from `episode_info_request`, and `download_links_from_json` the answer to the one from
 * `download_api_request`.
 */
#include "catalogue/episode_page.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "catalogue/providers.hpp"
#include "html/nodes.hpp"

namespace keldo::catalogue {

namespace {

using html::HtmlNode;
using html::HtmlNodes;

using LinkResult = base::Result<std::optional<std::string>>;

bool attr_is(const HtmlNode& node, std::string_view name, std::string_view value) {
  const auto v = html::element_attr(node, name);
  return v && *v == value;
}

// The href of `link` joined with the page address; nothing when the link has no href.
LinkResult joined_href(std::string_view page_url, const HtmlNode& link) {
  const auto href = html::element_attr(link, "href");
  if (!href) return std::optional<std::string>{};
  auto joined = join_page_url(page_url, *href);
  if (!joined) return std::unexpected(joined.error());
  return std::optional<std::string>(std::move(*joined));
}

// The result points into `nodes`, so the list must outlive it.
const HtmlNode* first_link_with_id(const HtmlNodes& nodes, std::string_view id) {
  for (const auto& n : nodes)
    if (n.name == "a" && attr_is(n, "id", id)) return &n;
  return nullptr;
}

// For every element, whether it lies inside an element with class "episode". Parents come first in the list.
std::vector<bool> inside_episode(const HtmlNodes& nodes) {
  std::vector<bool> inside(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // One forward pass is enough because a parent's flag is final before its children are reached.
    // The element that carries the class is not inside itself: a link with class "episode" counts
    // only when an ancestor has the class too.
    const auto parent = nodes[i].parent;
    inside[i] = parent && (inside[*parent] || html::element_has_class(nodes[*parent], "episode"));
  }
  return inside;
}

// Three passes over the whole page, strongest hint first: the active episode link, the player box,
// then any episode link. An active link near the bottom therefore beats a player box at the top.
std::optional<std::string_view> episode_data_id(const HtmlNodes& nodes) {
  const auto inside = inside_episode(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    if (n.name == "a" && inside[i] && html::element_has_class(n, "active"))
      if (const auto id = html::element_attr(n, "data-id")) return id;
  }
  for (const auto& n : nodes)
    if (html::element_has_class(n, "player-box"))
      if (const auto id = html::element_attr(n, "data-id")) return id;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    if (n.name == "a" && inside[i])
      if (const auto id = html::element_attr(n, "data-id")) return id;
  }
  return std::nullopt;
}

// The token assignment a page script makes. The blanks around "=" are Unicode white space, spelled out because
// RE2's \s is ASCII only.
const RE2& script_token_pattern() {
  // Compiled once, on first use, and shared by all threads. The value ends at the first quote of
  // either kind and needs at least one character, so an assignment of "" does not match.
  static const RE2 pattern(
      "(?:window\\.)?csrfToken"
      "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*="
      "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]*"
      "[\"']([^\"']+)[\"']");
  return pattern;
}

// A script assignment wins over the meta elements, and a meta found by id anywhere in the page
// wins over one found by name. A token from a script is a view into `html_text`, not a copy.
std::optional<std::string_view> page_token(std::string_view html_text, const HtmlNodes& nodes) {
  re2::StringPiece captured;
  if (RE2::PartialMatch(re2::StringPiece(html_text.data(), html_text.size()), script_token_pattern(), &captured))
    return std::string_view(captured.data(), captured.size());
  const HtmlNode* meta = nullptr;
  for (const auto& n : nodes)
    if (n.name == "meta" && attr_is(n, "id", "csrf-token")) {
      meta = &n;
      break;
    }
  if (!meta)
    for (const auto& n : nodes)
      if (n.name == "meta" && attr_is(n, "name", "csrf-token")) {
        meta = &n;
        break;
      }
  // The choice of element is final: a meta found by id but lacking content gives nothing, even
  // when another one is named "csrf-token".
  if (!meta) return std::nullopt;
  return html::element_attr(*meta, "content");
}

// The id becomes part of a URL path in `download_api_request`. The accepted characters leave out
// "/", ".", "%" and "?", so it stays one path segment without escaping: "ab-12_X" passes, "../x"
// does not.
bool is_episode_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxEpisodeIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The first http(s) string among the members `names` of `object`.
std::optional<std::string> first_http_member(const base::json::Object& object,
                                             std::initializer_list<std::string_view> names) {
  // The order of `names` decides, not the order in the object. A member that is absent, not a
  // string or not an http(s) address passes the turn to the next name.
  for (const auto name : names) {
    const auto* value = object.find(name);
    const std::string* text = value ? value->as_string() : nullptr;
    if (text && is_http_url(*text)) return *text;
  }
  return std::nullopt;
}

// The object's members in ascending byte order of their names.
std::vector<const base::json::Object::Member*> sorted_members(const base::json::Object& object) {
  std::vector<const base::json::Object::Member*> out;
  out.reserve(object.size());
  for (const auto& m : object) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

bool is_sendable_csrf_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxCsrfTokenBytes) return false;
  std::size_t i = 0;
  while (i < token.size()) {
    // Decoding moves `i` past the character, which is what advances the loop. The test works on
    // code points because single bytes would mislead: "À" is C3 80 in UTF-8, and its second byte
    // alone would look like a control character.
    const auto cp = base::decode_code_point(token, i);
    // A broken sequence is no character we could send as it stands.
    if (!cp) return false;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

LinkResult download_button_link(std::string_view page_url, std::string_view html_text) {
  const HtmlNodes nodes = html::parse_html(html_text);
  // The first link found settles the result: if it has no href the answer is nothing, and the
  // remaining ids are not tried.
  for (const auto id : {"downloadLink", "alternativeDownloadLink", "customDownloadButton"})
    if (const HtmlNode* link = first_link_with_id(nodes, id)) return joined_href(page_url, *link);
  return std::optional<std::string>{};
}

LinkResult labelled_download_link(std::string_view page_url, std::string_view html_text) {
  const HtmlNodes nodes = html::parse_html(html_text);
  for (const auto& n : nodes)
    if (n.name == "a" && n.text.find("Scarica") != std::string_view::npos) return joined_href(page_url, n);
  return std::optional<std::string>{};
}

base::Result<std::optional<EpisodeInfoRequest>> episode_info_request(std::string_view page_url,
                                                                      std::string_view html_text) {
  const HtmlNodes nodes = html::parse_html(html_text);
  const auto id = episode_data_id(nodes);
  const auto token = page_token(html_text, nodes);
  // The token travels as a request header: one with a line break would smuggle in headers of its own.
  if (!id || !token || !is_sendable_csrf_token(*token)) return std::optional<EpisodeInfoRequest>{};
  // The leading slash replaces the page's whole path, so the request goes to the root of the host
  // however deep the page lies.
  auto url = join_page_url(page_url, "/api/episode/info");
  if (!url) return std::unexpected(url.error());
  EpisodeInfoRequest request;
  request.url = std::move(*url);
  request.query = {{"id", std::string(*id)}, {"alt", "0"}};
  request.headers = {{"CSRF-Token", std::string(*token)},
                     {"Referer", std::string(page_url)},
                     {"X-Requested-With", "XMLHttpRequest"},
                     {"Accept", "application/json"}};
  return std::optional(std::move(request));
}

std::optional<std::string> episode_info_grabber_url(std::string_view answer_text) {
  const auto answer = base::json::parse(answer_text);
  const auto* object = answer ? answer->as_object() : nullptr;
  if (!object) return std::nullopt;
  return first_http_member(*object, {"grabber"});
}

base::Result<std::optional<DownloadApiRequest>> download_api_request(std::string_view page_url,
                                                                      std::string_view html_text) {
  const HtmlNodes nodes = html::parse_html(html_text);
  const HtmlNode* link = nullptr;
  for (const auto& n : nodes)
    if (n.name == "a" && html::element_has_class(n, "active") && html::element_attr(n, "data-episode-id")) {
      link = &n;
      break;
    }
  if (!link)
    for (const auto& n : nodes)
      if (n.name == "a" && html::element_attr(n, "data-episode-id")) {
        link = &n;
        break;
      }
  if (!link) return std::optional<DownloadApiRequest>{};
  // The dereference is sound because both searches above accept only links that have this
  // attribute.
  const std::string_view id = *html::element_attr(*link, "data-episode-id");
  // An id that does not qualify ends the attempt; no other link is tried.
  if (!is_episode_id(id)) return std::optional<DownloadApiRequest>{};

  std::optional<std::string_view> token;
  for (const auto& n : nodes) {
    if (n.name != "meta") continue;
    // The name counts only when the element has no id: a meta with id "x" and name "csrf-token" is
    // skipped.
    const auto named = html::element_attr(n, "id") ? html::element_attr(n, "id") : html::element_attr(n, "name");
    if (!named || *named != "csrf-token") continue;
    // The assignment inside the condition is meant: a matching meta without content leaves `token`
    // empty and the search goes on to the next one, unlike in `page_token`.
    if ((token = html::element_attr(n, "content"))) break;
  }
  if (!token || !is_sendable_csrf_token(*token)) return std::optional<DownloadApiRequest>{};

  // Without a leading slash the path is resolved against the page's directory: a page at /play/one
  // gives /play/api/download/ followed by the id.
  auto url = join_page_url(page_url, "api/download/" + std::string(id));
  if (!url) return std::unexpected(url.error());
  DownloadApiRequest request;
  request.url = std::move(*url);
  request.csrf_token = std::string(*token);
  request.referer = std::string(page_url);
  if (const auto number = html::element_attr(*link, "data-episode-num"))
    request.episode_key = trim_episode_number(*number);
  return std::optional(std::move(request));
}

std::optional<std::string> download_links_from_json(std::string_view answer_text, std::string_view episode_text) {
  // Both sides go through `trim_episode_number`, so "5.0" asked for matches a member named "5",
  // while "05" does not.
  const EpisodeKey wanted = trim_episode_number(episode_text);
  const auto answer = base::json::parse(answer_text);
  const auto* object = answer ? answer->as_object() : nullptr;
  const auto* links_value = object ? object->find("links") : nullptr;
  const auto* links = links_value ? links_value->as_object() : nullptr;
  if (!links) return std::nullopt;
  for (const auto* server : sorted_members(*links)) {
    const auto* episodes = server->second.as_object();
    if (!episodes) continue;
    for (const auto* episode : sorted_members(*episodes)) {
      const auto* offer = episode->second.as_object();
      if (!offer || trim_episode_number(episode->first) != wanted) continue;
      // A matching episode without a usable address does not end the search; later names and
      // servers still get their turn.
      if (auto link = first_http_member(*offer, {"customDownload", "alternativeLink"})) return link;
    }
  }
  return std::nullopt;
}

}  // namespace keldo::catalogue
