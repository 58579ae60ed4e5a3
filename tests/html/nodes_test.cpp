#include "html/nodes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "html/tokenizer.hpp"

namespace keldo::html {
namespace {

// What a node is, in a form that prints and compares.
struct Shape {
  std::optional<std::size_t> parent;
  std::string name;
  std::string text;
  std::map<std::string, std::string> attributes;

  friend bool operator==(const Shape&, const Shape&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Shape& s) {
    os << "{" << s.name << " parent=" << (s.parent ? std::to_string(*s.parent) : "none") << " text=\"" << s.text
       << "\"";
    for (const auto& [k, v] : s.attributes) os << " " << k << "=\"" << v << "\"";
    return os << "}";
  }
};

std::vector<Shape> shapes(const HtmlNodes& nodes) {
  std::vector<Shape> out;
  for (const HtmlNode& n : nodes) {
    Shape s{n.parent, std::string(n.name), std::string(n.text), {}};
    for (const auto& a : n.attributes) s.attributes.emplace(a.name, a.value);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Shape> parsed(std::string_view page) { return shapes(parse_html(page)); }

// The node model built the plain way: every run of characters copied into the text of each open element.
// The shared-buffer sink must give exactly the same nodes.
class CopyingSink final : public TokenSink {
 public:
  std::vector<Shape> nodes;

  std::optional<TokenizerState> on_tag(const Tag& tag) override {
    static const std::set<std::string_view> kVoid = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                     "input", "link", "meta", "param", "source", "track", "wbr"};
    static const std::map<std::string_view, TokenizerState> kRaw = {
        {"title", TokenizerState::rcdata},     {"textarea", TokenizerState::rcdata},
        {"style", TokenizerState::rawtext},    {"xmp", TokenizerState::rawtext},
        {"iframe", TokenizerState::rawtext},   {"noembed", TokenizerState::rawtext},
        {"noframes", TokenizerState::rawtext}, {"script", TokenizerState::script_data},
        {"plaintext", TokenizerState::plaintext}};
    const std::string name(tag.name);
    if (tag.end_tag) {
      for (std::size_t i = open_.size(); i-- > 0;)
        if (nodes[open_[i]].name == name) {
          open_.resize(i);
          break;
        }
      return std::nullopt;
    }
    Shape s;
    if (!open_.empty()) s.parent = open_.back();
    s.name = name;
    for (const auto& a : tag.attributes) s.attributes.emplace(a.name, a.value);
    nodes.push_back(std::move(s));
    if (auto raw = kRaw.find(name); raw != kRaw.end()) {
      open_.push_back(nodes.size() - 1);
      return raw->second;
    }
    if (!tag.self_closing && !kVoid.contains(name)) open_.push_back(nodes.size() - 1);
    return std::nullopt;
  }
  void on_characters(std::string_view text) override {
    for (std::size_t i : open_) nodes[i].text.append(text);
  }

 private:
  std::vector<std::size_t> open_;
};

std::vector<Shape> copied(std::string_view page) {
  CopyingSink sink;
  tokenize(page, sink);
  return sink.nodes;
}

Shape node(std::optional<std::size_t> parent, std::string name, std::string text,
           std::map<std::string, std::string> attributes = {}) {
  return Shape{parent, std::move(name), std::move(text), std::move(attributes)};
}

TEST(ParseHtml, NestingFollowsExplicitTagsOnly) {
  struct Case {
    std::string page;
    std::vector<Shape> nodes;
  };
  const std::vector<Case> cases = {
      {"<p>a<b>b</b>c</p>", {node({}, "p", "abc"), node(0, "b", "b")}},
      // No implied end tags: each li nests in the one before; the ul end tag closes all three.
      {"<ul><li>x<li>y</ul>z<i>", {node({}, "ul", "xy"), node(0, "li", "xy"), node(1, "li", "y"), node({}, "i", "")}},
      {"<img src=a><p>t</p>", {node({}, "img", "", {{"src", "a"}}), node({}, "p", "t")}},
      {"<div/>text", {node({}, "div", "")}},
      {"<script/>x</script>", {node({}, "script", "x")}},
      {"<p>a</span>b</br></p>", {node({}, "p", "ab")}},
      // An end tag closes the nearest open element of its name and everything inside it.
      {"<div><div><span>a</div>b</div>c", {node({}, "div", "ab"), node(0, "div", "a"), node(1, "span", "a")}},
      // Elements left open at the end keep all the text that followed them.
      {"<a><b>x", {node({}, "a", "x"), node(0, "b", "x")}},
      // Text outside every element is dropped; comments, doctypes and NULs add nothing.
      {std::string("lead<!doctype html><p>a<!-- b -->c\0d</p>tail", 44), {node({}, "p", "acd")}},
      {"<P CLASS=X>A</p>", {node({}, "p", "A", {{"class", "X"}})}},
  };
  for (const auto& c : cases) EXPECT_THAT(parsed(c.page), ::testing::ElementsAreArray(c.nodes)) << c.page;
}

TEST(ParseHtml, RawTextElementsSwitchTheTokenizer) {
  struct Case {
    std::string page;
    std::vector<Shape> nodes;
  };
  const std::vector<Case> cases = {
      {"<title>a<b>&amp;</b></title><i>", {node({}, "title", "a<b>&</b>"), node({}, "i", "")}},
      {"<textarea/>&lt;x</textarea>", {node({}, "textarea", "<x")}},
      {"<style>p>a{}&amp;</style>", {node({}, "style", "p>a{}&amp;")}},
      {"<xmp><p></xmp><iframe><p></iframe><noembed><p></noembed><noframes><p></noframes>",
       {node({}, "xmp", "<p>"), node({}, "iframe", "<p>"), node({}, "noembed", "<p>"), node({}, "noframes", "<p>")}},
      {"<script>if (a</b) x='</scr'+'ipt>'</script>", {node({}, "script", "if (a</b) x='</scr'+'ipt>'")}},
      {"<script><!--<script>x</script>y--></script>", {node({}, "script", "<!--<script>x</script>y-->")}},
      {"<div><plaintext></plaintext></div>", {node({}, "div", "</plaintext></div>"),
                                             node(0, "plaintext", "</plaintext></div>")}},
  };
  for (const auto& c : cases) EXPECT_THAT(parsed(c.page), ::testing::ElementsAreArray(c.nodes)) << c.page;
}

TEST(ParseHtml, AttributesKeepTheFirstOfARepeatedNameAndDecodeReferences) {
  const auto nodes = parse_html("<a href=\"/x?id=1&copy=2&amp;n=3\" HREF=second title='&eacute;t&eacute;'>x</a>");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].attributes.size(), 2u);
  EXPECT_EQ(element_attr(nodes[0], "href"), "/x?id=1&copy=2&n=3");
  EXPECT_EQ(element_attr(nodes[0], "title"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(element_attr(nodes[0], "HREF"), std::nullopt);  // stored names are lower case; lookup is exact
  EXPECT_EQ(element_attr(nodes[0], "alt"), std::nullopt);
  EXPECT_EQ(node_text(nodes[0]), "x");
}

TEST(ParseHtml, ByteOrderMarkAndLineEndsAreNormalised) {
  EXPECT_THAT(parsed("\xEF\xBB\xBF<p>a\r\nb\rc</p>"), ::testing::ElementsAre(node({}, "p", "a\nb\nc")));
}

TEST(ParseHtml, NodeListOutlivesTheParseAndIsSharedByCopies) {
  HtmlNodes copy;
  {
    std::string page = "<p class=k>words</p>";
    const HtmlNodes nodes = parse_html(page);
    copy = nodes;
    page.assign(page.size(), 'x');  // the list does not point into the caller's text
  }
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].text, "words");
  EXPECT_TRUE(element_has_class(copy[0], "k"));
  EXPECT_EQ(copy.index_of(copy[0]), 0u);
}

// Pages put together from pieces that stress the sink: unclosed and stray tags, void and self-closing tags,
// raw-text elements, references, comments, carriage returns and NULs.
std::string random_page(std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {
      "<div>", "</div>", "<p class='a b'>", "</p>", "<br>", "<img src=x>", "<li>", "</li>", "<span/>",
      "</span>", "<title>", "</title>", "<script>", "</script>", "<style>", "</style>", "<textarea>",
      "</textarea>", "<!-- c -->", "text ", "&amp;", "&lt", "a&notit;", "<", "</>", "\r\n", "<!DOCTYPE html>",
      "<a href=\"/x?a=1&copy=2\" href=y>", "</a>", "\xC3\xA9", std::string("\0", 1), "<ul>", "</ul>", "<b>", "</B>",
      "<!--", "-->", "<script><!--<script>", "<plaintext>"};
  std::uniform_int_distribution<std::size_t> count(0, 80);
  // The last piece (plaintext) swallows the rest of the page: make it rare.
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() * 10 - 1);
  std::string page;
  for (std::size_t n = count(rng); n > 0; --n) {
    const std::size_t i = piece(rng);
    page += i < (kPieces.size() - 1) * 10 ? kPieces[i / 10] : (i % 10 == 0 ? kPieces.back() : "x");
  }
  return page;
}

