// The parser against the shared URL conformance data: every case must pass, except the host names listed in
// `unicode_gaps`, whose mapping changed in a Unicode version newer than the one of the ICU we build with.

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "conformance_data.hpp"
#include "net/url/url.hpp"
#include "platform/files.hpp"
#include "url_components.hpp"

namespace keldo::net {
namespace {

namespace json = base::json;

std::filesystem::path data_file(const std::string& name) { return test::conformance_data_dir() / "wpt-url" / name; }

// A host name whose mapping ICU 72 (Unicode 15.0 IDNA tables) gives otherwise than the data, which follows the
// tables of Unicode 15.1 and later. `icu72` is what this ICU yields: the host text, or nullopt for a failure. The
// test checks that exactly this comes out, so an entry that stops applying (a newer ICU) shows up.
struct UnicodeGap {
  std::string input;
  std::optional<std::string> icu72;
  const char* reason;
};

const std::vector<UnicodeGap>& unicode_gaps() {
  static const std::vector<UnicodeGap> gaps = [] {
    std::vector<UnicodeGap> g;
#if U_ICU_VERSION_MAJOR_NUM < 74
    g = {
        {"look\u180Eout.net", std::nullopt, "U+180E is disallowed before Unicode 15.1, ignored since"},
        {"look\u206Bout.net", std::nullopt, "U+206B is disallowed before Unicode 15.1, ignored since"},
        {"\u04C0.com", std::nullopt, "U+04C0 is disallowed before Unicode 15.1, mapped to U+04CF since"},
        {"\U0002F868.com", std::nullopt, "U+2F868 is disallowed before Unicode 15.1, mapped to U+36FC since"},
        {"\u2183.com", std::nullopt, "U+2183 is disallowed before Unicode 15.1, mapped to U+2184 since"},
        {"\u1E9E.com", "ss.com", "U+1E9E maps to \"ss\" before Unicode 15.1, to U+00DF (a kept deviation) since"},
        {"\u1E9E.foo.com", "ss.foo.com", "U+1E9E maps to \"ss\" before Unicode 15.1, to U+00DF since"},
    };
#endif
    return g;
  }();
  return gaps;
}

const UnicodeGap* find_gap(std::string_view input) {
  for (const UnicodeGap& g : unicode_gaps()) {
    if (g.input == input) return &g;
  }
  return nullptr;
}

// The data file as a JSON array (empty when it cannot be read; the caller checked that it exists).
json::Value load(const std::string& name) {
  auto text = platform::read_file(data_file(name));
  EXPECT_TRUE(text.has_value()) << data_file(name) << ": " << (text ? "" : text.error().internal);
  if (!text) return json::Value(json::Array{});
  auto doc = json::parse(*text);
  EXPECT_TRUE(doc.has_value()) << name << ": " << (doc ? "" : doc.error().internal);
  if (!doc || !doc->is_array()) return json::Value(json::Array{});
  return std::move(*doc);
}

std::string show(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

const std::string* member(const json::Value& c, std::string_view key) {
  const json::Value* v = c.find(key);
  return v != nullptr ? v->as_string() : nullptr;
}

TEST(UrlConformance, UrlTestData) {
  KELDO_REQUIRE_CONFORMANCE_DATA(data_file("urltestdata.json"));
  const json::Value doc = load("urltestdata.json");
  int checked = 0;
  for (const json::Value& c : *doc.as_array()) {
    if (!c.is_object()) continue;  // comments
    const std::string& input = *member(c, "input");
    const std::string* base = member(c, "base");
    std::string where = "input " + show(input) + (base ? " base " + show(*base) : "");
    auto url = base ? Url::parse(input, std::string_view(*base)) : Url::parse(input);
    ++checked;
    if (const json::Value* f = c.find("failure"); f && f->as_bool().value_or(false)) {
      EXPECT_FALSE(url.has_value()) << where << " parsed as " << (url ? show(url->href()) : "");
      continue;
    }
    if (!url) {
      ADD_FAILURE() << where << " failed: " << url.error().internal;
      continue;
    }
    for (const auto& [key, actual] : test::url_components(*url)) {
      if (const std::string* expected = member(c, key)) {
        EXPECT_EQ(*expected, actual) << where << " component " << key;
      }
    }
    // The serialisation reads back as itself.
    auto again = Url::parse(url->href());
    EXPECT_TRUE(again.has_value()) << where << " href does not reparse";
    if (again) {
      EXPECT_EQ(again->href(), url->href()) << where;
    }
  }
  test::record_conformance_cases("wpt-url urltestdata", static_cast<std::size_t>(checked));
  EXPECT_GT(checked, 500);
}

TEST(UrlConformance, ToAscii) {
  KELDO_REQUIRE_CONFORMANCE_DATA(data_file("toascii.json"));
  const json::Value doc = load("toascii.json");
  int checked = 0;
  std::size_t gaps_seen = 0;
  for (const json::Value& c : *doc.as_array()) {
    if (!c.is_object()) continue;
    const std::string& input = *member(c, "input");
    std::optional<std::string> output;
    if (const std::string* o = member(c, "output")) output = *o;
    if (const UnicodeGap* gap = find_gap(input)) {
      ++gaps_seen;
      EXPECT_NE(gap->icu72, output) << "host " << show(input) << ": listed as a gap but the data agrees";
      output = gap->icu72;
    }
    ++checked;
    for (std::string_view scheme : {"https://", "http://"}) {
      auto url = Url::parse(std::string(scheme) + input + "/x");
      if (!output) {
        EXPECT_FALSE(url.has_value()) << "host " << show(input) << " mapped to " << (url ? show(url->host()) : "");
      } else if (!url) {
        ADD_FAILURE() << "host " << show(input) << " failed: " << url.error().internal;
      } else {
        EXPECT_EQ(*output, url->host()) << "host " << show(input);
        EXPECT_EQ(*output, url->hostname()) << "host " << show(input);
        EXPECT_EQ("/x", url->pathname()) << "host " << show(input);
      }
    }
  }
  test::record_conformance_cases("wpt-url toascii", static_cast<std::size_t>(checked));
  EXPECT_GT(checked, 50);
  EXPECT_EQ(gaps_seen, unicode_gaps().size()) << "a listed gap no longer appears in the data";
}

}  // namespace
}  // namespace keldo::net
