/*
 * Checks how an address is matched to a known site and brought to one canonical form, without any
 * network access. The registry's order supplies the provider indexes: provider_of returns one,
 * while normalize_source_url and is_provider_source_url take one and judge the address against
 * that site alone. Normalising gives either the canonical address or nothing, and the yes-or-no
 * check must agree with it. AnimeUnity adds a rule on the path, whose separate error texts are
 * tested on parsed URLs. The last two tests cover helpers that are tied to no provider: a general
 * check for web addresses and the resolving of links found on a page.
 */
#include "catalogue/providers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace keldo::catalogue {
namespace {

// These are positions in provider_hosts(), so they hold only as long as the registry keeps the
// order checked in the first test.
constexpr std::size_t kUnity = 1;
constexpr std::size_t kSaturn = 2;

// Reordering the registry would silently give every index another meaning, so the identifiers are
// pinned to their positions.
TEST(Providers, RegistryOrderAndHosts) {
  const auto providers = provider_hosts();
  ASSERT_EQ(providers.size(), kProviderCount);
  EXPECT_EQ(providers[0].identifier, "animeworld");
  EXPECT_EQ(providers[1].identifier, "animeunity");
  EXPECT_EQ(providers[2].identifier, "animesaturn");
  EXPECT_EQ(providers[0].hosts.size(), 3u);
  EXPECT_TRUE(providers[1].series_path_rule);
  EXPECT_FALSE(providers[0].series_path_rule || providers[2].series_path_rule);
  // Every configured host is a plain lower-case domain of two labels, and each is recognised.
  for (std::size_t i = 0; i < providers.size(); ++i) {
    for (const auto host : providers[i].hosts) {
      EXPECT_EQ(std::count(host.begin(), host.end(), '.'), 1) << host;
      // One dot means two labels, with no "www" in the list; sub-domains are accepted by the
      // matching instead. AnimeUnity gets a full series path because its path rule would refuse
      // "/x".
      const std::string address = "https://" + std::string(host) + (i == kUnity ? "/anime/1-x" : "/x");
      EXPECT_EQ(provider_of(address), i) << address;
    }
  }
}

// The host is lower-cased and the default port dropped, but the path keeps its case, and the
// scheme and any other port stay. Query, fragment and trailing slashes go: "/a//" becomes "/a",
// while "///" shrinks only to "/", since the path is never left empty.
TEST(Providers, CatalogueAddressNormalisation) {
  // The outer trimming also covers the no-break and ideographic spaces. A host matches if it is a
  // listed domain or ends in a dot and that domain, so "evilanimeworld.so" fails, as does a listed
  // name followed by another domain or by a final dot. Port 99999 is above 65535 and does not
  // parse.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {" https://www.animeworld.so/play/x.AbCd/ \n", "https://www.animeworld.so/play/x.AbCd"},
      {"\u00A0https://animeworld.so/play/x\u3000", "https://animeworld.so/play/x"},
      {"https://animeworld.so/play/x?s=1#ep", "https://animeworld.so/play/x"},
      {"https://animeworld.so/play/x?#", "https://animeworld.so/play/x"},
      {"https://animeworld.so", "https://animeworld.so/"},
      {"https://animeworld.so///", "https://animeworld.so/"},
      {"https://animeworld.so/a//", "https://animeworld.so/a"},
      {"http://animeworld.tv/play/x", "http://animeworld.tv/play/x"},
      {"https://animeworld.ac:8443/play/x", "https://animeworld.ac:8443/play/x"},
      {"https://animeworld.so:443/play/x", "https://animeworld.so/play/x"},
      {"HTTPS://WWW.AnimeWorld.SO/Play/X", "https://www.animeworld.so/Play/X"},
      // Full-width letters map to ASCII under IDNA; a Unicode sub-domain comes out in its ASCII form.
      {"https://\uFF41nimeworld.so/play/x", "https://animeworld.so/play/x"},
      {"https://\u00FC.animeworld.so/x", "https://xn--tda.animeworld.so/x"},
      {"https://a.b.animeworld.so/play/x", "https://a.b.animeworld.so/play/x"},
      {"https://animeworld.so/play/./x/../y", "https://animeworld.so/play/y"},
      {"ftp://animeworld.so/play/x", std::nullopt},
      {"https://user@animeworld.so/play/x", std::nullopt},
      {"https://user:pw@animeworld.so/play/x", std::nullopt},
      {"https://:pw@animeworld.so/play/x", std::nullopt},
      {"https://evilanimeworld.so/play/x", std::nullopt},
      {"https://animeworld.so.evil.net/play/x", std::nullopt},
      {"https://animeworld.so./play/x", std::nullopt},
      {"https://animew\u00F6rld.so/play/x", std::nullopt},
      {"https://animeworld.com/play/x", std::nullopt},
      {"/play/x", std::nullopt},
      {"animeworld.so/play/x", std::nullopt},
      {"https://[::1]/play/x", std::nullopt},
      {"https://127.0.0.1/play/x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://animeworld.so:99999/", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_source_url(kCatalogueProvider, input), expected) << input;
    // The two functions must never disagree, or an address could be accepted that has no canonical
    // form.
    EXPECT_EQ(is_provider_source_url(kCatalogueProvider, input), expected.has_value()) << input;
  }
}

