// A page as one flat list of elements, and the small predicates the page readers search it with.
//
// `parse_html` tokenizes a page and keeps, for every start tag, one `HtmlNode`: the index of the element that
// was open around it, its name, its attributes, and all character data that arrived while it was open (its
// descendants' text included). Nesting follows the page's explicit tags and nothing else: no end tag is
// implied, a missing end tag leaves the element open until an end tag of it or of an enclosing element, and
// elements still open at the end simply stay open. Void elements ("br", "img", ...) and self-closing tags open
// nothing; "title" and "textarea" switch the tokenizer to RCDATA, "style", "xmp", "iframe", "noembed" and
// "noframes" to RAWTEXT, "script" to script data and "plaintext" to PLAINTEXT, and are opened even when written
// self-closing.
//
// Memory: the text of all elements lives in one shared buffer, in document order; an element's text is the
// stretch of that buffer written between its start and its end, so deep nesting costs nothing extra.
//
// Ownership: the views inside the nodes (name, text, attributes) point into storage owned by the `HtmlNodes`
// list. They stay valid as long as the list or any copy of it lives (copies share the storage, which is never
// changed after parsing); a node copied out of the list must not outlive it. Lists can be read from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldo::html {

struct HtmlAttribute {
  std::string_view name;   // local name only, ASCII letters lower-cased
  std::string_view value;  // character references decoded
};

// The attributes of one element. A name occurs at most once (a repeated attribute keeps its first value);
// callers must not rely on the order.
class HtmlAttributes {
 public:
  HtmlAttributes() = default;
  HtmlAttributes(const HtmlAttribute* first, std::size_t count) : first_(first), count_(count) {}

  const HtmlAttribute* begin() const { return first_; }
  const HtmlAttribute* end() const { return first_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  std::optional<std::string_view> find(std::string_view name) const {
    for (const auto& a : *this)
      if (a.name == name) return a.value;
    return std::nullopt;
  }
  bool contains(std::string_view name) const { return find(name).has_value(); }

 private:
  const HtmlAttribute* first_ = nullptr;
  std::size_t count_ = 0;
};

struct HtmlNode {
  // Index of the element on top of the open-element stack when this one started; none at the top level.
  // Always smaller than the node's own index.
  std::optional<std::size_t> parent;
  std::string_view name;  // as the tokenizer delivers it: ASCII letters lower-cased
  std::string_view text;  // all character data while the element was open, references decoded
  HtmlAttributes attributes;
};

// The elements of one page in the order of their start tags; a node's index is its position.
class HtmlNodes {
 public:
  HtmlNodes() = default;

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const HtmlNode& operator[](std::size_t i) const { return nodes_[i]; }
  const HtmlNode* begin() const { return nodes_.data(); }
  const HtmlNode* end() const { return nodes_.data() + nodes_.size(); }
  std::span<const HtmlNode> all() const { return nodes_; }
  operator std::span<const HtmlNode>() const { return nodes_; }  // NOLINT: a list reads as its nodes

  // Index of `node`, which must be an element of this list.
  std::size_t index_of(const HtmlNode& node) const { return static_cast<std::size_t>(&node - nodes_.data()); }

  struct Storage;

 private:
  friend HtmlNodes parse_html(std::string_view text);
  std::shared_ptr<const Storage> storage_;
  std::span<const HtmlNode> nodes_;
};

// Tokenizes the whole page and returns its elements. Never fails: malformed markup is read as the WHATWG
// tokenizer reads it. A leading byte-order mark is dropped. The page must be shorter than 4 GiB (element
// indices are 32-bit inside); callers cap what they fetch far below that.
HtmlNodes parse_html(std::string_view text);

// The value of the attribute `name` (exact, case-sensitive), if the element has it.
std::optional<std::string_view> element_attr(const HtmlNode& node, std::string_view name);

// The element's text with its words (split at Unicode white space) joined by single blanks.
std::string node_text(const HtmlNode& node);

// True when the "class" attribute, split at Unicode white space, holds `class_name` exactly.
bool element_has_class(const HtmlNode& node, std::string_view class_name);

// True when `ancestor` is reached by following parents upwards from `node`; a node is not its own ancestor.
bool has_ancestor(std::span<const HtmlNode> nodes, std::size_t node, std::size_t ancestor);

// The words of `text` (split at Unicode white space) joined by single blanks; empty when there are none.
std::string collapse_white_space(std::string_view text);

// The comparison form of a title: full Unicode lower-case mapping, then the words joined by single blanks.
// Titles of series, folders and files are all compared in this one form.
std::string fold_text(std::string_view text);

// Text read from an outside page made fit to store: control characters other than tab and line feed removed
// (U+0000..U+0008, U+000B..U+001F, U+007F..U+009F), the words joined by single blanks, then at most `maximum`
// characters (code points, never a cut sequence) kept.
std::string clean_page_text(std::string_view text, std::size_t maximum);

}  // namespace keldo::html
