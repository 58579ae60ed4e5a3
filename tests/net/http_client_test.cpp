// The HTTP client against real loopback HTTPS servers: trust, the test seam, byte caps, redirects, the address
// policy at connect time, time-outs, cancellation and broken bodies.
#include "net/http/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "loopback_client.hpp"
#include "loopback_server.hpp"

namespace keldo::net {
namespace {

using test::LoopbackServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// Environment variables of the test seam, cleared for a test and restored after it.
class SeamEnvironment : public ::testing::Test {
 protected:
  // The variables belong to the whole process, so they are cleared to keep settings from outside
  // the run from steering these tests.
  void SetUp() override {
    for (const char* name : {kConnectToVariable, kCaFileVariable}) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is removed, because the pointer from getenv need
      // not stay valid after that.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // GoogleTest runs this even when an ASSERT ended the test early, so a failed test does not leak
  // its overrides into the next one.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // An empty optional means the variable was not set, which is kept apart from one set to empty
  // text; the first is unset again, the second written back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Builds a client whose connections end at the given server. The default host list holds one empty
// name, which stands for any host, so tests can use made-up names such as h.example.com and
// other.example.com without DNS.
HttpClient client_for(const LoopbackServer& server, HttpClientOptions options = {},
                      std::vector<std::string> hosts = {""}) {
  auto c = HttpClient::create(test::via_loopback(server, std::move(options), hosts));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().internal);
  return std::move(*c);
}

TEST_F(SeamEnvironment, ReachesTheFakeSiteUnderItsRealNameOnlyWithTheTestCa) {
  LoopbackServer server;
  server.route("www.animeworld.so", "/play/x", ScriptedResponse::ok("<p>ok</p>"));

  ::setenv(kConnectToVariable, server.connect_to_entry("www.animeworld.so").c_str(), 1);
  ::setenv(kCaFileVariable, test::test_ca_file().c_str(), 1);
  // Both variables are in place before the client is created, and the options name neither an
  // override nor a CA file, so what the client uses comes from the environment.
  HttpClientOptions options;
  options.user_agent = "kel-do-test/1";
  auto trusted = HttpClient::create(options);
  ASSERT_TRUE(trusted) << trusted.error().internal;
  auto ok = trusted->get("https://www.animeworld.so/play/x?ep=1");
  ASSERT_TRUE(ok) << ok.error().to_error().internal;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "<p>ok</p>");
  // The result carries the address that was asked for, not the loopback address and port behind
  // it. The server likewise sees the real host name.
  EXPECT_EQ(ok->url, "https://www.animeworld.so/play/x?ep=1");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].host, "www.animeworld.so");
  EXPECT_EQ(server.requests()[0].target, "/play/x?ep=1");
  EXPECT_EQ(server.requests()[0].header("user-agent"), "kel-do-test/1");

  // The same request with the system store: the certificate does not verify, nothing reaches the handler.
  ::unsetenv(kCaFileVariable);
  // The connect variable is still set, so this client reaches the same server and differs in its
  // trust store alone.
  auto untrusted = HttpClient::create(options);
  ASSERT_TRUE(untrusted);
  auto refused = untrusted->get("https://www.animeworld.so/play/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::certificate_failed) << refused.error().to_error().internal;
  // The count is still the one from the trusted client: the handshake failed before a request
  // could be sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The values cover addresses outside loopback, a host name as target, a missing port, a port that
// is no number, port zero and trailing junk. Creation itself has to fail, and the error names the
// variable, so a bad override cannot quietly turn into a connection to the real site.
TEST_F(SeamEnvironment, MalformedOrNonLoopbackOverridesStopEveryClient) {
  for (const char* value : {"animeworld.so:443:10.0.0.1:8443", "animeworld.so:443:203.0.113.5:1",
                            "animeworld.so:443:example.com:443", "animeworld.so:443:127.0.0.1",
                            "animeworld.so:443:[fe80::1]:9", "animeworld.so:x:127.0.0.1:9",
                            "animeworld.so:443:127.0.0.1:0", "animeworld.so:443:127.0.0.1:9,junk"}) {
    ::setenv(kConnectToVariable, value, 1);
    auto c = HttpClient::create({});
    ASSERT_FALSE(c) << value;
    EXPECT_NE(c.error().internal.find(kConnectToVariable), std::string::npos) << c.error().internal;
  }
  ::unsetenv(kConnectToVariable);
  ::setenv(kCaFileVariable, "/nonexistent/ca.pem", 1);
  // The connect variable was removed first, so this failure can come from the CA file alone.
  auto c = HttpClient::create({});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().internal.find(kCaFileVariable), std::string::npos);
}

// An entry reads host:port:address:port and commas separate entries. Spaces around an entry are
// dropped and the empty item between two commas is skipped, so the text gives three entries.
TEST(ConnectOverrides, ParsesLoopbackTargetsInCurlForm) {
  auto parsed = parse_connect_overrides(" a.animeworld.so:443:127.0.0.1:4000 , ::[::1]:4001,,::127.9.9.9:4002");
  ASSERT_TRUE(parsed) << parsed.error().internal;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].curl_entry(), "a.animeworld.so:443:127.0.0.1:4000");
  EXPECT_EQ((*parsed)[1].curl_entry(), "::[::1]:4001");
  EXPECT_TRUE((*parsed)[0].matches("A.AnimeWorld.so", 443));
  EXPECT_FALSE((*parsed)[0].matches("a.animeworld.so", 80));
  // An empty host and an empty port match anything, whereas the first entry matches its own host,
  // in any letter case, on port 443 and not on 80.
  EXPECT_TRUE((*parsed)[1].matches("anything.example", 80));
  // Both wildcard entries match this host, so the earlier one wins. The result points into the
  // parsed list, which has to outlive it.
  EXPECT_EQ(find_override(*parsed, "b.example", 443), &(*parsed)[1]);
}

