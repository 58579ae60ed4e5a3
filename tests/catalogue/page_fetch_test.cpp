// The bounded page fetch against loopback HTTPS responses, its Italian failure texts, Retry-After, and the
// content checks callers apply to what they fetched.
#include "catalogue/page_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/time.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "loopback_client.hpp"
#include "loopback_server.hpp"

namespace keldo::catalogue {
namespace {

using test::LoopbackServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// Addresses built on this keep the site's real host name, which the server's log shows again,
// while the connection itself goes to the loopback server.
constexpr const char* kSite = "https://www.animeworld.so";

// Tests change the options first (a short time-out, a cancel flag, a clock) and hand them over
// here; via_loopback then adds what is needed to reach the given server, so the rest stays as
// catalogue_client_options() sets it.
net::HttpClient catalogue_client(const LoopbackServer& server, net::HttpClientOptions options = catalogue_client_options()) {
  auto c = catalogue_http_client(test::via_loopback(server, std::move(options)));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A chunked response declares no length, so a byte cap can only take effect while the body is
// being read. The status is set separately because ok() starts from a successful response.
ScriptedResponse chunked(std::string body, int status = 200) {
  ScriptedResponse r = ScriptedResponse::ok(std::move(body));
  r.status = status;
  r.mode = ScriptedResponse::Body::chunked;
  return r;
}

// One redirect is followed, and the page describes the last response: final_url is the redirect's
// target, not the address asked for. The content type comes back with its letter case and
// parameters untouched, so callers must do their own normalising.
TEST(FetchPageLimited, SendsTheCatalogueHeadersAndReportsWhatCameBack) {
  LoopbackServer server;
  server.route("", "/old", ScriptedResponse::redirect("/play/x.AbCd", 301));
  server.route("", "/play/x.AbCd", ScriptedResponse::ok("<html></html>", "Text/HTML; charset=utf-8"));
  net::HttpClient client = catalogue_client(server);
  auto page = fetch_page_limited(client, std::string(kSite) + "/old", kPageByteCap);
  ASSERT_TRUE(page) << page.error().internal;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html></html>");
  EXPECT_EQ(page->final_url, std::string(kSite) + "/play/x.AbCd");
  EXPECT_EQ(page->content_type, "Text/HTML; charset=utf-8");
  EXPECT_FALSE(page->retry_after);
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  // Both hops are checked, since headers set only on the first request would be lost after the
  // redirect.
  for (const auto& r : log) {
    EXPECT_EQ(r.header("user-agent"), std::string(kCatalogueUserAgent));
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.host, "www.animeworld.so");
  }
}

// The cap is inclusive: 4096 bytes pass and 4097 fail. Each size is served once with a declared
// length and once chunked, because the two are noticed at different moments, from the header or
// while reading.
TEST(FetchPageLimited, TheByteCapIsExactWithOrWithoutADeclaredLength) {
  LoopbackServer server;
  const std::uint64_t cap = 4096;
  server.route("", "/exact", ScriptedResponse::ok(std::string(cap, 'a')));
  server.route("", "/exact-chunked", chunked(std::string(cap, 'a')));
  server.route("", "/over", ScriptedResponse::ok(std::string(cap + 1, 'a')));
  server.route("", "/over-chunked", chunked(std::string(cap + 1, 'a')));
  // A declared length of 4097 is refused whatever the status, so this 404 ends in kTooLargeText
  // and its status never reaches the caller.
  ScriptedResponse big_404 = ScriptedResponse::ok(std::string(cap + 1, 'x'));
  big_404.status = 404;
  server.route("", "/big404", big_404);
  server.route("", "/small404", chunked(std::string(cap * 4, 'x'), 404));
  net::HttpClient client = catalogue_client(server);

  for (const char* path : {"/exact", "/exact-chunked"}) {
    auto page = fetch_page_limited(client, std::string(kSite) + path, cap);
    ASSERT_TRUE(page) << path << ": " << page.error().internal;
    EXPECT_EQ(page->body.size(), cap) << path;
  }
  // Exceeding the cap is an error; the body is never returned cut down to the cap.
  for (const char* path : {"/over", "/over-chunked", "/big404"}) {
    auto page = fetch_page_limited(client, std::string(kSite) + path, cap);
    ASSERT_FALSE(page) << path;
    EXPECT_EQ(page.error().text(), kTooLargeText) << path;
  }
  // Without a declared length a 404 is returned with its status; its body is not read, so its size is no matter.
  auto small = fetch_page_limited(client, std::string(kSite) + "/small404", cap);
  ASSERT_TRUE(small) << small.error().internal;
  EXPECT_EQ(small->status, 404);
  EXPECT_TRUE(small->body.empty());
}

// Each kind of transport failure maps to one fixed text for the user, and the underlying error is
// kept as its cause. The cases run from a redirect chain, a response that comes too late and a
// body that breaks off to a port where nothing listens.
TEST(FetchPageLimited, TransportFailuresHaveTheirItalianTexts) {
  LoopbackServer server;
  // The chain is one step longer than the limit. Starting at /r2 takes three redirects (/r3, /r4,
  // /end) and succeeds; starting at /r1 takes four and fails.
  server.route("", "/r1", ScriptedResponse::redirect("/r2"));
  server.route("", "/r2", ScriptedResponse::redirect("/r3"));
  server.route("", "/r3", ScriptedResponse::redirect("/r4"));
  server.route("", "/r4", ScriptedResponse::redirect("/end"));
  server.route("", "/end", ScriptedResponse::ok("fine"));
  // The gate is shared between the test and the scripted response, which waits on it before
  // answering.
  auto gate = std::make_shared<test::Gate>();
  ScriptedResponse held = ScriptedResponse::ok("late");
  held.hold = gate;
  server.route("", "/held", held);
  ScriptedResponse cut = ScriptedResponse::ok("<html>");
  cut.mode = ScriptedResponse::Body::cut;
  server.route("", "/cut", cut);

  net::HttpClient client = catalogue_client(server);
  // Only the held request meets the short time-out: a busy machine must not turn the others into time-outs.
  net::HttpClientOptions hurried = catalogue_client_options();
  hurried.total_timeout = 300ms;
  net::HttpClient hurried_client = catalogue_client(server, hurried);

  // This shows that three redirects are still allowed, so the failure of /r1 below comes from the
  // count and not from a broken route.
  auto three = fetch_page_limited(client, std::string(kSite) + "/r2", kPageByteCap);
  ASSERT_TRUE(three) << three.error().internal;
  EXPECT_EQ(three->body, "fine");

  struct Case {
    std::string url;
    std::string_view text;
  };
  const Case cases[] = {
      {std::string(kSite) + "/r1", kUnreachableText},  // the fourth redirect
      {std::string(kSite) + "/held", kTimeoutText},
      {std::string(kSite) + "/cut", kUnreadableResponseText},
      {"https://127.0.0.1:1/closed", kUnreachableText},  // not overridden: nothing listens on port 1
  };
  // This client has no override that leads to the loopback server, so the address on port 1 is
  // really tried and the connection refused.
  net::HttpClientOptions direct = catalogue_client_options();
  direct.connect_overrides.emplace();
  direct.ca_file = test::test_ca_file();
  auto plain_client = catalogue_http_client(direct);
  ASSERT_TRUE(plain_client);
  for (const Case& c : cases) {
    // The client is chosen by case: the literal address needs the one without overrides, the
    // time-out case needs the 300 ms limit, and the others use the normal limit.
    const net::HttpClient& used = c.url.starts_with("https://127.") ? *plain_client
                                  : c.text == kTimeoutText           ? hurried_client
                                                                     : client;
    auto page = fetch_page_limited(used, c.url, kPageByteCap);
    ASSERT_FALSE(page) << c.url;
    EXPECT_EQ(page.error().text(), c.text) << c.url;
    EXPECT_EQ(page.error().user, std::string(c.text));
    EXPECT_TRUE(page.error().cause) << "the transport's error stays as the logged cause";
  }
  // The gate opens only after the loop. Opened earlier, /held could answer "late" within 300 ms
  // and the time-out case would get a page.
  gate->open();
}

// With the flag already set, each fetch fails with kExitingText. The empty request log proves that
// the check comes before anything is sent, and the repeats show that one refusal does not use up
// the flag.
TEST(FetchPageLimited, TheExitingFlagStopsEveryFetchBeforeAnyRequest) {
  LoopbackServer server;
  server.route("", "/x", ScriptedResponse::ok("x"));
  // The options hold only a pointer to the flag, so it is declared before the client and outlives
  // it.
  std::atomic<bool> exiting{true};
  net::HttpClientOptions options = catalogue_client_options();
  options.cancel_flag = &exiting;
  net::HttpClient client = catalogue_client(server, options);
  for (int i = 0; i < 3; ++i) {
    auto page = fetch_page_limited(client, std::string(kSite) + "/x", kPageByteCap);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), kExitingText);
  }
  EXPECT_TRUE(server.requests().empty());
}

