#include "html/nodes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "html/tokenizer.hpp"

namespace keldo::html {

struct HtmlNodes::Storage {
  std::string text;   // every character of the page that arrived while some element was open, in order
  std::string names;  // each distinct tag name once, then attribute names and values
  std::vector<HtmlAttribute> attributes;
  std::vector<HtmlNode> nodes;
};

namespace {

using Storage = HtmlNodes::Storage;

constexpr std::string_view kVoidElements[] = {"area", "base",  "br",    "col",    "embed", "hr",    "img",
                                              "input", "link", "meta", "param", "source", "track", "wbr"};

std::optional<TokenizerState> raw_text_state(std::string_view name) {
  if (name == "title" || name == "textarea") return TokenizerState::rcdata;
  if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes")
    return TokenizerState::rawtext;
  if (name == "script") return TokenizerState::script_data;
  if (name == "plaintext") return TokenizerState::plaintext;
  return std::nullopt;
}

struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// One element while the page is read. Offsets, not views: the buffers still grow. Element indices fit 32 bits
// for any page below 4 GiB (a start tag takes at least three bytes); text offsets are full size, because
// decoded references can make the text a little longer than the page.
struct PendingNode {
  std::uint32_t parent;  // kNoParent when none
  std::uint32_t name_id;
  std::size_t text_begin;
  std::size_t text_end;
  std::size_t first_attribute;
  std::size_t attribute_count;
};

constexpr std::uint32_t kNoParent = UINT32_MAX;

// What a tag name means to the sink, decided once per distinct name.
struct NameInfo {
  Span span;
  std::optional<TokenizerState> raw_text;
  bool is_void = false;
  std::uint32_t open_count = 0;  // elements of this name on the open-element stack
};

// The page's text lives once in `text`: an element's text is the stretch written between its start tag and
// the end tag that closes it, because character data goes to every open element alike. Deep nesting of
// unclosed elements therefore costs one range per element, not one copy of the text per level.
class NodeSink final : public TokenSink {
 public:
  explicit NodeSink(Storage& storage) : s_(storage) {}

  std::optional<TokenizerState> on_tag(const Tag& tag) override {
    const std::uint32_t id = name_id(tag.name);
    if (tag.end_tag) {
      close(id);
      return std::nullopt;
    }
    PendingNode node{};
    node.parent = open_.empty() ? kNoParent : open_.back();
    node.name_id = id;
    node.text_begin = node.text_end = s_.text.size();
    node.first_attribute = attributes_.size();
    node.attribute_count = tag.attributes.size();
    for (const Attribute& a : tag.attributes) attributes_.push_back({append(a.name), append(a.value)});
    const auto index = static_cast<std::uint32_t>(pending_.size());
    pending_.push_back(node);

    NameInfo& info = names_[id];
    if (info.raw_text) {
      open(index, info);
      return info.raw_text;
    }
    if (!tag.self_closing && !info.is_void) open(index, info);
    return std::nullopt;
  }

  void on_characters(std::string_view text) override {
    if (!open_.empty()) s_.text.append(text);
  }

  // Turns the offsets into views once every buffer has its final place.
  void finish() {
    const std::size_t end = s_.text.size();
    for (std::uint32_t index : open_) pending_[index].text_end = end;
    open_.clear();

    s_.attributes.reserve(attributes_.size());
    for (const auto& [name, value] : attributes_) s_.attributes.push_back({view(name), view(value)});
    s_.nodes.reserve(pending_.size());
    for (const PendingNode& p : pending_) {
      HtmlNode node;
      if (p.parent != kNoParent) node.parent = p.parent;
      node.name = view(names_[p.name_id].span);
      node.text = std::string_view(s_.text).substr(p.text_begin, p.text_end - p.text_begin);
      node.attributes = HtmlAttributes(s_.attributes.data() + p.first_attribute, p.attribute_count);
      s_.nodes.push_back(node);
    }
  }