TEST(ParseHtml, SharedTextBufferGivesTheSameNodesAsCopyingTextIntoEachOpenElement) {
  std::mt19937 rng(20260101);
  for (int i = 0; i < 2000; ++i) {
    const std::string page = random_page(rng);
    ASSERT_EQ(parsed(page), copied(page)) << "page: " << page;
  }
}

std::optional<long> status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  return std::nullopt;
}

TEST(ParseHtml, DeepUnclosedNestingStaysInBoundedMemory) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<div>";
  const std::string chunk = "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  while (page.size() < 100000 * 5 + (1u << 20)) page += chunk;

  // Resetting the peak resident size makes the figure below this parse's own peak over the baseline.
  const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const auto before = status_kib("VmRSS:");

  const HtmlNodes nodes = parse_html(page);
  ASSERT_EQ(nodes.size(), 100000u);
  EXPECT_EQ(nodes[99999].parent, 99998u);
  EXPECT_EQ(nodes[0].text.size(), page.size() - 100000 * 5);
  EXPECT_EQ(nodes[0].text.data(), nodes[99999].text.data());  // one copy of the text, shared
  EXPECT_TRUE(has_ancestor(nodes, 99999, 0));

  const auto peak = status_kib("VmHWM:");
  if (!reset || !before || !peak) GTEST_SKIP() << "the peak resident size cannot be measured here";
  const long grown_mib = (*peak - *before) / 1024;
  // The node list and one copy of the text are a few MiB; copying the text into each open element would be
  // about 100 GiB.
  EXPECT_LT(grown_mib, 40) << "peak grew by " << grown_mib << " MiB";
}