// A 503 is a successful fetch here: the page carries the status and the parsed delay, and the
// caller decides what they mean. A header that cannot be parsed leaves retry_after empty without
// failing the fetch.
TEST(FetchPageLimited, RetryAfterComesFromTheResponse) {
  LoopbackServer server;
  base::ManualClock clock;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* header;
    std::optional<std::uint64_t> seconds;
  };
  // Plain numbers may have a plus sign and surrounding blanks, but no minus sign. A date becomes
  // its distance from the clock: two minutes ahead gives 120, an hour in the past gives 0 and not
  // a negative number. The last value is 2^64, one more than std::uint64_t can hold.
  const Case cases[] = {
      {"120", 120},
      {"+7", 7},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"  60  ", 60},
      {"Thu, 01 Jan 2026 00:02:00 GMT", 120},
      {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
      {"18446744073709551616", std::nullopt},
  };
  net::HttpClientOptions options = catalogue_client_options();
  // Dates are measured against this clock; with the system clock the expected 120 would change
  // from run to run.
  options.clock = &clock;
  net::HttpClient client = catalogue_client(server, options);
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own path, /busy0 to /busy7, so that no route is shared between two
    // headers.
    const std::string path = "/busy" + std::to_string(n++);
    server.route("", path, ScriptedResponse::status_only(503).header("Retry-After", c.header));
    auto page = fetch_page_limited(client, std::string(kSite) + path, kPageByteCap);
    ASSERT_TRUE(page) << c.header << ": " << page.error().internal;
    EXPECT_EQ(page->status, 503);
    EXPECT_EQ(page->retry_after, c.seconds) << c.header;
  }
}

