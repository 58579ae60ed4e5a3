// What the conformance data does not reach: resolving links found on catalogue pages, the decoding of broken
// UTF-8, the setters, the typed accessors and value semantics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/url/url.hpp"

namespace keldo::net {
namespace {

// Non-ASCII and control bytes as \xNN, for failure messages.
std::string show_bytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string resolve(std::string_view link, std::string_view page) {
  auto url = Url::parse(link, page);
  return url ? std::string(url->href()) : "failure: " + url.error().internal;
}

TEST(Url, ResolvesPageLinksAgainstThePageAddress) {
  const std::string page = "https://www.catalogue.example/play/x.AbCd";
  struct Case {
    std::string link, expected;
  };
  const std::vector<Case> cases = {
      {"/play/x.AbCd/Ef12", "https://www.catalogue.example/play/x.AbCd/Ef12"},
      {"?ep=2", "https://www.catalogue.example/play/x.AbCd?ep=2"},
      {"https://other.example/a?b#c", "https://other.example/a?b#c"},
      // Blanks and control characters around the link are ignored, tabs and line breaks inside it removed.
      {" \t/play/\ny.Zz \x01", "https://www.catalogue.example/play/y.Zz"},
      {"Ef12", "https://www.catalogue.example/play/Ef12"},
      {"../../../a", "https://www.catalogue.example/a"},
      {"//cdn.example/img.jpg", "https://cdn.example/img.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.link, page), c.expected) << c.link;
  // An empty link is the page itself, without its fragment.
  EXPECT_EQ(resolve("", page + "?q=1#frag"), page + "?q=1");
  EXPECT_EQ(resolve("/x", "not a url"), "failure: invalid URL: relative reference without a base");
  EXPECT_EQ(resolve("http://exa mple.com/", page), "failure: invalid host: forbidden character 0x20");
}

TEST(Url, ReplacesEachIllFormedUtf8PartWithOneReplacementCharacter) {
  const std::string kFffd = "%EF%BF%BD";
  struct Case {
    std::string path, expected;
  };
  const std::vector<Case> cases = {
      {"\xFF", kFffd},
      {"\xE2\x82" "A", kFffd + "A"},           // a truncated sequence is one part
      {"\xE0\x80", kFffd + kFffd},             // an overlong lead is a part of its own
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogates
      {"\xF0\x9F\x98", kFffd},                 // truncated at the end of the input
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\xC3\xA9\x80", "%C3%A9" + kFffd},
  };
  for (const Case& c : cases) {
    auto url = Url::parse("http://h/" + c.path);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->pathname(), "/" + c.expected);
  }
  // In a host the replacement character is refused.
  EXPECT_FALSE(Url::parse("http://a\xFF" "b/").has_value());
  EXPECT_FALSE(Url::parse("http://a%FFb/").has_value());
}

TEST(Url, SettersReencodeAndRemoveComponents) {
  auto url = Url::parse("https://h/a/b?x=1#f");
  ASSERT_TRUE(url.has_value());
  url->set_search("?a b'");
  EXPECT_EQ(url->href(), "https://h/a/b?a%20b%27#f");
  url->set_hash("#c d");
  EXPECT_EQ(url->href(), "https://h/a/b?a%20b%27#c%20d");
  url->set_pathname("/p/../q r/");
  EXPECT_EQ(url->href(), "https://h/q%20r/?a%20b%27#c%20d");
  url->set_search("");
  url->set_hash("");
  EXPECT_EQ(url->href(), "https://h/q%20r/");
  EXPECT_FALSE(url->query().has_value());
  EXPECT_FALSE(url->fragment().has_value());
  url->set_pathname("");
  EXPECT_EQ(url->href(), "https://h/");

  // A space before the query of an opaque path survives the query's removal.
  auto data = Url::parse("data:text ?q");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->href(), "data:text%20?q");
  data->set_search("");
  EXPECT_EQ(data->href(), "data:text%20");
  data->set_pathname("/other");
  EXPECT_EQ(data->href(), "data:text%20");

  // A path that starts with an empty segment on a URL without host keeps reading back as a path.
  auto web = Url::parse("web+demo:/x");
  ASSERT_TRUE(web.has_value());
  web->set_pathname("//p");
  EXPECT_EQ(web->href(), "web+demo:/.//p");
  EXPECT_EQ(web->pathname(), "//p");
  auto again = Url::parse(web->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pathname(), "//p");
  EXPECT_FALSE(again->has_host());
}

TEST(Url, TypedAccessors) {
  auto v4 = Url::parse("http://0x7f.1:8080/?#");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host_type(), HostType::ipv4);
  EXPECT_EQ(v4->ipv4(), 0x7f000001u);
  EXPECT_EQ(v4->hostname(), "127.0.0.1");
  EXPECT_EQ(v4->port_number(), 8080);
  EXPECT_EQ(v4->effective_port(), 8080);
  EXPECT_EQ(v4->query(), "");  // present but empty
  EXPECT_EQ(v4->search(), "");
  EXPECT_EQ(v4->fragment(), "");
  EXPECT_FALSE(v4->ipv6().has_value());