// The cap is 1000 bytes: a body of 1000 passes and one of 1001 fails, whether its size is declared
// up front or comes out while the chunks are counted.
TEST(HttpClient, BodyCapIsExactAndNeverExceeded) {
  LoopbackServer server;
  const std::string exact(1000, 'a');
  auto chunked = [](std::string body) {
    ScriptedResponse r = ScriptedResponse::ok(std::move(body), "text/plain");
    // A chunked response carries no total length, so the cap can be applied to it just by counting
    // what arrives.
    r.mode = ScriptedResponse::Body::chunked;
    return r;
  };
  server.route("", "/exact", ScriptedResponse::ok(exact, "text/plain"));
  server.route("", "/exact-chunked", chunked(exact));
  server.route("", "/over-chunked", chunked(exact + "b"));
  server.route("", "/over-declared", ScriptedResponse::ok(exact + "b", "text/plain"));
  HttpClient client = client_for(server);

  for (const char* path : {"/exact", "/exact-chunked"}) {
    auto r = client.get(std::string("https://h.example.com") + path, 1000);
    ASSERT_TRUE(r) << path << ": " << r.error().to_error().internal;
    EXPECT_EQ(r->body, exact) << path;
  }
  for (const char* path : {"/over-chunked", "/over-declared"}) {
    auto r = client.get(std::string("https://h.example.com") + path, 1000);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, HttpErrorKind::too_large) << path;
  }
  // A sink sees the bytes instead of the response, under the same cap.
  HttpRequest request;
  request.url = "https://h.example.com/exact";
  request.max_body_bytes = 1000;
  std::string sunk;
  // Returning true lets the transfer go on to the next piece.
  request.body_sink = [&](std::string_view chunk) {
    sunk += chunk;
    return true;
  };
  auto r = client.send(request);
  ASSERT_TRUE(r);
  // With a sink the response holds no body, so body_bytes is what tells the caller how much came.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->body_bytes, 1000u);
  EXPECT_EQ(sunk, exact);
}

// The declared length is checked before the skip rule. The large 404 declares 5000 bytes against a
// cap of 100 and fails although its body was to be skipped; the small one declares nothing and
// comes back with its status and no body.
TEST(HttpClient, DeclaredLengthOverCapIsRefusedForAnyStatusAndHeadsCanSkipBodies) {
  LoopbackServer server;
  ScriptedResponse big_404 = ScriptedResponse::ok(std::string(5000, 'x'), "text/html");
  big_404.status = 404;
  server.route("", "/big404", big_404);
  ScriptedResponse small_404 = big_404;
  small_404.body = "missing";
  small_404.mode = ScriptedResponse::Body::chunked;
  server.route("", "/small404", small_404);
  HttpClient client = client_for(server);

  HttpRequest request;
  request.url = "https://h.example.com/big404";
  request.max_body_bytes = 100;
  request.skip_body_unless_success = true;
  auto big = client.send(request);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, HttpErrorKind::too_large);

  // The request is reused, so the cap of 100 and the skip flag still apply.
  request.url = "https://h.example.com/small404";
  auto small = client.send(request);
  ASSERT_TRUE(small) << small.error().to_error().internal;
  EXPECT_EQ(small->status, 404);
  EXPECT_TRUE(small->body_skipped);
  EXPECT_TRUE(small->body.empty());
}