// The second argument is the current time in Unix seconds. It matters only for dates; plain
// numbers are already a distance.
TEST(RetryAfter, OnlyVisibleAsciiCounts) {
  EXPECT_EQ(retry_after_seconds("\t30\t", 0), 30u);
  EXPECT_EQ(retry_after_seconds("3\x01", 0), std::nullopt);
  EXPECT_EQ(retry_after_seconds("", 0), std::nullopt);
  // The date is 100 seconds after the epoch and now is 40, which leaves 60.
  EXPECT_EQ(retry_after_seconds("Thu, 01 Jan 1970 00:01:40 GMT", 40), 60u);
  // A tab counts as visible, while the delete character and bytes above 0x7F do not, so an
  // accented letter in UTF-8 fails.
  EXPECT_TRUE(is_visible_ascii("text/html;\tcharset=utf-8"));
  EXPECT_FALSE(is_visible_ascii("text/html\x7F"));
  EXPECT_FALSE(is_visible_ascii("text/h\xC3\xA9tml"));
}

// A status error can travel as a general base::Error and be recovered from it with status and
// delay intact, even when another error has been wrapped around it.
TEST(SourceHttpError, TextDebugFormAndRecognitionThroughCauses) {
  const SourceHttpError busy{503, 120};
  EXPECT_EQ(busy.text(), "AnimeWorld ha risposto con HTTP 503");
  EXPECT_EQ(busy.debug_text(), "SourceHttpError { status: 503, retry_after: Some(120) }");
  EXPECT_EQ(SourceHttpError::from_error(busy.to_error()), busy);
  const SourceHttpError gone{404, std::nullopt};
  EXPECT_EQ(gone.debug_text(), "SourceHttpError { status: 404, retry_after: None }");
  // The outer error has its own text, so recognition must follow the cause to find the 404.
  const base::Error wrapped = base::with_cause(base::text_error("Aggiornamento non riuscito"), gone.to_error());
  EXPECT_EQ(SourceHttpError::from_error(wrapped), gone);
  // Text that merely resembles the debug form is not taken for a status error; the delay "x" is
  // neither Some(...) nor None.
  EXPECT_FALSE(SourceHttpError::from_error(base::text_error("SourceHttpError { status: 503, retry_after: x }")));
  EXPECT_FALSE(SourceHttpError::from_error(catalogue_text_error(kTimeoutText)));
  EXPECT_EQ(unreadable_page_text_error().text(), "AnimeWorld ha restituito testo non leggibile");
}

