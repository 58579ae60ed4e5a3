/*
 * Parses a series page once into a flat list of elements, then lets separate readers fill one
 * result with the title, status, language, cover, outside references and episodes. Elements name
 * their parent by index and parents come first, so questions about ancestors are answered by
 * tables built in a single pass instead of repeated climbs. The title must be read before the
 * language, which falls back on it. A reader that finds nothing leaves a default or fallback, and
 * only the episode reader can fail the page.
 */
#include "catalogue/series_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "catalogue/providers.hpp"
#include "html/nodes.hpp"
#include "net/url/url.hpp"

namespace keldo::catalogue {

namespace {

using html::HtmlNode;
using html::HtmlNodes;

// The largest `std::size_t`, which cannot be the index of an element.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The page rules look for a few plain ASCII words in lower-cased element texts. No character outside ASCII
// lower-cases into the letters of those words except "İ", whose mapping carries a combining dot that no word
// holds, and white space never occurs inside the words searched this way; so comparing ASCII letters without case
// on the raw text answers as the lower-cased, blank-joined text would, without copying texts that an unclosed
// element made long.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word`: lower-case ASCII without white space.
bool contains_word(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && fold_ascii(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Whether the words of `text`, joined by single blanks, equal `expected` (ASCII letters without case when
// `ignore_case`). Stops at the first difference.
bool words_equal(std::string_view text, std::string_view expected, bool ignore_case) {
  std::size_t at = 0, pos = 0;
  bool started = false, pending_blank = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // The call moves `pos` past the character, so the bytes from `start` to `pos` are the ones
    // compared below. Bytes that do not decode are compared as they stand.
    const auto cp = base::decode_code_point(text, pos);
    if (cp && base::is_white_space(*cp)) {
      pending_blank = started;
      continue;
    }
    if (pending_blank) {
      if (at >= expected.size() || expected[at] != ' ') return false;
      ++at;
      pending_blank = false;
    }
    started = true;
    for (std::size_t b = start; b < pos; ++b, ++at) {
      if (at >= expected.size()) return false;
      const char c = ignore_case ? fold_ascii(text[b]) : text[b];
      const char e = ignore_case ? fold_ascii(expected[at]) : expected[at];
      if (c != e) return false;
    }
  }
  // Text that ran out early, such as "in" against "in corso", fails here.
  return at == expected.size();
}

bool attr_is(const HtmlNode& node, std::string_view name, std::string_view value) {
  const auto v = html::element_attr(node, name);
  return v && *v == value;
}

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// Index of the first element for which `pred` holds, or kNone.
template <class Pred>
std::size_t first_index(const HtmlNodes& nodes, Pred&& pred) {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (pred(nodes[i])) return i;
  return kNone;
}

// For every element, whether it lies inside `ancestor`. One pass: parents always come first.
std::vector<bool> inside_of(const HtmlNodes& nodes, std::size_t ancestor) {
  std::vector<bool> inside(nodes.size(), false);
  if (ancestor == kNone) return inside;
  for (std::size_t i = ancestor + 1; i < nodes.size(); ++i) {
    const auto parent = nodes[i].parent;
    inside[i] = parent && (*parent == ancestor || inside[*parent]);
  }
  return inside;
}

// For every element, whether it or one of its ancestors satisfies `pred`. One pass, as above.
template <class Pred>
std::vector<bool> within(const HtmlNodes& nodes, Pred&& pred) {
  std::vector<bool> out(nodes.size(), false);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto parent = nodes[i].parent;
    out[i] = pred(nodes[i]) || (parent && out[*parent]);
  }
  return out;
}

// For every element, one past the index of its last descendant: the nodes started while it was open follow it.
std::vector<std::size_t> subtree_ends(const HtmlNodes& nodes) {
  std::vector<std::size_t> ends(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) ends[i] = i + 1;
  // Going backwards, an element's own end is final before it is passed to its parent. With 1
  // inside 0 and 2 inside 1, the ends start as 1, 2, 3 and all become 3.
  for (std::size_t i = nodes.size(); i-- > 0;)
    if (const auto parent = nodes[i].parent) ends[*parent] = std::max(ends[*parent], ends[i]);
  return ends;
}

// ---------------------------------------------------------------------------------------------------------------
// Title

std::string read_title(const HtmlNodes& nodes) {
  for (const auto& n : nodes) {
    if (n.name == "h1" && attr_is(n, "id", "anime-title")) {
      std::string text = html::node_text(n);
      if (!text.empty()) return text;
      // Only the first matching heading is asked; when it is empty the search moves on to the next
      // source, not to another heading.
      break;
    }
  }
  for (const auto& n : nodes) {
    if (n.name == "meta" && attr_is(n, "property", "og:title")) {
      const auto content = html::element_attr(n, "content");
      // An element without `content` is passed over, while one with blank content ends this source
      // at the break below.
      if (!content) continue;
      const auto trimmed = base::trim(*content);
      if (!trimmed.empty()) return std::string(trimmed);
      break;
    }
  }
  for (const auto& n : nodes) {
    if (n.name == "title") {
      const std::string text = html::node_text(n);
      // "Name | Site" gives "Name". Without a bar `find` returns npos and the whole text is kept.
      // The first title element decides, even when the result is empty.
      return std::string(base::trim(std::string_view(text).substr(0, text.find('|'))));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Status

void read_status(const HtmlNodes& nodes, ScrapedSeries& out) {
  const std::size_t widget = first_index(nodes, [](const HtmlNode& n) {
    return n.name == "div" && html::element_has_class(n, "widget") && html::element_has_class(n, "info");
  });
  if (widget == kNone) return;
  const auto inside = inside_of(nodes, widget);

  // For each element, the next later element with the same parent, and the next later dd with the same parent:
  // one backward pass keeps the nearest one seen per parent.
  std::vector<std::size_t> next_sibling(nodes.size(), kNone), next_dd(nodes.size(), kNone);
  {
    std::vector<std::size_t> last_child(nodes.size(), kNone), last_dd(nodes.size(), kNone);
    for (std::size_t i = nodes.size(); i-- > 0;) {
      const auto parent = nodes[i].parent;
      if (!parent) continue;
      // Both tables are read before this element is entered below; otherwise an element would
      // become its own next sibling.
      next_sibling[i] = last_child[*parent];
      next_dd[i] = last_dd[*parent];
      last_child[*parent] = i;
      if (nodes[i].name == "dd") last_dd[*parent] = i;
    }
  }

  std::vector<std::size_t> rows;
  for (std::size_t i = widget + 1; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    // The parent test guards the dereference on the next line.
    if (!inside[i] || n.name != "dt" || !n.parent) continue;
    const HtmlNode& dl = nodes[*n.parent];
    if (dl.name != "dl" || !html::element_has_class(dl, "meta")) continue;
    if (words_equal(n.text, "Stato:", false)) rows.push_back(i);
  }

  bool seen_finished = false, seen_airing = false;
  for (const auto row : rows) {
    // Strict reading: the value must be the very next sibling and its whole text must match, so
    // "finito nel 2020" settles nothing here.
    const std::size_t next = next_sibling[row];
    if (next == kNone || nodes[next].name != "dd") continue;
    if (words_equal(nodes[next].text, "finito", true)) seen_finished = true;
    if (words_equal(nodes[next].text, "in corso", true)) seen_airing = true;
  }
  // Set only when the rows agree. With neither word, or with both, the field keeps its initial
  // value, so an unclear page is not taken for a finished or an airing series.
  if (seen_finished != seen_airing) out.source_complete = seen_finished;

  for (const auto row : rows) {
    // Loose reading: other elements may stand between label and value, and "finito" may be part of
    // a longer text such as "finito nel 2020".
    const std::size_t dd = next_dd[row];
    if (dd == kNone) continue;
    if (contains_word(nodes[dd].text, "finito")) {
      out.status = "finito";
      return;
    }
    // "in corso" holds a blank, which the raw search cannot match across a line break, so the text
    // is taken from `node_text` here. The break ends the rows but still leaves the link below a
    // chance to set the status.
    if (contains(ascii_lower(html::node_text(nodes[dd])), "in corso")) break;
  }
  // Last resort: a link to the filter for finished series anywhere in the widget. If it is absent
  // too, `status` is left as it was.
  for (std::size_t i = widget + 1; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    if (inside[i] && n.name == "a" && attr_is(n, "href", "/filter?status=1") &&
        contains_word(n.text, "finito")) {
      out.status = "finito";
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Language

std::optional<std::string> language_in(std::string_view text) {
  const bool ita = contains_word(text, "ita");
  if (ita && contains_word(text, "sub")) return "sub ita";
  if (ita) return "ita";
  return std::nullopt;
}

void read_language(const HtmlNodes& nodes, ScrapedSeries& out) {
  // Set before the search so that the early returns below keep it; reaching the fallback at the
  // end overwrites it.
  out.language_evidence = LanguageEvidence::observed;
  for (const auto& n : nodes) {
    if (n.name == "meta" && attr_is(n, "name", "language")) {
      if (const auto content = html::element_attr(n, "content")) {
        if (auto language = language_in(*content)) {
          out.language = std::move(*language);
          return;
        }
      }
      // Only the first language element is asked; if it names no known language, the info box is
      // tried next.
      break;
    }
  }
  const std::size_t info =
      first_index(nodes, [](const HtmlNode& n) { return n.name == "div" && html::element_has_class(n, "anime-info"); });
  if (info != kNone) {
    const auto inside = inside_of(nodes, info);
    // `ends[i] - 1` is the last descendant of item i, so after the loop's own increment the scan
    // resumes at the first element outside that item.
    const auto ends = subtree_ends(nodes);
    for (std::size_t i = info + 1; i < nodes.size(); ++i) {
      if (!inside[i] || nodes[i].name != "li") continue;
      const std::string_view text = nodes[i].text;
      // The item must also mention audio, so that "ita" in some other entry of the list is not
      // read as the language.
      if (contains_word(text, "audio")) {
        if (auto language = language_in(text)) {
          out.language = std::move(*language);
          return;
        }
      }
      // A descendant's text is a stretch of this one: lacking a word here, it lacks it too. Skipping them keeps
      // a list of unclosed items (each nested in the one before) from costing the square of the page.
      i = ends[i] - 1;
    }
  }
  out.language_evidence = LanguageEvidence::fallback;
  // Needs `out.title`, so the title must be read first. The comparison ignores case: "Name (ITA)"
  // gives "ita", and any title without that mark gives "sub ita".
  out.language = contains_word(out.title, "(ita)") ? "ita" : "sub ita";
}

// ---------------------------------------------------------------------------------------------------------------
// Cover

bool has_any_class(const HtmlNode& node, std::span<const std::string_view> classes) {
  return std::any_of(classes.begin(), classes.end(),
                     [&](std::string_view c) { return html::element_has_class(node, c); });
}

bool rel_holds_image_src(std::string_view rel) {
  // `rel` is a list of words, so "icon image_src" matches while "my_image_src" does not.
  for (const auto token : base::split_white_space(rel))
    if (ascii_lower(token) == "image_src") return true;
  return false;
}

// Tries page metadata, then a link element, then pictures in the page. The result is a view and
// not a copy; the caller resolves it while `nodes` is still alive.
std::optional<std::string_view> cover_candidate(const HtmlNodes& nodes) {
  for (const auto& n : nodes) {
    if (n.name != "meta") continue;
    const auto content = html::element_attr(n, "content");
    // Blank values are skipped instead of ending the search, so a later element can still supply
    // the address.
    if (!content || is_blank(*content)) continue;
    // The three markings rank equally: the first element in page order wins, whichever it carries.
    if (attr_is(n, "property", "og:image") || attr_is(n, "name", "twitter:image") || attr_is(n, "itemprop", "image"))
      return content;
  }
  for (const auto& n : nodes) {
    if (n.name != "link") continue;
    const auto rel = html::element_attr(n, "rel");
    const auto href = html::element_attr(n, "href");
    if (rel && href && rel_holds_image_src(*rel) && !is_blank(*href)) return href;
  }
  static constexpr std::array<std::string_view, 5> kImageClasses = {"cover-anime", "anime-cover", "anime-poster",
                                                                    "cover", "poster"};
  static constexpr std::array<std::string_view, 5> kFrameClasses = {"cover-anime", "anime-cover", "anime-poster",
                                                                    "anime-thumb", "poster"};
  const auto in_frame =
      within(nodes, [](const HtmlNode& n) { return n.name == "div" && has_any_class(n, kFrameClasses); });
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    if (n.name != "img") continue;
    // Asking about the parent is enough: the table already covers all its ancestors, and an `img`
    // can never be a frame itself because frames are `div` elements.
    const bool framed = n.parent && in_frame[*n.parent];
    if (!framed && !has_any_class(n, kImageClasses)) continue;
    // Lazy-loading pages often keep the real address in a data attribute and a placeholder in
    // `src`, so `src` is read last. If all three are blank, the next picture is tried.
    for (const char* name : {"data-original", "data-src", "src"}) {
      const auto value = html::element_attr(n, name);
      if (value && !is_blank(*value)) return value;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Outside references

enum class LinkPlace : std::uint8_t { undecided, player, excluded };

// These are substring tests, so "sidebar-left" also counts. The player test comes first: an
// element with the classes "player sidebar" is a player.
LinkPlace own_place(const HtmlNode& n) {
  const auto id = html::element_attr(n, "id");
  const auto cls = html::element_attr(n, "class");
  const std::string lowered_class = cls ? ascii_lower(*cls) : std::string();
  if ((id && contains(ascii_lower(*id), "player")) || contains(lowered_class, "player")) return LinkPlace::player;
  if (n.name == "aside" || contains(lowered_class, "correlat") || contains(lowered_class, "related") ||
      contains(lowered_class, "sidebar"))
    return LinkPlace::excluded;
  return LinkPlace::undecided;
}

struct ReferenceSet {
  std::optional<SourceReference> first;
  bool conflict = false;

  // Repeats of one id are harmless and the first address is kept: ids 5, 5 give no conflict, 5, 7
  // do. Once set, the conflict stays.
  void add(SourceReference ref) {
    if (!first)
      first = std::move(ref);
    else if (first->id != ref.id)
      conflict = true;
  }
  // On a conflict `result` is left alone, so neither id is preferred. The reference is moved out,
  // so this is called once, after the last `add`.
  void settle(std::optional<SourceReference>& result, bool& conflict_flag) {
    conflict_flag = conflict;
    if (!conflict) result = std::move(first);
  }
};

void read_references(const HtmlNodes& nodes, ScrapedSeries& out) {
  // The verdict of the walk that starts at each element: its own mark, else its parent's verdict; an element
  // without parent ends the walk excluded.
  std::vector<LinkPlace> walk(nodes.size(), LinkPlace::excluded);
  // The nearest mark wins: a link in an `aside` within the player is excluded, and one in a player
  // within an `aside` is read.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const LinkPlace own = own_place(nodes[i]);
    if (own != LinkPlace::undecided)
      walk[i] = own;
    else
      walk[i] = nodes[i].parent ? walk[*nodes[i].parent] : LinkPlace::excluded;
  }
  ReferenceSet anilist, myanimelist;
  for (const auto& n : nodes) {
    // The walk starts at the parent, so a mark on the link itself has no effect.
    if (n.name != "a" || !n.parent || walk[*n.parent] != LinkPlace::player) continue;
    const auto href = html::element_attr(n, "href");
    if (!href) continue;
    // The whole link text must be the site's name, and the address must then lead to that same
    // site; a link that passes one test but not the other adds nothing.
    if (words_equal(n.text, "anilist", true)) {
      if (auto ref = parse_source_reference(*href, kAniListHost)) anilist.add(std::move(*ref));
    } else if (words_equal(n.text, "myanimelist", true)) {
      if (auto ref = parse_source_reference(*href, kMyAnimeListHost)) myanimelist.add(std::move(*ref));
    }
  }
  anilist.settle(out.anilist, out.anilist_conflict);
  myanimelist.settle(out.myanimelist, out.myanimelist_conflict);
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// "+21" gives 21; "-3", "0", an empty text and a number beyond the signed 64-bit range give
// nothing.
std::optional<std::int64_t> parse_positive_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || value < 1) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------------------------
// Episodes

constexpr std::size_t kMaxEpisodeTitleCodePoints = 1000;

// The attributes outrank the link text by being present, even when blank: an empty
// `data-episode-title` yields no title and the others are not tried.
std::optional<std::string> episode_title(const HtmlNode& link, const EpisodeKey& number) {
  std::string_view raw;
  if (const auto a = html::element_attr(link, "data-episode-title"))
    raw = *a;
  else if (const auto b = html::element_attr(link, "data-title"))
    raw = *b;
  else
    raw = link.text;
  // A link's text holds the text of every element nested in it; on a page of unclosed links that is the rest
  // of the page, once per link. Bounding it first keeps the work linear in the page (real titles are far shorter).
  raw = base::truncate_code_points(raw, kMaxEpisodeTitleCodePoints);
  const std::string_view trimmed = base::trim(raw);
  if (trimmed.empty()) return std::nullopt;

  // A title that only repeats the number is dropped. For number "5", "Ep. 5" becomes "ep 5", which
  // is the prefix "ep " plus "5".
  std::string undotted = ascii_lower(trimmed);
  std::erase(undotted, '.');
  const std::string comparison = html::collapse_white_space(undotted);
  const std::string key = ascii_lower(base::trim(number));
  for (std::string_view prefix : {"", "episodio ", "episode ", "ep "}) {
    // The three tests together mean equality with prefix plus key; the length test is what keeps
    // "Episodio 5 finale" as a real title.
    if (comparison.size() == prefix.size() + key.size() && comparison.starts_with(prefix) &&
        comparison.ends_with(key))
      return std::nullopt;
  }
  // Built from the trimmed text, not from the comparison copy, so capitals and dots survive.
  return html::collapse_white_space(trimmed);
}

bool sorts_before(const ScrapedEpisode& a, const ScrapedEpisode& b) {
  // IEEE total order on the values, which are never NaN here: only the zeros need the sign.
  if (a.sort_value != b.sort_value) return a.sort_value < b.sort_value;
  const bool a_neg = std::signbit(a.sort_value), b_neg = std::signbit(b.sort_value);
  if (a_neg != b_neg) return a_neg;
  // Numbers that share a value, such as those that could not be parsed and count as 0, are ordered
  // by their text. Numbers are distinct in the list, so the order is complete.
  return a.number < b.number;
}

base::Result<void> read_episodes(const HtmlNodes& nodes, std::string_view page_url, ScrapedSeries& out) {
  const std::size_t servers = first_index(nodes, [](const HtmlNode& n) {
    return n.name == "div" && html::element_has_class(n, "widget") && html::element_has_class(n, "servers");
  });
  // A page without the server list is a series without episodes, not an error.
  if (servers == kNone) return {};
  const auto inside = inside_of(nodes, servers);
  std::unordered_set<std::string> taken;
  // The page address is parsed once, when the first episode needs it.
  std::optional<net::Url> page;
  for (std::size_t i = servers + 1; i < nodes.size(); ++i) {
    const HtmlNode& n = nodes[i];
    if (!inside[i] || n.name != "a") continue;
    const auto value = html::element_attr(n, "data-episode-num");
    if (!value) continue;
    // `number` is the trimmed key that identifies an episode, while `raw_number` keeps the label
    // as written, apart from outer blanks.
    SourceEpisodeLabel label{trim_episode_number(*value), std::string(base::trim(*value))};
    // Copied, not moved, because the label is still needed below. It is added before the duplicate
    // test, so a number listed by two servers gives two labels and one episode.
    out.source_episode_labels.push_back(label);
    // The first link of a number wins; later ones only count as labels.
    if (!taken.insert(label.number).second) continue;

    ScrapedEpisode episode;
    // The sort value and title read `label.number`, so they must be computed before it is moved
    // into the episode further down.
    episode.sort_value = episode_sort_value(label.number);
    episode.title = episode_title(n, label.number);
    if (!page) {
      auto parsed = net::Url::parse(page_url);
      // A bad page address is noticed only here, so a page without episode links parses
      // successfully whatever address is given.
      if (!parsed) return std::unexpected(parsed.error());
      page = std::move(*parsed);
    }
    // A link without `href` is treated as empty and resolves to the page's own address.
    auto url = join_page_url(*page, html::element_attr(n, "href").value_or(""));
    // One episode address that cannot be resolved fails the whole page, so a partial episode list
    // is never returned as complete.
    if (!url) return std::unexpected(url.error());
    episode.url = std::move(*url);
    episode.number = std::move(label.number);
    episode.raw_number = std::move(label.raw_number);
    out.episodes.push_back(std::move(episode));
  }
  if (out.episodes.size() >= 2) std::stable_sort(out.episodes.begin(), out.episodes.end(), sorts_before);
  return {};
}

}  // namespace

double episode_sort_value(std::string_view text) {
  const auto value = parse_decimal_float(base::trim(text));
  // Text that is no number, or not a finite one, sorts as 0. This keeps NaN out of `sorts_before`,
  // where it would break the ordering that the sort relies on.
  return value && std::isfinite(*value) ? *value : 0.0;
}

// A path such as "/anime/21/Some_Title" on the given host yields id 21; what follows the id is
// ignored. The address is parsed without a base, so a relative link gives nothing.
std::optional<SourceReference> parse_source_reference(std::string_view href, std::string_view host) {
  const auto url = net::Url::parse(href);
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (url->has_credentials() || !url->has_host()) return std::nullopt;
  const std::string_view name = url->hostname();
  if (!ascii_iequals(name, host) && !(name.size() == host.size() + 4 && ascii_iequals(name.substr(0, 4), "www.") &&
                                      ascii_iequals(name.substr(4), host)))
    return std::nullopt;
  std::string_view path = url->pathname();
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  // "/anime" alone has no second segment and so no id.
  if (slash == std::string_view::npos) return std::nullopt;
  if (!ascii_iequals(path.substr(0, slash), "anime")) return std::nullopt;
  std::string_view second = path.substr(slash + 1);
  // Without another slash `find` returns npos and the rest of the path is the segment.
  second = second.substr(0, second.find('/'));
  const auto id = parse_positive_id(second);
  if (!id) return std::nullopt;
  // The address is kept as serialised, with its query and trailing parts; comparisons between
  // references use the id alone.
  return SourceReference{*id, std::string(url->href())};
}

base::Result<ScrapedSeries> parse_series_page(std::string_view html_text, std::string_view page_url) {
  const HtmlNodes nodes = html::parse_html(html_text);
  ScrapedSeries out;
  out.title = read_title(nodes);
  out.title_found = !out.title.empty();
  read_status(nodes, out);
  read_language(nodes, out);
  if (const auto candidate = cover_candidate(nodes)) {
    // A cover address that does not resolve is dropped without failing the page, unlike an episode
    // address.
    if (auto resolved = join_page_url(page_url, *candidate)) out.poster_url = std::move(*resolved);
  }
  read_references(nodes, out);
  // The episode reader may already have added entries to `out` when it fails; returning the error
  // discards them with the rest of the result.
  if (auto episodes = read_episodes(nodes, page_url, out); !episodes) return std::unexpected(episodes.error());
  return out;
}

}  // namespace keldo::catalogue