// Normalising a second time must change nothing, otherwise one series could have two canonical
// addresses that differ as text. The inputs are those most likely to shift: escapes such as %20
// and %2F, a doubled slash inside the path, and a letter that needs escaping.
TEST(Providers, NormalisedAddressIsAFixedPoint) {
  for (const char* input : {"https://animeworld.so/play/x%20y/", "https://animeworld.so/a%2Fb?c", "https://animeworld.so//x",
                            "https://www.animeworld.so/play/\u00E8"}) {
    const auto once = normalize_source_url(kCatalogueProvider, input);
    ASSERT_TRUE(once.has_value()) << input;
    EXPECT_EQ(normalize_source_url(kCatalogueProvider, *once), once) << input;
  }
}

// A series path is "/anime/", an identity, a hyphen and a slug, both parts non-empty. The identity
// need not be a number, as "abc-x" shows. The query and trailing slash are removed as for the
// other sites.
TEST(Providers, SecondProviderNeedsASeriesPath) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.animeunity.to/anime/123-nome-serie/", "https://www.animeunity.to/anime/123-nome-serie"},
      {"https://animeunity.so/anime/abc-x?y=1", "https://animeunity.so/anime/abc-x"},
      {"https://animeunity.to/anime/123", std::nullopt},
      {"https://animeunity.to/anime/-x", std::nullopt},
      {"https://animeunity.to/anime/123-", std::nullopt},
      {"https://animeunity.to/video/123-x", std::nullopt},
      {"https://animeunity.to/", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_source_url(kUnity, input), expected) << input;
    EXPECT_FALSE(is_provider_source_url(kCatalogueProvider, input)) << input;
  }
}

TEST(Providers, SecondProviderPathErrors) {
  // The checks run from the outside in: first the shape of the path, then the presence of a
  // hyphen, then the two sides of it. Hence "123" lacks a slug, while "123-" and "-x" have an
  // empty part.
  const std::pair<std::string, std::string> errors[] = {
      {"https://animeunity.to/anime", "Unsupported AnimeUnity series URL"},
      {"https://animeunity.to/animex/1-a", "Unsupported AnimeUnity series URL"},
      {"https://animeunity.to/anime/", "Unsupported AnimeUnity series URL"},
      {"https://animeunity.to/anime/123", "Missing AnimeUnity series slug"},
      {"https://animeunity.to/anime/-x", "Empty AnimeUnity series identity"},
      {"https://animeunity.to/anime/123-", "Empty AnimeUnity series identity"},
  };
  for (const auto& [input, text] : errors) {
    const auto url = net::Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    const auto result = second_provider_series_path(*url);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().internal, text) << input;
  }
  // Empty path segments are skipped, and the split is at the first hyphen only: "ab-c-d" gives
  // "ab" and "c-d".
  const auto url = net::Url::parse("https://animeunity.to//anime/ab-c-d//");
  const auto series = second_provider_series_path(*url);
  ASSERT_TRUE(series.has_value());
  EXPECT_EQ(*series, (SecondProviderSeries{"ab", "c-d"}));
}

