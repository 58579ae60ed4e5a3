// The series cover fetch against loopback responses: each notice, and the address checks that keep a page from
// steering the program to local addresses through a redirect or a name.
#include "catalogue/cover_fetch.hpp"

#include <gtest/gtest.h>

#include "catalogue/page_fetch.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"

namespace keldo::catalogue {
namespace {

using test::LoopbackServer;
using test::ScriptedResponse;

// Eight signature bytes and four filler dots make 12. The tests need a recognisable start, not a
// picture that can be decoded.
const std::string kPng("\x89PNG\r\n\x1A\n....", 12);
const std::string kJpeg("\xFF\xD8\xFF\xE0....", 8);

// Sends img.animeworld.so to the loopback server while keeping the catalogue's own client options.
// The resolve entries let a test give further names an address of its choice.
net::HttpClient client_for(const LoopbackServer& server, std::vector<std::string> resolve = {}) {
  net::HttpClientOptions options = test::via_loopback(server, catalogue_client_options(), {"img.animeworld.so"});
  options.resolve_entries = std::move(resolve);
  auto c = catalogue_http_client(options);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(FetchSeriesCover, EachOutcomeOverRealResponses) {
  LoopbackServer server;
  // The explicit length 12 keeps the four NUL bytes, which would otherwise end the string after
  // RIFF. Header and filler add up to exactly kCoverByteCap, the largest body that is accepted.
  const std::string at_cap = std::string("RIFF\0\0\0\0WEBP", 12) + std::string(kCoverByteCap - 12, 'w');
  server.route("", "/ok.png", ScriptedResponse::ok(kPng, "image/png"));
  // The type is matched without regard to case or parameters, and image/JPG comes back as
  // image/jpeg.
  server.route("", "/ok.jpg", ScriptedResponse::ok(kJpeg, "image/JPG; x=1"));
  server.route("", "/cap.webp", ScriptedResponse::ok(at_cap, "image/webp"));
  server.route("", "/moved.png", ScriptedResponse::redirect("https://img.animeworld.so/ok.png"));
  // PNG bytes under a JPEG label: the type alone is acceptable, but the body has to agree with it.
  server.route("", "/mislabelled.jpg", ScriptedResponse::ok(kPng, "image/jpeg"));
  server.route("", "/missing.jpg", ScriptedResponse::status_only(404));
  server.route("", "/empty.jpg", ScriptedResponse::ok("", "image/jpeg"));
  server.route("", "/page.jpg", ScriptedResponse::ok(kJpeg, "text/html"));
  server.route("", "/untyped.jpg", ScriptedResponse::ok(kJpeg, ""));
  server.route("", "/svg.jpg", ScriptedResponse::ok("<svg/>", "image/svg+xml"));
  // Twelve bytes over the cap, since the whole signature block precedes the filler.
  server.route("", "/huge.png", ScriptedResponse::ok(kPng + std::string(kCoverByteCap, 'p'), "image/png"));
  ScriptedResponse huge_chunked = ScriptedResponse::ok(kPng + std::string(kCoverByteCap, 'p'), "image/png");
  // A chunked body announces no total length, so the cap has to hold on the bytes as they arrive.
  huge_chunked.mode = ScriptedResponse::Body::chunked;
  server.route("", "/huge-chunked.png", huge_chunked);
  net::HttpClient client = client_for(server);

  // A set mime means an image of that type and no notice. Otherwise no image may come back and the
  // notice must match.
  struct Case {
    const char* path;
    std::optional<std::string_view> mime;  // the image, or else
    std::string_view notice;
  };
  const Case cases[] = {
      {"/ok.png", "image/png", {}},
      {"/ok.jpg", "image/jpeg", {}},
      {"/cap.webp", "image/webp", {}},
      {"/moved.png", "image/png", {}},
      {"/mislabelled.jpg", {}, kCoverInvalidNotice},
      {"/missing.jpg", {}, kCoverUnavailableNotice},
      {"/empty.jpg", {}, kCoverUnavailableNotice},
      {"/page.jpg", {}, kCoverUnsupportedNotice},
      {"/untyped.jpg", {}, kCoverUnsupportedNotice},
      {"/svg.jpg", {}, kCoverUnsupportedNotice},
      {"/huge.png", {}, kCoverNotFetchedNotice},
      {"/huge-chunked.png", {}, kCoverNotFetchedNotice},
  };
  for (const Case& c : cases) {
    CoverFetch got = fetch_series_cover(client, std::string("https://img.animeworld.so") + c.path);
    if (c.mime) {
      // Fatal on purpose, because the image is dereferenced just below.
      ASSERT_TRUE(got.image) << c.path << ": " << got.notice.value_or("");
      EXPECT_FALSE(got.notice);
      EXPECT_EQ(got.image->mime, *c.mime) << c.path;
    } else {
      EXPECT_FALSE(got.image) << c.path;
      EXPECT_EQ(got.notice, std::string(c.notice)) << c.path;
    }
  }
  // The table checks types only. These two show that the body arrives whole, also when it is
  // exactly as long as the cap.
  EXPECT_EQ(fetch_series_cover(client, "https://img.animeworld.so/ok.png").image->bytes, kPng);
  EXPECT_EQ(fetch_series_cover(client, "https://img.animeworld.so/cap.webp").image->bytes.size(), kCoverByteCap);
}

TEST(FetchSeriesCover, LocalAddressesAreNeverContacted) {
  LoopbackServer server;
  const std::string port = std::to_string(server.port());
  // Carries the server's real port, so a request that slipped through would reach the route and
  // show up in its count.
  const std::string local_target = "https://127.0.0.1:" + port + "/local.png";
  server.route("", "/local.png", ScriptedResponse::ok(kPng, "image/png"));
  server.route("", "/to-loopback.png", ScriptedResponse::redirect(local_target));
  server.route("", "/to-localhost.png", ScriptedResponse::redirect("https://localhost:" + port + "/local.png"));
  // A public-looking name that resolves to loopback.
  const std::string resolving = "https://cdn.example.com:" + port + "/local.png";
  // The entry has the form name:port:address and applies to that port alone, so it has to use the
  // port in the tested address.
  net::HttpClient client = client_for(server, {"cdn.example.com:" + port + ":127.0.0.1"});

  // The page names a local address: nothing is fetched.
  for (const char* url : {"https://localhost/c.jpg", "http://192.168.1.10/c.jpg", "http://[::ffff:127.0.0.1]/c.jpg",
                          "http://100.64.1.1/c.jpg", "ftp://img.animeworld.so/c.jpg"}) {
    EXPECT_EQ(fetch_series_cover(client, url).notice, std::string(kCoverUnusableNotice)) << url;
  }
  EXPECT_EQ(fetch_series_cover(client, local_target).notice, std::string(kCoverUnusableNotice));
  EXPECT_EQ(server.request_count("/local.png"), 0u);

  // A redirect to a local address, or a name that resolves to one, is refused before the connection.
  for (const std::string& url : {std::string("https://img.animeworld.so/to-loopback.png"),
                                 std::string("https://img.animeworld.so/to-localhost.png"), resolving}) {
    // These addresses look public at first, so they pass the check on the text and fail during the
    // fetch. That is why the notice differs from the one above.
    CoverFetch got = fetch_series_cover(client, url);
    EXPECT_FALSE(got.image) << url;
    EXPECT_EQ(got.notice, std::string(kCoverNotFetchedNotice)) << url;
  }
  EXPECT_EQ(server.request_count("/local.png"), 0u);

  // The same name is served to an ordinary page fetch: the refusal above is the cover's address check.
  auto page = fetch_page_limited(client, resolving, kCoverByteCap);
  // Also the control for the zero counts: with a broken route or name entry they would be zero for
  // the wrong reason.
  ASSERT_TRUE(page) << page.error().internal;
  EXPECT_EQ(page->body, kPng);
}

}  // namespace
}  // namespace keldo::catalogue