// The chain is r1, r2, r3, r4, end. With a limit of three, starting at r2 takes exactly three hops
// and succeeds, while starting at r1 needs four and fails.
TEST(HttpClient, FollowsRedirectsItselfUpToTheLimit) {
  LoopbackServer server;
  server.route("", "/r1", ScriptedResponse::redirect("/r2", 301));
  server.route("", "/r2", ScriptedResponse::redirect("https://other.example.com/r3", 302));
  server.route("", "/r3", ScriptedResponse::redirect("r4?x=1", 307));
  server.route("", "/r4", ScriptedResponse::redirect("/end", 308));
  server.route("", "/end", ScriptedResponse::ok("done", "text/plain"));
  HttpClientOptions options;
  options.max_redirects = 3;
  HttpClient client = client_for(server, options);

  auto three = client.get("https://h.example.com/r2");
  ASSERT_TRUE(three) << three.error().to_error().internal;
  EXPECT_EQ(three->body, "done");
  EXPECT_EQ(three->url, "https://other.example.com/end");
  // The list holds the addresses that answered with a redirect, in order. The final address is not
  // among them; it is in url.
  EXPECT_EQ(three->redirects, (std::vector<std::string>{"https://h.example.com/r2", "https://other.example.com/r3",
                                                        "https://other.example.com/r4?x=1"}));

  // The first request already reached /end, so the check below compares against this count and not
  // against zero.
  const std::size_t before = server.request_count("/end");
  auto four = client.get("https://h.example.com/r1");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().kind, HttpErrorKind::too_many_redirects);
  EXPECT_EQ(server.request_count("/end"), before);
}

TEST(HttpClient, ARedirectNotFollowedIsTheAnswer) {
  LoopbackServer server;
  server.route("", "/moved", ScriptedResponse::redirect("/end", 302).header("X-Kept", "yes"));
  server.route("", "/end", ScriptedResponse::ok("done", "text/plain"));
  HttpClient client = client_for(server);
  HttpRequest request;
  request.url = "https://h.example.com/moved";
  request.follow_redirects = false;
  // A limit of zero beside the switch shows that a redirect that is not followed does not count as
  // one too many.
  request.max_redirects = 0;
  auto r = client.send(request);
  ASSERT_TRUE(r) << r.error().to_error().internal;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.first("X-Kept"), "yes");
  EXPECT_EQ(r->url, "https://h.example.com/moved");
  EXPECT_TRUE(r->redirects.empty());
  EXPECT_EQ(server.request_count("/end"), 0u);
}

// The callback is asked about the first address as well as each redirect target, and a false
// answer ends the exchange before the target is contacted.
TEST(HttpClient, EveryRedirectTargetIsAskedBeforeItIsContacted) {
  LoopbackServer server;
  server.route("", "/start", ScriptedResponse::redirect("https://inner.example.com/secret"));
  server.route("", "/secret", ScriptedResponse::ok("secret", "text/plain"));
  HttpClient client = client_for(server);
  HttpRequest request;
  request.url = "https://h.example.com/start";
  std::vector<std::string> asked;
  // Passes the start address and refuses the redirect target, so the refusal has to happen in the
  // middle of the exchange.
  request.allow_url = [&](std::string_view url) {
    asked.emplace_back(url);
    return url.find("inner") == std::string_view::npos;
  };
  auto r = client.send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::refused_url);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://h.example.com/start", "https://inner.example.com/secret"}));
  EXPECT_EQ(server.request_count("/secret"), 0u);
}

// Two hosts lead to the same loopback server by different ways: evil.example.com through name
// resolution, img.example.org through an override. The policy refuses the first and lets the
// second pass.
TEST(HttpClient, PublicOnlyPolicyRefusesANameThatResolvesToLoopback) {
  LoopbackServer server;
  server.route("", "/c.png", ScriptedResponse::ok("png", "image/png"));
  // A resolve entry supplies an address but no other port, so the server's own port has to stand
  // in the URL.
  const std::string url = "https://evil.example.com:" + std::to_string(server.port()) + "/c.png";
  HttpClientOptions options = test::via_loopback(server, {}, {"img.example.org"});
  // The entry has the form host:port:address and answers the lookup without DNS. The override list
  // does not cover this host, so its connection gets no exemption.
  options.resolve_entries = {"evil.example.com:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);

  // Without the policy the name reaches the server: the refusal below is the policy's.
  auto reached = client->get(url);
  ASSERT_TRUE(reached) << reached.error().to_error().internal;
  EXPECT_EQ(reached->body, "png");

  HttpRequest request;
  request.url = url;
  request.address_policy = AddressPolicy::public_only;
  auto refused = client->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::refused_address) << refused.error().to_error().internal;
  // The one request counted is the earlier one without the policy; the refused one never reached
  // the handler.
  EXPECT_EQ(server.request_count("/c.png"), 1u);

  // A connection that the test seam sends to loopback is the one exception.
  request.url = "https://img.example.org/c.png";
  // The request still carries the public_only policy; just the address has changed.
  auto seam = client->send(request);
  ASSERT_TRUE(seam) << seam.error().to_error().internal;
  EXPECT_EQ(seam->body, "png");
}

