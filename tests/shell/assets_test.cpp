/*
 * Tests how embedded web assets are found, unpacked and served, using a small table compressed at
 * run time. A request is decoded and matched to a row, the row is decompressed, and an HTML page
 * also gets a style nonce and a content security policy. The policy lists script digests that were
 * computed beforehand from the page text, so digest and page must come from the same bytes. The
 * later tests check the digest and percent-decoding helpers by themselves.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using namespace keldo::shell;

namespace {

// size is the buffer capacity on entry and the compressed length on return, hence the final
// resize. EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
std::vector<unsigned char> brotli(std::string_view bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Holds two styles with the nonce placeholder, two inline scripts and one external script. The
// last script has CR LF line ends and the text </scrip, which must not be taken for its end tag.
const std::string kIndex =
    "<!doctype html><style nonce=\"__KELDO_STYLE_NONCE__\">a{}</style><style nonce=\"__KELDO_STYLE_NONCE__\">b{}"
    "</style><script>var a = 1;</script><script src=\"x.js\"></script><script>\r\nvar b = '</scrip';\r\n</script>";

// A small table built the way the packer builds one.
struct TestTable {
  // The map gives one fixed, sorted path order to both loops in the constructor. The webp body
  // needs its explicit length of 12, since it contains NUL bytes.
  std::map<std::string, std::string> files = {
      {"/index.html", kIndex},
      {"/player-fullscreen.html", "<!doctype html><p>overlay</p>"},
      {"/a b.txt", "spaced name"},
      {"/artwork/kel-do-brand-mark.svg", "<svg/>"},
      {"/fonts/provenance.json", "[]"},
      {"/pic.webp", std::string("RIFF\0\0\0\0WEBP", 12)},
  };
  std::vector<std::vector<unsigned char>> packed;
  std::vector<EmbeddedAsset> rows;
  std::vector<std::string> digest_text;
  // These are views into digest_text, so that vector must be complete before they are taken and
  // must not change afterwards. A copied TestTable would still view the strings of the source
  // object.
  std::vector<std::string_view> digests;
  std::vector<PageScriptDigests> pages;
  TestTable() {
    for (auto& [path, bytes] : files) packed.push_back(brotli(bytes));
    std::size_t i = 0;
    for (auto& [path, bytes] : files) {
      // The third value is the unpacked size, not the length of packed[i]. Index i matches path
      // and body because both loops walk the same unchanged map.
      rows.push_back({path, packed[i], bytes.size()});
      ++i;
    }
    digest_text = inline_script_digests(kIndex);
    for (auto& d : digest_text) digests.push_back(d);
    pages.push_back({"/index.html", digests});
  }
  AssetTable table() const { return {rows, pages}; }
};

}  // namespace

// An exact path wins, then the name with .html added, and finally the main page. Query and
// fragment are dropped first: /player-fullscreen.html?x=1#top reaches the overlay page. An unknown
// path is thus answered with /index.html and not an error.
TEST(EmbeddedAssets, RequestsFallBackToThePageTheyName) {
  TestTable t;
  struct Case {
    std::string_view request, row;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/player-fullscreen", "/player-fullscreen.html"},
      {"/player-fullscreen.html?x=1#top", "/player-fullscreen.html"},
      {"/INDEX.html", "/index.html"},  // case-sensitive: only the last fallback answers
      {"/missing/file.css", "/index.html"},
      {"/artwork/kel-do-brand-mark.svg", "/artwork/kel-do-brand-mark.svg"},
      {"/a%20b.txt", "/a b.txt"},  // an encoded name reaches its file, not the main page
      {"/a%2", "/index.html"},
      {"/fonts/provenance.json", "/fonts/provenance.json"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(t.table(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.row) << c.request;
    // The policy accompanies HTML pages alone; other files are served without one.
    EXPECT_EQ(served->content_security_policy.has_value(), served->path.ends_with(".html")) << c.request;
  }
}

TEST(EmbeddedAssets, EveryRowDecodesToItsFileWithItsContentType) {
  TestTable t;
  // /index.html is left out on purpose: serving replaces its nonce placeholders, so its body would
  // not equal the stored file.
  std::map<std::string, std::string> types = {
      {"/a b.txt", "text/plain; charset=utf-8"},       {"/artwork/kel-do-brand-mark.svg", "image/svg+xml"},
      {"/fonts/provenance.json", "application/json"}, {"/pic.webp", "image/webp"},
      {"/player-fullscreen.html", "text/html; charset=utf-8"},
  };
  for (const auto& row : t.rows) {
    auto bytes = decompress_asset(row);
    ASSERT_TRUE(bytes) << row.path;
    EXPECT_EQ(*bytes, t.files[std::string(row.path)]) << row.path;
    if (types.contains(std::string(row.path))) {
      EXPECT_EQ(asset_content_type(row.path), types[std::string(row.path)]);
      auto served = serve_asset(t.table(), row.path);
      ASSERT_TRUE(served);
      EXPECT_EQ(served->body, t.files[std::string(row.path)]);  // byte for byte, webp included
    }
  }
  // Three bytes of a valid stream are too few to finish decoding, so the result must be a failure
  // and not a partial body.
  EmbeddedAsset broken{"/broken", std::span<const unsigned char>(t.packed[0].data(), 3), 10};
  EXPECT_FALSE(decompress_asset(broken));
}

TEST(EmbeddedAssets, EachServeGivesTheStylesAFreshNonceNamedInThePolicy) {
  TestTable t;
  auto first = serve_asset(t.table(), "/");
  auto second = serve_asset(t.table(), "/");
  ASSERT_TRUE(first && second);
  auto nonce_of = [](const std::string& body) {
    // The searched text nonce=" is seven characters long, so adding 7 lands on the first character
    // of the value.
    auto at = body.find("nonce=\"") + 7;
    return body.substr(at, body.find('"', at) - at);
  };
  std::string n1 = nonce_of(first->body), n2 = nonce_of(second->body);
  EXPECT_EQ(n1.size(), 24u);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(first->body.find("nonce=\"" + n1 + "\">b{}"), std::string::npos);  // every style gets it
  std::string policy = *first->content_security_policy;
  // The whole policy is compared, so directive order and spacing count too. Script digests follow
  // page order and already carry their quotes. Browsers that support nonces and hashes ignore
  // 'unsafe-inline' where one is present.
  EXPECT_EQ(policy, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" + n1 +
                        "'; script-src 'self' 'unsafe-inline' " + t.digest_text[0] + " " + t.digest_text[1] +
                        "; connect-src 'self'");
}

TEST(PageScriptDigests, MatchTheScriptTextAndMissAnEditedOne) {
  auto digests = inline_script_digests(kIndex);
  // The external script has no digest; the line ends are the browser's (CR LF read as LF).
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0], script_digest("var a = 1;"));
  // The digest covers the text between the tags, including the line breaks at both ends, after CR
  // LF has been turned into LF as a browser does. Hashing the raw bytes would make the browser
  // refuse the script.
  EXPECT_EQ(digests[1], script_digest("\nvar b = '</scrip';\n"));
  // Two quotes, the seven characters of sha256- and 44 characters of Base64 for 32 bytes make 53.
  EXPECT_EQ(digests[0].size(), 53u);
  EXPECT_EQ(script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  std::string edited = kIndex;
  // Nine characters replace nine, so the rest of the page stays as it was and the second digest
  // must not move.
  edited.replace(edited.find("var a = 1"), 9, "var a = 2");
  EXPECT_NE(inline_script_digests(edited)[0], digests[0]);
  EXPECT_EQ(inline_script_digests(edited)[1], digests[1]);
  // Text in a style or a comment that looks like a script is no script.
  EXPECT_TRUE(inline_script_digests("<style><script>x</script></style><!-- <script>y</script> -->").empty());
}

// Valid escapes are decoded, including %2F into a slash, which then counts as a path separator. A
// lone %, non-hex digits and an escape cut short stay as written, so decoding has no failure case
// to handle.
TEST(PercentDecoding, DecodesEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode_path("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode_path("/fonts/Manrope%5Bwght%5D.ttf"), "/fonts/Manrope[wght].ttf");
  EXPECT_EQ(percent_decode_path("/100%"), "/100%");
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
}