// The declared type is compared without regard to case, blanks or parameters, but the main part
// must match in full: "text/htm" is too short and "text/html-x" too long. Image kinds are then
// checked against the leading bytes, independently of the declared type.
TEST(ContentChecks, HtmlAndImageTypes) {
  EXPECT_TRUE(is_html_content_type("Text/HTML; charset=utf-8"));
  EXPECT_TRUE(is_html_content_type("  application/xhtml+xml "));
  EXPECT_FALSE(is_html_content_type("text/htm"));
  EXPECT_FALSE(is_html_content_type("text/html-x"));
  EXPECT_FALSE(is_html_content_type(""));

  // The unofficial spelling "jpg" gives the same kind as "jpeg".
  EXPECT_EQ(image_mime_from_content_type("image/JPG"), ImageKind::jpeg);
  EXPECT_EQ(image_mime_from_content_type("image/jpeg; q=1"), ImageKind::jpeg);
  EXPECT_EQ(image_mime_from_content_type(" IMAGE/PNG"), ImageKind::png);
  EXPECT_EQ(image_mime_from_content_type("image/gif"), ImageKind::gif);
  EXPECT_EQ(image_mime_from_content_type("image/webp"), ImageKind::webp);
  EXPECT_EQ(image_mime_from_content_type("image/svg+xml"), std::nullopt);
  EXPECT_EQ(image_mime_from_content_type("text/html"), std::nullopt);
  EXPECT_EQ(image_kind_text(ImageKind::webp), "image/webp");

  using namespace std::string_view_literals;
  struct Case {
    ImageKind kind;
    std::string_view bytes;
    bool match;
  };
  // The sv suffix keeps the zero bytes in the WebP samples; a plain C string would end at the
  // first one. Signatures must be complete, so seven of PNG's eight bytes fail. WebP needs "RIFF"
  // at the start and "WEBP" at offset 8, hence at least 12 bytes; the sample ending in "WEB" has
  // 11.
  const Case cases[] = {
      {ImageKind::jpeg, "\xFF\xD8\xFF\xE0"sv, true},
      {ImageKind::jpeg, "\xFF\xD8"sv, false},
      {ImageKind::png, "\x89PNG\r\n\x1A\n"sv, true},
      {ImageKind::png, "\x89PNG\r\n\x1A"sv, false},
      {ImageKind::gif, "GIF87a"sv, true},
      {ImageKind::gif, "GIF89a..."sv, true},
      {ImageKind::gif, "GIF88a"sv, false},
      {ImageKind::webp, "RIFF\0\0\0\0WEBPVP8 "sv, true},
      {ImageKind::webp, "RIFF\0\0\0\0WEB"sv, false},
      {ImageKind::webp, "RIFX\0\0\0\0WEBP"sv, false},
      {ImageKind::jpeg, "\x89PNG\r\n\x1A\n"sv, false},
  };
  for (const Case& c : cases) EXPECT_EQ(image_bytes_match_mime(c.kind, c.bytes), c.match) << c.bytes;
}

TEST(ContentChecks, PublicHttpAddresses) {
  struct Case {
    const char* url;
    bool is_public;
  };
  // Hosts are judged after URL parsing, so other spellings of an address do not slip by:
  // 2130706433 is 127 × 2^24 + 1, and in 0x7f.1 the first part is 127 and the last fills the
  // remaining bytes. The address starting 172.32 is public because the private block ends at
  // 172.31. A user name or password alone is enough for refusal, as is any scheme other than http
  // or https.
  const Case cases[] = {
      {"https://img.animeworld.so/c.jpg", true},
      {"https://172.32.0.1/c.jpg", true},
      {"http://8.8.8.8/c.jpg", true},
      {"https://[2606:4700::1111]/c.jpg", true},
      {"http://192.168.1.10/c.jpg", false},
      {"https://localhost/c.jpg", false},
      {"https://LOCALHOST/c.jpg", false},
      {"https://a.localhost/c.jpg", false},
      {"http://[fe80::1]/c.jpg", false},
      {"http://[::1]/c.jpg", false},
      {"http://[::]/c.jpg", false},
      {"http://[ff02::1]/c.jpg", false},
      {"http://[fd00::1]/c.jpg", false},
      {"http://10.0.0.1/c.jpg", false},
      {"http://127.0.0.1/c.jpg", false},
      {"http://2130706433/c.jpg", false},  // 127.0.0.1 in another spelling
      {"http://0x7f.1/c.jpg", false},
      {"http://169.254.169.254/latest", false},
      {"http://224.0.0.1/c.jpg", false},
      {"http://0.0.0.0/c.jpg", false},
      {"http://255.255.255.255/c.jpg", false},
      // Beyond the literal ranges: the unspecified network, shared address space, IPv4 inside IPv6.
      {"http://0.1.2.3/c.jpg", false},
      {"http://100.64.0.1/c.jpg", false},
      {"http://[::ffff:127.0.0.1]/c.jpg", false},
      {"http://[::ffff:10.0.0.1]/c.jpg", false},
      {"ftp://img.animeworld.so/c.jpg", false},
      {"https://user@img.animeworld.so/c.jpg", false},
      {"https://:pw@img.animeworld.so/c.jpg", false},
      {"/relative/c.jpg", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public_http_url(c.url), c.is_public) << c.url;
}

}  // namespace
}  // namespace keldo::catalogue