 private:
  Span append(std::string_view bytes) {
    Span span{s_.names.size(), bytes.size()};
    s_.names.append(bytes);
    return span;
  }
  std::string_view view(Span span) const { return std::string_view(s_.names).substr(span.offset, span.size); }

  std::uint32_t name_id(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    NameInfo info;
    info.span = append(name);
    info.raw_text = raw_text_state(name);
    for (std::string_view v : kVoidElements) info.is_void = info.is_void || v == name;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(info);
    ids_.emplace(std::string(name), id);
    return id;
  }

  void open(std::uint32_t index, NameInfo& info) {
    open_.push_back(index);
    ++info.open_count;
  }

  // The nearest open element of this name closes, with everything opened inside it; an end tag that matches
  // no open element changes nothing. The per-name count spares the stack walk for stray end tags, so every
  // step of the walk pops an element and the whole page costs at most one pop per start tag.
  void close(std::uint32_t id) {
    if (names_[id].open_count == 0) return;
    const std::size_t end = s_.text.size();
    for (;;) {
      const std::uint32_t index = open_.back();
      open_.pop_back();
      PendingNode& node = pending_[index];
      node.text_end = end;
      --names_[node.name_id].open_count;
      if (node.name_id == id) return;
    }
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Storage& s_;
  std::vector<PendingNode> pending_;
  std::vector<std::pair<Span, Span>> attributes_;
  std::vector<std::uint32_t> open_;
  std::vector<NameInfo> names_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
};

// ASCII bytes that are Unicode White_Space; other bytes of ASCII are not.
constexpr std::array<bool, 128> kAsciiSpace = [] {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\t\n\v\f\r ")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Calls `word` for each maximal run of non-white-space code points. ASCII is decided by table; anything else
// asks the Unicode property (a malformed byte counts as a non-space character).
template <typename Word>
void for_each_word(std::string_view text, Word word) {
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space;
    if (byte < 0x80) {
      space = kAsciiSpace[byte];
      ++pos;
    } else {
      auto cp = base::decode_code_point(text, pos);
      space = cp && base::is_white_space(*cp);
    }
    if (space) {
      if (start != std::string_view::npos) word(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) word(text.substr(start));
}

bool is_removed_control(char32_t cp) {
  return cp <= 0x08 || (cp >= 0x0B && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

HtmlNodes parse_html(std::string_view text) {
  auto storage = std::make_shared<HtmlNodes::Storage>();
  NodeSink sink(*storage);
  tokenize(text, sink);
  sink.finish();
  HtmlNodes nodes;
  nodes.nodes_ = storage->nodes;
  nodes.storage_ = std::move(storage);
  return nodes;
}

std::optional<std::string_view> element_attr(const HtmlNode& node, std::string_view name) {
  return node.attributes.find(name);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  });
  return out;
}

std::string node_text(const HtmlNode& node) { return collapse_white_space(node.text); }

bool element_has_class(const HtmlNode& node, std::string_view class_name) {
  const auto value = node.attributes.find("class");
  if (!value) return false;
  bool found = false;
  for_each_word(*value, [&](std::string_view token) { found = found || token == class_name; });
  return found;
}

bool has_ancestor(std::span<const HtmlNode> nodes, std::size_t node, std::size_t ancestor) {
  // Parents always have smaller indices, so the walk ends.
  for (auto parent = nodes[node].parent; parent; parent = nodes[*parent].parent)
    if (*parent == ancestor) return true;
  return false;
}

std::string fold_text(std::string_view text) { return collapse_white_space(base::to_lower(text)); }

std::string clean_page_text(std::string_view text, std::size_t maximum) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    const auto cp = base::decode_code_point(text, pos);
    if (!cp || !is_removed_control(*cp)) kept.append(text.substr(here, pos - here));
  }
  const std::string joined = collapse_white_space(kept);
  return std::string(base::truncate_code_points(joined, maximum));
}

}  // namespace keldo::html