// The server holds the whole answer until the gate opens, so the 200 ms limit has to end the call
// before even a head arrives.
TEST(HttpClient, TotalTimeOutEndsAHeldResponse) {
  LoopbackServer server;
  auto gate = std::make_shared<test::Gate>();
  ScriptedResponse held = ScriptedResponse::ok("late", "text/plain");
  held.hold = gate;
  server.route("", "/held", held);
  HttpClientOptions options;
  options.total_timeout = 200ms;
  HttpClient client = client_for(server, options);
  auto r = client.get("https://h.example.com/held");
  // Opened before the assertions, so the waiting handler is let go even if one of them ends the
  // test.
  gate->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout);
  EXPECT_FALSE(r.error().response_started);
}

TEST(HttpClient, CancelFlagStopsAStalledBody) {
  LoopbackServer server;
  auto gate = std::make_shared<test::Gate>();
  ScriptedResponse slow = ScriptedResponse::ok(std::string(4096, 'z'), "text/plain");
  slow.stall_after = 100;
  slow.stall_gate = gate;
  server.route("", "/slow", slow);
  // The client keeps a pointer to this flag, so it is declared first and therefore destroyed after
  // the client.
  std::atomic<bool> cancel{false};
  HttpClientOptions options;
  options.cancel_flag = &cancel;
  HttpClient client = client_for(server, options);

  std::optional<HttpResult<HttpResponse>> result;
  std::thread worker([&] { result = client.get("https://h.example.com/slow"); });
  // Waiting until the server has the request makes the flag interrupt an exchange under way, not
  // one that has yet to start.
  ASSERT_TRUE(server.wait_for_requests(1));
  cancel = true;
  // The join comes before the result is read, since the worker thread writes it without a lock.
  worker.join();
  // The gate stays shut until the worker is done. Opened sooner, it could let the body finish and
  // hide a cancellation that does not work.
  gate->open();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::cancelled);

  // A raised flag stops the next request before anything is sent.
  auto again = client.get("https://h.example.com/slow");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::cancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The head declares 100 bytes and 7 arrive before the connection ends. The started flag tells this
// failure from one where no answer came at all.
TEST(HttpClient, ABodyThatBreaksOffIsAReadFailureAfterTheHead) {
  LoopbackServer server;
  ScriptedResponse cut = ScriptedResponse::ok("partial", "text/plain");
  cut.mode = ScriptedResponse::Body::cut;
  cut.declared_length = 100;
  server.route("", "/cut", cut);
  HttpClient client = client_for(server);
  auto r = client.get("https://h.example.com/cut");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::read_failed) << r.error().to_error().internal;
  EXPECT_TRUE(r.error().response_started);
}

TEST(HttpClient, RangeRequestsAndHeadersTravel) {
  LoopbackServer server;
  ScriptedResponse file = ScriptedResponse::ok("0123456789", "video/mp4");
  file.ranges = true;
  // The repeated name checks that both values are kept in order and that a later one does not
  // replace the first.
  file.header("Retry-After", "5").header("X-Two", "a").header("X-Two", "b");
  server.route("", "/v.mp4", file);
  HttpClient client = client_for(server);
  HttpRequest request;
  request.url = "https://h.example.com/v.mp4";
  // Both ends of a byte range are included, so 3-5 asks for three bytes of the ten.
  request.headers.set("Range", "bytes=3-5");
  auto r = client.send(request);
  ASSERT_TRUE(r) << r.error().to_error().internal;
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "345");
  EXPECT_EQ(r->headers.first("content-range"), "bytes 3-5/10");
  EXPECT_EQ(r->headers.all("X-Two"), (std::vector<std::string_view>{"a", "b"}));

  // Setting the header again replaces the earlier range. The new one starts past the end of the
  // 10-byte file, and the 416 comes back as an ordinary response because the exchange itself
  // worked.
  request.headers.set("Range", "bytes=20-");
  auto unsatisfiable = client.send(request);
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->status, 416);
}

TEST(HttpClient, RefusesOtherSchemesAndUnparsableAddresses) {
  HttpClientOptions options;
  // This makes the override list present but empty, which is not the same as leaving it unset.
  options.connect_overrides.emplace();
  options.ca_file = "/dev/null";
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  for (const char* url : {"ftp://example.com/x", "file:///etc/passwd", "not a url", ""}) {
    auto r = client->get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::invalid_url) << url;
  }
  HttpRequest request;
  request.url = "http://example.com/";
  // An http address is valid in itself, so with this flag it fails as refused_url and not as
  // invalid_url like the ones above.
  request.https_only = true;
  auto plain = client->send(request);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpErrorKind::refused_url);
}

}  // namespace
}  // namespace keldo::net