TEST(Providers, OtherSitesAreRecognisedOnlyByTheirOwnIndex) {
  const std::string saturn = "https://www.animesaturn.cx/anime/Nome-Serie";
  EXPECT_TRUE(is_provider_source_url(kSaturn, saturn));
  EXPECT_FALSE(is_provider_source_url(kCatalogueProvider, saturn));
  EXPECT_FALSE(is_provider_source_url(kUnity, saturn));
  EXPECT_EQ(provider_of(saturn), kSaturn);
  EXPECT_EQ(provider_of("https://animeunity.so/anime/1-a"), kUnity);
  EXPECT_EQ(provider_of("https://example.org/anime/1-a"), std::nullopt);
  // An index one past the end is answered with false, even for an address that the first provider
  // would accept.
  EXPECT_FALSE(is_provider_source_url(kProviderCount, "https://animeworld.so/x"));
}

// Unlike the provider check, this one accepts any host, IP addresses and ports included, and does
// no trimming of its own. A leading plain blank passes only because the parser drops it; the
// no-break space is not among the characters it drops, so that address fails.
TEST(Providers, HttpUrlCheckIsNotTrimmedAndNeedsAHost) {
  EXPECT_TRUE(is_http_url("https://cdn.example.net/x.mp4"));
  EXPECT_TRUE(is_http_url("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(is_http_url("HTTP://Example.org"));
  // The URL parser itself ignores leading and trailing blanks and control characters.
  EXPECT_TRUE(is_http_url(" https://example.org/x"));
  for (const char* bad : {"//cdn/x.mp4", "ftp://example.org/x", "/x", "", "https://", "file:///x", "data:text/plain,x",
                          "\u00A0https://example.org/x"})
    EXPECT_FALSE(is_http_url(bad)) << bad;
}

// Links resolve as in a browser: "?ep=2" keeps the page's path, "y" replaces its last segment, and
// an absolute address replaces everything. The parser removes tabs and line ends even inside a
// link, which turns "/a\tb" into "/ab".
TEST(Providers, JoinPageUrl) {
  const std::string page = "https://animeworld.so/play/x.AbCd";
  const std::pair<std::string, std::string> cases[] = {
      {"/play/x.AbCd/Ef12", "https://animeworld.so/play/x.AbCd/Ef12"},
      {"?ep=2", "https://animeworld.so/play/x.AbCd?ep=2"},
      {"https://example.org/other", "https://example.org/other"},
      {"", "https://animeworld.so/play/x.AbCd"},
      {"  /a\tb\n ", "https://animeworld.so/ab"},
      {"y", "https://animeworld.so/play/y"},
  };
  for (const auto& [link, expected] : cases) {
    const auto joined = join_page_url(page, link);
    ASSERT_TRUE(joined.has_value()) << link;
    EXPECT_EQ(*joined, expected) << link;
  }
  // An empty link means the page itself, without its fragment.
  EXPECT_EQ(*join_page_url(page + "#frag", ""), page);
  // Nothing is returned when either side is invalid: first the link, with its unclosed bracket,
  // then the page address.
  EXPECT_FALSE(join_page_url(page, "http://[::1").has_value());
  EXPECT_FALSE(join_page_url("not a url", "/x").has_value());
}

}  // namespace
}  // namespace keldo::catalogue