TEST(HtmlPredicates, ClassTokensAreSplitAtUnicodeWhiteSpaceAndMatchedExactly) {
  const auto nodes = parse_html("<i class='x  y\xC2\xA0z\tw'></i><i></i><i class=''></i>");
  ASSERT_EQ(nodes.size(), 3u);
  for (const char* c : {"x", "y", "z", "w"}) EXPECT_TRUE(element_has_class(nodes[0], c)) << c;
  for (const char* c : {"X", "x  y", "", " x"}) EXPECT_FALSE(element_has_class(nodes[0], c)) << c;
  EXPECT_FALSE(element_has_class(nodes[1], "x"));
  EXPECT_FALSE(element_has_class(nodes[2], ""));
}

TEST(HtmlPredicates, AncestorsFollowParentLinks) {
  // 0 div, 1 p (in div), 2 b (in p), 3 i (top level)
  const auto nodes = parse_html("<div><p><b></b></p></div><i></i>");
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_TRUE(has_ancestor(nodes, 2, 0));
  EXPECT_TRUE(has_ancestor(nodes, 2, 1));
  EXPECT_FALSE(has_ancestor(nodes, 2, 2));  // a node is not its own ancestor
  EXPECT_FALSE(has_ancestor(nodes, 0, 2));
  EXPECT_FALSE(has_ancestor(nodes, 3, 0));
}

TEST(HtmlText, WordsAreJoinedWithSingleBlanks) {
  struct Case {
    std::string text, words;
  };
  const std::vector<Case> cases = {
      {"  a\n\t b  ", "a b"},
      {"", ""},
      {" \n\t\r\f\v", ""},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", "a b c d"},  // NBSP, ideographic space, line separator
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // zero-width space is no white space
      {"x\xFFy z", "x\xFFy z"},  // a malformed byte is kept as a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_white_space(c.text), c.words) << c.text;
    HtmlNode n;
    n.text = c.text;
    EXPECT_EQ(node_text(n), c.words) << c.text;
  }
}

TEST(HtmlText, FoldTextLowerCasesWithFullMappingsAndCollapsesBlanks) {
  struct Case {
    std::string text, folded;
  };
  const std::vector<Case> cases = {
      {"  Prima  SERIE\tUno ", "prima serie uno"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},           // ÉTÉ → été
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},            // İ becomes two characters
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},            // ß is already lower case
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"A\xE3\x80\x80" "B", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_text(c.text), c.folded) << c.text;
}

TEST(HtmlText, CleanPageTextDropsControlsCollapsesAndCapsCharacters) {
  struct Case {
    std::string text;
    std::size_t maximum;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"a\x07" "b", 300, "ab"},
      {"a\tb\nc", 300, "a b c"},
      {"a\rb\x1F" "c\x7F" "d\xC2\x85" "e\xC2\x9F" "f\xC2\xA0g", 300, "abcdef g"},  // NEL is removed, not a blank
      {std::string("x\0y", 3), 300, "xy"},
      {"  a  b  ", 300, "a b"},
      {"\xC3\xA8\xC3\xA8\xC3\xA8", 2, "\xC3\xA8\xC3\xA8"},  // characters, not bytes
      {"ab cd", 3, "ab "},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.text, c.maximum), c.cleaned) << c.text;

  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(clean_page_text(long_text, 300), long_text.substr(0, 300));
}

}  // namespace
}  // namespace keldo::html