  auto v6 = Url::parse("https://u:p@[0:0:0:0:0:ffff:192.168.0.1]:443/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host_type(), HostType::ipv6);
  EXPECT_EQ(v6->hostname(), "[::ffff:c0a8:1]");
  EXPECT_EQ(v6->ipv6(), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 1}));
  EXPECT_FALSE(v6->port_number().has_value());  // the default port is dropped
  EXPECT_EQ(v6->effective_port(), 443);
  EXPECT_TRUE(v6->has_credentials());
  EXPECT_EQ(v6->origin(), "https://[::ffff:c0a8:1]");

  struct Case {
    std::string input;
    HostType type;
    bool special, opaque_path;
  };
  const std::vector<Case> cases = {
      {"https://B\xC3\xBC" "cher.de/", HostType::domain, true, false},
      {"file:///etc/hosts", HostType::empty, true, false},
      {"sc://Opaque%41/", HostType::opaque, false, false},
      {"sc:///x", HostType::empty, false, false},
      {"sc:/x", HostType::none, false, false},
      {"mailto:a@b", HostType::none, false, true},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host_type(), c.type) << c.input;
    EXPECT_EQ(url->is_special(), c.special) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path) << c.input;
    EXPECT_FALSE(url->effective_port().has_value() && !c.special) << c.input;
  }
}

TEST(Url, CopiesAreIndependentValues) {
  auto a = Url::parse("https://h/a?q#f");
  ASSERT_TRUE(a.has_value());
  Url b = *a;
  b.set_pathname("/other/path/that/is/longer");
  EXPECT_EQ(a->pathname(), "/a");
  EXPECT_EQ(a->search(), "?q");
  EXPECT_EQ(b.href(), "https://h/other/path/that/is/longer?q#f");
  EXPECT_EQ(b.search(), "?q");
  EXPECT_EQ(b.hash(), "#f");
  EXPECT_FALSE(*a == b);
  b.set_pathname("/a");
  EXPECT_TRUE(*a == b);
}

TEST(Url, DomainToAsciiAndAddressForms) {
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC" "cher.DE").value_or("failure"), "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("EXAMPLE.com").value_or("failure"), "example.com");
  EXPECT_FALSE(domain_to_ascii("").has_value());
  EXPECT_FALSE(domain_to_ascii("a<b").has_value());
  EXPECT_EQ(serialize_ipv4(0xC0A80001u), "192.168.0.1");
  EXPECT_EQ(serialize_ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1");
  EXPECT_EQ(serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
  EXPECT_EQ(serialize_ipv6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0");
}

}  // namespace
}  // namespace keldo::net

namespace keldo::net {
namespace {

// Inputs stitched from the pieces that steer the parser (scheme-like prefixes, slashes of both kinds, "@", ":",
// brackets, dots, percent escapes, blanks, non-ASCII and broken bytes): whatever parses must serialise to a text
// that parses back to itself, against a base too.
TEST(Url, SerialisationReadsBackAsItselfOnStitchedInputs) {
  const std::vector<std::string> pieces = {
      "http:", "https:", "file:", "sc:", "blob:", "a", "B", "1", "0x", "/", "\\", "//", "?", "#", "@", ":", "[", "]",
      "::1", ".", "..", "%2e", "%", "%41", " ", "\t", "|", "C|", "c:", "\xC3\xA9", "\xFF", "\xE2\x80\x8D", "xn--",
      "localhost", "255", ".0", "'", "\"", "<", "^", "{", "}", "sc:/", "/..", "/./", "file:/",
  };
  auto base = Url::parse("https://user:pw@h.example:8080/dir/page?q#f");
  auto file_base = Url::parse("file:///C:/dir/page");
  ASSERT_TRUE(base.has_value() && file_base.has_value());
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const std::uint32_t count = 1 + next() % 8;
    for (std::uint32_t k = 0; k < count; ++k) input += pieces[next() % pieces.size()];
    const Url* against = i % 3 == 0 ? nullptr : (i % 3 == 1 ? &*base : &*file_base);
    auto url = Url::parse(input, against);
    if (!url) continue;
    ++parsed;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << show_bytes(input) << " gave " << url->href();
    ASSERT_EQ(again->href(), url->href()) << show_bytes(input);
    ASSERT_EQ(again->pathname(), url->pathname()) << show_bytes(input);
    ASSERT_EQ(again->host_type(), url->host_type()) << show_bytes(input);
  }
  EXPECT_GT(parsed, 5000);
}

}  // namespace
}  // namespace keldo::net
