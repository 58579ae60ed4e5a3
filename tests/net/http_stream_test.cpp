// The streaming response against loopback servers: the head first, then the body piece by piece with a clean
// end only when the transfer really finished, every broken body an error, memory bounded by one chunk, and the
// media server's answers to ranges and validators that the downloads rely on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <stdexcept>
#include <thread>

#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "media_server.hpp"
#include "net/http/http_client.hpp"

namespace keldo::net {
namespace {

using test::LoopbackServer;
using test::MediaFaults;
using test::MediaServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The media server keys its files and faults by host and path, so tests register and request under
// this one name.
constexpr const char* kMediaHost = "cdn.animeworld.so";

// Builds a client that sends any host to the media server. The override covers the port that the
// URL scheme implies, 443 with TLS and 80 without, so test URLs need no port. Tests of stalls pass
// a short time-out.
HttpClient media_client(const MediaServer& server, std::chrono::milliseconds timeout = 45s) {
  HttpClientOptions options;
  options.total_timeout = timeout;
  std::string entry = server.connect_to_entry("", server.tls() ? 443 : 80);
  auto parsed = parse_connect_overrides(entry);
  EXPECT_TRUE(parsed);
  options.connect_overrides = *parsed;
  options.ca_file = test::test_ca_file();
  auto c = HttpClient::create(std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error().internal);
  return std::move(*c);
}

HttpRequest get(std::string url, HeaderList headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  // The largest value lifts the body cap, so a test that ends early does so for the reason it is
  // about.
  r.max_body_bytes = UINT64_MAX;
  return r;
}

// Reads the whole body; the error of the first failing read, if any.
struct Drained {
  // Holds what arrived before the end or the failure, so tests can also check the part that came
  // through.
  std::string body;
  std::optional<HttpError> error;
  // Two after a clean end that stays an end, one if the second read gave something else, zero
  // after a failure.
  int zero_reads = 0;
};
// A small buffer size makes the stream split its pieces over many reads, which the tests use to
// check that nothing is lost in between.
Drained drain(HttpStream& stream, std::size_t buffer_size = kStreamChunkBytes) {
  Drained d;
  std::vector<char> buffer(buffer_size);
  for (;;) {
    // A read gives an error, zero for a finished body, or the number of bytes placed at the front
    // of the buffer. The rest of the buffer may hold bytes from an earlier read, so no more than
    // that number is taken.
    auto n = stream.read(buffer);
    if (!n) {
      d.error = n.error();
      return d;
    }
    if (*n == 0) {
      ++d.zero_reads;
      // A clean end stays an end.
      auto again = stream.read(buffer);
      if (again && *again == 0) ++d.zero_reads;
      return d;
    }
    d.body.append(buffer.data(), *n);
  }
}

TEST(HttpStream, CleanBodiesEndWithZeroOnlyAfterTheLastByte) {
  LoopbackServer pages;
  const std::string text(200'000, 'x');
  ScriptedResponse chunked = ScriptedResponse::ok(text, "text/plain");
  chunked.mode = ScriptedResponse::Body::chunked;
  ScriptedResponse unsized = ScriptedResponse::ok(text, "text/plain");
  unsized.mode = ScriptedResponse::Body::unsized;
  pages.route("", "/sized", ScriptedResponse::ok(text, "text/plain"));
  pages.route("", "/chunked", chunked);
  pages.route("", "/unsized", unsized);
  pages.route("", "/empty", ScriptedResponse::ok("", "text/plain"));
  auto client = HttpClient::create(test::via_loopback(pages));
  ASSERT_TRUE(client);
  for (const char* path : {"/sized", "/chunked", "/unsized", "/empty"}) {
    // Seven bytes is far less than the stream may hold at once, so it has to keep the remainder
    // between reads. 200,000 is not a multiple of seven, so at least one read comes back short.
    for (std::size_t buffer : {std::size_t{7}, kStreamChunkBytes}) {
      auto stream = client->open_stream(get(std::string("https://www.animeworld.so") + path));
      ASSERT_TRUE(stream) << path << ": " << stream.error().to_error().internal;
      EXPECT_EQ(stream->status(), 200);
      Drained d = drain(*stream, buffer);
      ASSERT_FALSE(d.error) << path << ": " << d.error->to_error().internal;
      // The empty body has to end on the very first read and not count as a failure.
      EXPECT_EQ(d.body, std::string(path) == "/empty" ? "" : text) << path;
      EXPECT_EQ(d.zero_reads, 2) << path;
      EXPECT_LE(stream->peak_buffered(), kStreamChunkBytes);
    }
  }
}

// Covers a body shorter than its declared length, a chunked body that breaks off, and a media file
// cut on the way. Reporting any of them as an end would make a partial download look complete.
TEST(HttpStream, BrokenBodiesAreErrorsNeverAnEnd) {
  LoopbackServer pages;
  ScriptedResponse cut = ScriptedResponse::ok(std::string(100'000, 'c'), "text/plain");
  cut.mode = ScriptedResponse::Body::cut;
  // 100,000 bytes are sent, so 200,000 are still owed when the connection ends.
  cut.declared_length = 300'000;
  ScriptedResponse chunked_cut = ScriptedResponse::ok(std::string(100'000, 'k'), "text/plain");
  chunked_cut.mode = ScriptedResponse::Body::chunked_cut;
  pages.route("", "/cut", cut);
  pages.route("", "/chunked-cut", chunked_cut);
  MediaServer media;
  media.add_generated(kMediaHost, "/cut-after.mp4", 500'000);
  MediaFaults faults;
  faults.cut_after = 70'000;
  media.set_faults(kMediaHost, "/cut-after.mp4", faults);

  // The override covers the page host alone; the media server is reached through its own client
  // further down.
  auto client = HttpClient::create(test::via_loopback(pages, {}, {"www.animeworld.so"}));
  ASSERT_TRUE(client);
  for (const char* path : {"/cut", "/chunked-cut"}) {
    auto stream = client->open_stream(get(std::string("https://www.animeworld.so") + path));
    ASSERT_TRUE(stream) << path;
    Drained d = drain(*stream);
    ASSERT_TRUE(d.error) << path << " ended cleanly after " << d.body.size() << " bytes";
    EXPECT_EQ(d.error->kind, HttpErrorKind::read_failed) << path << ": " << d.error->to_error().internal;
    EXPECT_TRUE(d.error->response_started);
    std::vector<char> buffer(16);
    // After the error a read must not return zero, because a caller that tries again would take
    // that for the end of the body.
    EXPECT_FALSE(stream->read(buffer)) << "a failed stream stays failed";
  }
  HttpClient mc = media_client(media);
  auto stream = mc.open_stream(get(std::string("https://") + kMediaHost + "/cut-after.mp4"));
  ASSERT_TRUE(stream);
  Drained d = drain(*stream);
  ASSERT_TRUE(d.error);
  // The bytes before the cut are all handed out before the error is, and in the right order.
  EXPECT_EQ(d.body.size(), 70'000u);
  EXPECT_EQ(d.body, test::generated_bytes(0, 70'000));
}

// One limit of 300 ms is tried on three files: a head that never comes, a body that stops halfway,
// and a slow body that keeps moving. The first two fail and differ in whether a response had
// started.
TEST(HttpStream, TheTimeOutBoundsTheHeadAndEachReadNotTheTransfer) {
  MediaServer media;
  media.add_generated(kMediaHost, "/stalled-body.mp4", 300'000);
  media.add_generated(kMediaHost, "/stalled-head.mp4", 10);
  media.add_generated(kMediaHost, "/slow.mp4", 60'000);
  MediaFaults body_stall;
  body_stall.stall_body_after = 100'000;
  media.set_faults(kMediaHost, "/stalled-body.mp4", body_stall);
  MediaFaults head_stall;
  head_stall.stall_head = true;
  media.set_faults(kMediaHost, "/stalled-head.mp4", head_stall);
  MediaFaults slow;
  slow.bytes_per_second = 100'000;  // 0.6 s in all, a piece every 50 ms
  media.set_faults(kMediaHost, "/slow.mp4", slow);
  HttpClient client = media_client(media, 300ms);
  const std::string base = std::string("https://") + kMediaHost;

  auto head = client.open_stream(get(base + "/stalled-head.mp4"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HttpErrorKind::timeout);
  EXPECT_FALSE(head.error().response_started);

  auto body = client.open_stream(get(base + "/stalled-body.mp4"));
  ASSERT_TRUE(body) << body.error().to_error().internal;
  Drained d = drain(*body);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, HttpErrorKind::timeout);
  EXPECT_TRUE(d.error->response_started);
  // What came before the stall is delivered in full; the time-out is reported by the read that
  // finds nothing more.
  EXPECT_EQ(d.body.size(), 100'000u);
  // Lets the stalled server side go on once the checks that need the stall are done.
  media.release_stalls();

  // Longer than the time-out in all, but no single wait is.
  auto paced = client.open_stream(get(base + "/slow.mp4"));
  ASSERT_TRUE(paced);
  Drained p = drain(*paced);
  ASSERT_FALSE(p.error) << p.error->to_error().internal;
  EXPECT_EQ(p.body, test::generated_bytes(0, 60'000));
}

// With a least amount of bytes per time-out, a body that keeps each read short of the time-out but drips fails
// once a window passes with too little in it; a body fast enough passes the same check.
TEST(HttpStream, AStallBoundFailsADripThatEachReadAloneWouldWaitOutForEver) {
  MediaServer media;
  media.add_generated(kMediaHost, "/drip.mp4", 200'000);
  media.add_generated(kMediaHost, "/steady.mp4", 600'000);
  MediaFaults drip;
  drip.bytes_per_second = 100'000;  // 30,000 bytes a window of 300 ms
  media.set_faults(kMediaHost, "/drip.mp4", drip);
  MediaFaults steady;
  steady.bytes_per_second = 1'000'000;
  media.set_faults(kMediaHost, "/steady.mp4", steady);
  HttpClient client = media_client(media, 300ms);
  const std::string base = std::string("https://") + kMediaHost;
  auto bounded = [](std::string url) {
    HttpRequest r = get(std::move(url));
    // At least this many bytes have to arrive in each 300 ms window. The drip brings about 30,000
    // and fails, the steady file about 300,000 and passes.
    r.stall_bytes = 65'536;
    return r;
  };

  const auto began = std::chrono::steady_clock::now();
  auto dripping = client.open_stream(bounded(base + "/drip.mp4"));
  ASSERT_TRUE(dripping) << dripping.error().to_error().internal;
  Drained d = drain(*dripping);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind, HttpErrorKind::timeout);
  EXPECT_TRUE(d.error->response_started);
  EXPECT_LT(d.body.size(), 65'536u) << "it ended with the first window";
  // Twice the time-out leaves room for a slow machine, yet is well below the 2 s that the whole
  // drip would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 600ms);
  std::vector<char> buffer(16);
  auto later = dripping->read(buffer);
  ASSERT_FALSE(later) << "and every later read fails";
  EXPECT_EQ(later.error().kind, HttpErrorKind::timeout);

  auto fast = client.open_stream(bounded(base + "/steady.mp4"));
  ASSERT_TRUE(fast);
  Drained f = drain(*fast);
  ASSERT_FALSE(f.error) << f.error->to_error().internal;
  // 600,000 bytes at 1,000,000 a second last about 0.6 s, longer than one window, so passing the
  // first window is not enough.
  EXPECT_EQ(f.body, test::generated_bytes(0, 600'000));
}

// Whatever a body's consumer throws stays on this side of libcurl: the exchange ends with a read failure.
TEST(HttpStream, AThrowingBodySinkEndsTheExchangeAsAReadFailure) {
  MediaServer media;
  media.add_generated(kMediaHost, "/any.mp4", 100'000);
  HttpClient client = media_client(media);
  HttpRequest request = get(std::string("https://") + kMediaHost + "/any.mp4");
  // The return type is spelled out because a lambda that just throws would be deduced as void,
  // which does not fit a sink that returns bool.
  request.body_sink = [](std::string_view) -> bool { throw std::length_error("no room for the body"); };
  auto r = client.send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::read_failed);
  // The text of the exception is kept in the error, so the cause is not lost.
  EXPECT_NE(r.error().detail.find("no room for the body"), std::string::npos) << r.error().detail;
}

// A reader on another thread can be stopped while the body stalls, long before the time-out: that read and every
// later one end as cancelled.
TEST(HttpStream, AnInterruptFromAnotherThreadEndsAWaitingRead) {
  MediaServer media;
  media.add_generated(kMediaHost, "/stalled.mp4", 300'000);
  MediaFaults stall;
  stall.stall_body_after = 100'000;
  media.set_faults(kMediaHost, "/stalled.mp4", stall);
  // With a limit of 60 s, an early end of the read can only come from the interrupt.
  HttpClient client = media_client(media, 60s);
  auto stream = client.open_stream(get(std::string("https://") + kMediaHost + "/stalled.mp4"));
  ASSERT_TRUE(stream) << stream.error().to_error().internal;
  std::vector<char> buffer(kStreamChunkBytes);
  std::size_t got = 0;
  // Takes everything the server sends before it stalls, so the next read has nothing left to
  // return and must wait.
  while (got < 100'000) {
    auto n = stream->read(buffer);
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  // The interrupt may land before the read below or during it. The result has to be the same, so
  // the test needs no timing between the two threads.
  std::thread stopper([&] { stream->interrupt(); });
  auto waited = stream->read(buffer);
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, HttpErrorKind::cancelled);
  auto later = stream->read(buffer);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, HttpErrorKind::cancelled);
  media.release_stalls();
}

// Sends 256 MiB and checks memory in two ways: the stream's own count of buffered bytes, and the
// growth of the process, which also holds the server.
TEST(HttpStream, ALargeBodyIsReadInMemoryBoundedByTheChunk) {
  MediaServer media(LoopbackServer::Tls::off);
  constexpr std::uint64_t kSize = 256ull * 1024 * 1024;
  media.add_generated("media.example.com", "/big.mkv", kSize, 3);
  HttpClient client = media_client(media);
  // ru_maxrss is a peak that never falls, so it is read before and after, and the difference shows
  // how far this transfer pushed it up.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto stream = client.open_stream(get("http://media.example.com/big.mkv"));
  ASSERT_TRUE(stream) << stream.error().to_error().internal;
  EXPECT_EQ(stream->headers().first("Content-Length"), std::to_string(kSize));
  std::vector<char> buffer(kStreamChunkBytes);
  std::uint64_t total = 0;
  std::string head;
  for (;;) {
    auto n = stream->read(buffer);
    ASSERT_TRUE(n) << n.error().to_error().internal;
    if (*n == 0) break;
    ASSERT_LE(*n, buffer.size());
    // Keeps just the first 4096 bytes to compare, trimming the last piece to fit. Storing the
    // whole body would itself break the bound being tested.
    if (head.size() < 4096) head.append(buffer.data(), std::min<std::size_t>(*n, 4096 - head.size()));
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(head, test::generated_bytes(0, 4096, 3));
  EXPECT_LE(stream->peak_buffered(), kStreamChunkBytes);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory aside, so resident size says nothing there
  // Peak resident size (KiB): the server and the client together grow by far less than the body.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
#endif
}

// One small read leaves nearly all of the 50 MB unsent, so the transfer is still running when the
// stream goes out of scope.
TEST(HttpStream, DroppingTheStreamEndsTheTransfer) {
  MediaServer media;
  media.add_generated(kMediaHost, "/long.mp4", 50'000'000);
  HttpClient client = media_client(media);
  {
    auto stream = client.open_stream(get(std::string("https://") + kMediaHost + "/long.mp4"));
    ASSERT_TRUE(stream);
    std::vector<char> buffer(1000);
    ASSERT_TRUE(stream->read(buffer));
    EXPECT_EQ(media.active_connections(kMediaHost), 1u);
  }
  // The server notices the closed connection on its next write.
  for (int i = 0; i < 500 && media.active_connections(kMediaHost) != 0; ++i) std::this_thread::sleep_for(10ms);
  // The wait above gives up after 500 rounds of 10 ms, about 5 s, so a connection that stays open
  // fails here and does not hang the test.
  EXPECT_EQ(media.active_connections(kMediaHost), 0u);
}

// Checks the test server itself, because download tests are worth no more than its answers: first
// the correct replies to ranges and validators, then the switches that make it misbehave.
TEST(MediaServer, AnswersRangesAndValidatorsLikeAFileHost) {
  MediaServer media;
  media.add_generated(kMediaHost, "/ep.mp4", 1000, 9);
  HttpClient client = media_client(media);
  const std::string url = std::string("https://") + kMediaHost + "/ep.mp4";
  const std::string etag = media.etag(kMediaHost, "/ep.mp4");
  // A strong tag starts with a quote. One of the rows below puts W/ in front to turn it into a
  // weak one.
  ASSERT_TRUE(etag.starts_with("\""));

  auto full = client.open_stream(get(url));
  ASSERT_TRUE(full);
  // Taken from a real answer so that it can be sent back as a date in If-Range. The text is copied
  // and does not depend on the stream's headers.
  const std::string last_modified(full->headers().first("Last-Modified").value_or(""));
  EXPECT_FALSE(last_modified.empty());
  EXPECT_EQ(full->headers().first("ETag"), etag);

  struct Case {
    std::string range;
    // When empty, no If-Range header is sent and the range applies without a condition.
    std::optional<std::string> if_range;
    int status;
    std::optional<std::string> content_range;
    // The slice of the generated file that the body must equal; not looked at for a 416.
    std::uint64_t first, length;
  };
  // The file has bytes 0 to 999, so a range from 999 gives one byte and one from 1000 gives a 416.
  // If-Range with the current tag or date keeps the range; another tag, or the weak form of the
  // right one, brings the whole file with status 200.
  const Case cases[] = {
      {"bytes=100-", std::nullopt, 206, "bytes 100-999/1000", 100, 900},
      {"bytes=100-199", std::nullopt, 206, "bytes 100-199/1000", 100, 100},
      {"bytes=999-", std::nullopt, 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", std::nullopt, 416, "bytes */1000", 0, 0},
      {"bytes=100-", etag, 206, "bytes 100-999/1000", 100, 900},
      {"bytes=100-", last_modified, 206, "bytes 100-999/1000", 100, 900},
      {"bytes=100-", "\"other\"", 200, std::nullopt, 0, 1000},
      {"bytes=100-", "W/" + etag, 200, std::nullopt, 0, 1000},
  };
  for (const Case& c : cases) {
    HeaderList h;
    h.add("Range", c.range);
    if (c.if_range) h.add("If-Range", *c.if_range);
    auto s = client.open_stream(get(url, h));
    ASSERT_TRUE(s) << c.range << ": " << s.error().to_error().internal;
    EXPECT_EQ(s->status(), c.status) << c.range << " " << c.if_range.value_or("");
    auto cr = s->headers().first("Content-Range");
    // An absent header becomes an empty optional, so the comparison also catches a Content-Range
    // on a 200 answer.
    EXPECT_EQ(cr ? std::optional<std::string>(*cr) : std::nullopt, c.content_range) << c.range;
    Drained d = drain(*s);
    ASSERT_FALSE(d.error);
    if (c.status != 416) {
      EXPECT_EQ(d.body, test::generated_bytes(c.first, c.length, 9)) << c.range;
    }
  }
  auto log = media.requests_for("/ep.mp4");
  // The plain request at the top is entry 0, so row n of the table is entry n + 1: entry 2 is the
  // 100-199 range and entry 5 the first row with a tag.
  ASSERT_EQ(log.size(), 1 + std::size(cases));
  EXPECT_EQ(log[2].range, "bytes=100-199");
  EXPECT_EQ(log[5].if_range, etag);

  // Switches: a weak tag or none, no date, a new generation, a range ignored or misreported.
  struct Switch {
    MediaFaults faults;
    // Gets the stream for its status and headers, and the body separately because it has been read
    // to the end by then.
    std::function<void(const HttpStream&, const std::string& body)> check;
  };
  // They start from the defaults and change just what is under test, so a difference in the answer
  // comes from that switch.
  MediaFaults weak, off, generation, ignore, bad_start, bad_size, short_length;
  weak.etag = test::Validator::weak;
  off.etag = test::Validator::off;
  off.last_modified = false;
  generation.content_generation = 1;
  ignore.ignore_range = true;
  bad_start.bad_range = MediaFaults::BadRange::wrong_start;
  bad_size.bad_range = MediaFaults::BadRange::wrong_size;
  // The range holds 900 bytes but 500 are declared. The client goes by the declared length, so the
  // body ends cleanly at 500 and no read error reveals the difference.
  short_length.content_length = 500;
  const Switch switches[] = {
      {weak, [&](const HttpStream& s, const std::string&) { EXPECT_EQ(s.headers().first("ETag"), "W/" + etag); }},
      {off,
       [](const HttpStream& s, const std::string&) {
         EXPECT_FALSE(s.headers().first("ETag"));
         EXPECT_FALSE(s.headers().first("Last-Modified"));
       }},
      {generation,
       [&](const HttpStream& s, const std::string& body) {
         EXPECT_NE(s.headers().first("ETag"), etag);
         EXPECT_NE(body, test::generated_bytes(100, 900, 9));
       }},
      {ignore, [](const HttpStream& s, const std::string& body) {
         EXPECT_EQ(s.status(), 200);
         EXPECT_EQ(body.size(), 1000u);
       }},
      {bad_start, [](const HttpStream& s, const std::string&) {
         // The request was for 100-999. The stream passes the wrong header on as it came, so a
         // caller has to compare it with what it asked for; the next case does the same with the
         // total size.
         EXPECT_EQ(s.headers().first("Content-Range"), "bytes 101-1000/1000");
       }},
      {bad_size, [](const HttpStream& s, const std::string&) {
         EXPECT_EQ(s.headers().first("Content-Range"), "bytes 100-999/1001");
       }},
      {short_length, [](const HttpStream& s, const std::string& body) {
         EXPECT_EQ(s.headers().first("Content-Length"), "500");
         EXPECT_EQ(body.size(), 500u);
       }},
  };
  for (const Switch& sw : switches) {
    // New settings replace those of the round before: after the ignored range, the next round gets
    // a Content-Range again.
    media.set_faults(kMediaHost, "/ep.mp4", sw.faults);
    HeaderList h;
    h.add("Range", "bytes=100-");
    auto s = client.open_stream(get(url, h));
    ASSERT_TRUE(s);
    Drained d = drain(*s);
    ASSERT_FALSE(d.error);
    sw.check(*s, d.body);
  }
}

TEST(MediaServer, FaultsSidecarsParseAndRejectUnknownLines) {
  std::string error;
  auto f = test::parse_media_faults(
      "# comment\nstatus 503 retry-after 2\nstatus 503\ncut-after 10\nstall-body 5 100\nrate 1000\n"
      "redirect https://cdn.animeworld.so/b.mp4 307\netag weak\nlast-modified off\nbad-range size\n",
      &error);
  ASSERT_TRUE(f) << error;
  // Repeated status lines add up to a list in the order written, while the retry-after from the
  // first one is kept.
  EXPECT_EQ(f->statuses, (std::vector<int>{503, 503}));
  EXPECT_EQ(f->retry_after_seconds, 2);
  EXPECT_EQ(f->cut_after, 10u);
  // The two numbers of stall-body are the bytes sent before the pause and its length in
  // milliseconds.
  EXPECT_EQ(f->stall_body_after, 5u);
  EXPECT_EQ(f->stall_for, 100ms);
  EXPECT_EQ(f->redirect_status, 307);
  EXPECT_EQ(f->etag, test::Validator::weak);
  EXPECT_FALSE(f->last_modified);
  EXPECT_EQ(f->bad_range, MediaFaults::BadRange::wrong_size);
  EXPECT_FALSE(test::parse_media_faults("cut-after ten\n", &error));
  // The error quotes the offending line, so a typo in a faults file can be found.
  EXPECT_NE(error.find("cut-after ten"), std::string::npos);
}

}  // namespace
}  // namespace keldo::net
