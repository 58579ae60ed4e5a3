/*
 * Pins the exact bytes of the form encoder, where a space becomes a plus sign, and of the path
 * segment encoder, whose output must also pass through the URL parser unchanged.
 */
#include "net/url/form_encoding.hpp"

#include <gtest/gtest.h>

#include "net/url/url.hpp"

namespace keldo::net {
namespace {

TEST(FormEncoding, BytesAsTheFormSerializerWritesThem) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"!'()~", "%21%27%28%29%7E"},
      {"&=+%$,", "%26%3D%2B%25%24%2C"},
      {"<?{}>", "%3C%3F%7B%7D%3E"},
      {"/:;@[\\]|#\"`^", "%2F%3A%3B%40%5B%5C%5D%7C%23%22%60%5E"},
      {"\t\n", "%09%0A"},
      {"caff\xC3\xA8", "caff%C3%A8"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.text), c.encoded) << c.text;
  // Reserved characters inside a value are escaped, while the equals sign and the ampersand that
  // join names, values and pairs stay bare. Pairs keep the order given.
  EXPECT_EQ(form_urlencoded({{"query", "SELECT ?x { ?x <a> \"1\" }"}, {"format", "json"}}),
            "query=SELECT+%3Fx+%7B+%3Fx+%3Ca%3E+%221%22+%7D&format=json");
  EXPECT_EQ(form_urlencoded({}), "");
}

TEST(FormEncoding, PathSegmentKeepsStructureCharactersAsData) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"Nana_(manga)", "Nana_(manga)"},
      {"Fate/Zero", "Fate%2FZero"},
      {"100%", "100%25"},
      {"Chi?", "Chi%3F"},
      {"C#", "C%23"},
      {"Ma\xC3\xAF" "a", "Ma%C3%AFa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path_segment(c.text), c.encoded) << c.text;
    // The parser keeps it one segment.
    auto url = Url::parse("https://it.wikipedia.org/wiki/" + encode_path_segment(c.text));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->pathname(), "/wiki/" + c.encoded);
  }
}

}  // namespace
}  // namespace keldo::net
