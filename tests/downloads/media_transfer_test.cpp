// The downloader's network side against loopback servers: the address policy (without connecting), refused
// hops that never reach their listener, connection slots under contention, the media request's retries on an
// injected clock, and the three ways from an episode page to a media address.
#include "downloads/media_transfer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "loopback_server.hpp"
#include "media_server.hpp"

namespace keldo::downloads {
namespace {

using test::LoopbackServer;
using test::MediaFaults;
using test::MediaServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* kCdn = "cdn.animeworld.so";
constexpr const char* kSite = "www.animeworld.so";

// An empty string stands for success, so one comparison checks both the outcome and the message.
std::string error_of(const base::Result<void>& r) { return r ? "" : r.error().text(); }
template <class T>
std::string error_of(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}

// Overrides for the hosts of each server; every other host connects wherever it resolves.
net::HttpClientOptions seam(std::vector<std::pair<std::string, std::uint16_t>> hosts_and_ports) {
  std::string entries;
  for (const auto& [host, port] : hosts_and_ports) {
    if (!entries.empty()) entries += ",";
    entries += host + ":443:127.0.0.1:" + std::to_string(port);
  }
  net::HttpClientOptions options;
  auto parsed = net::parse_connect_overrides(entries);
  EXPECT_TRUE(parsed);
  options.connect_overrides = *parsed;
  // Lets the client accept the certificates of the loopback servers.
  options.ca_file = test::test_ca_file();
  return options;
}

DownloaderClient client_with(net::HttpClientOptions options, std::chrono::milliseconds timeout = 10s) {
  auto c = downloader_http_client(timeout, std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error().internal);
  return std::move(*c);
}

// A read error ends the loop just like the end of the body and returns what arrived so far, so
// callers compare the size or the content to notice a broken transfer.
std::string read_all(MediaResponse& response) {
  std::string body;
  std::vector<char> buffer(net::kStreamChunkBytes);
  for (;;) {
    auto n = response.stream.read(buffer);
    if (!n || *n == 0) return body;
    body.append(buffer.data(), *n);
  }
}

TEST(DownloadUrlPolicy, JudgesTheHostTheParserProduced) {
  struct Case {
    const char* url;
    // Empty when the address must be accepted.
    const char* error;
  };
  const char* kPrivate = "Destinazione privata non supportata";
  const Case cases[] = {
      {"https://cdn.example.com:8443/a.mp4", ""},
      {"http://172.32.0.1/a.mp4", ""},
      {"https://100.64.0.1/a.mp4", ""},
      {"https://8.8.8.8/a.mp4", ""},
      {"https://[::ffff:8.8.8.8]/a.mp4", ""},
      {"https://[2606:4700::1111]/a.mp4", ""},
      {"https://user@cdn.example.com/a.mp4", "URL download non supportato"},
      {"https://:secret@cdn.example.com/a.mp4", "URL download non supportato"},
      {"ftp://cdn.example.com/a.mp4", "URL download non supportato"},
      {"file:///etc/passwd", "URL download non supportato"},
      {"/relative/a.mp4", "URL download non valido"},
      {"https://[::1", "URL download non valido"},
      {"https://127.0.0.1/a.mp4", kPrivate},
      {"https://10.1.2.3/a.mp4", kPrivate},
      {"https://172.20.0.1/a.mp4", kPrivate},
      {"https://192.168.1.1/a.mp4", kPrivate},
      {"https://169.254.0.5/a.mp4", kPrivate},
      {"https://224.0.0.1/a.mp4", kPrivate},
      {"https://0.0.0.0/a.mp4", kPrivate},
      {"https://255.255.255.255/a.mp4", kPrivate},
      {"https://[::1]/a.mp4", kPrivate},
      {"https://[::]/a.mp4", kPrivate},
      {"https://[fe80::1]/a.mp4", kPrivate},
      {"https://[fd00::5]/a.mp4", kPrivate},
      {"https://[ff02::1]/a.mp4", kPrivate},
      {"https://[::ffff:127.0.0.1]/a.mp4", kPrivate},
      {"https://[::ffff:192.168.0.9]/a.mp4", kPrivate},
      {"https://localhost/a.mp4", kPrivate},
      {"https://LocalHost./a.mp4", ""},  // a trailing dot is another name; it is judged when it connects
      {"https://media.LOCALHOST/a.mp4", kPrivate},
      // Numeric spellings the URL parser turns into 127.0.0.1.
      {"https://2130706433/a.mp4", kPrivate},
      {"https://0x7f.1/a.mp4", kPrivate},
      {"https://127.1/a.mp4", kPrivate},
      {"https://0177.0.0.1/a.mp4", kPrivate},
      {"https://%31%32%37.0.0.1/a.mp4", kPrivate},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(check_download_url(c.url, false)), c.error) << c.url;
  // With the second argument true, the same loopback address that was refused above is accepted.
  EXPECT_EQ(error_of(check_download_url("https://127.0.0.1/a.mp4", true)), "");
}

// A listening socket on 127.0.0.2 that must never see a connection.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, which is read back after the bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    // On failure `port` keeps its value 0, which the test checks before going on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  // The socket is never accepted from, so a connection that was made stays pending and makes it
  // readable. A single look at the end, with a zero timeout, therefore covers the whole test.
  bool saw_connection() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(MediaRequest, RefusedHopsNeverReachTheirListenerAndAreNotRetried) {
  SilentListener listener;
  ASSERT_NE(listener.port, 0);
  MediaServer media;
  MediaFaults redirect;
  // The listener's address has no connect override, so a client that followed this redirect would
  // really reach the listener.
  redirect.redirect_to = "https://127.0.0.2:" + std::to_string(listener.port) + "/x.mp4";
  media.add_generated(kCdn, "/moved.mp4", 10);
  media.set_faults(kCdn, "/moved.mp4", redirect);
  HostSlots slots(8, 12);
  std::atomic<bool> cancel{false};
  DownloaderClient client = client_with(seam({{kCdn, media.port()}}));

  auto moved = fetch_media(client, std::string("https://") + kCdn + "/moved.mp4", {}, std::nullopt, slots, cancel);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "Destinazione privata non supportata");
  EXPECT_EQ(media.requests_for("/moved.mp4").size(), 1u) << "a refused hop is not tried again";

  // A public-looking name that resolves to the listener's address is refused when it connects.
  net::HttpClientOptions resolving = seam({{kCdn, media.port()}});
  resolving.resolve_entries = {"media.example.com:" + std::to_string(listener.port) + ":127.0.0.2"};
  DownloaderClient resolved_client = client_with(resolving);
  const std::string named = "https://media.example.com:" + std::to_string(listener.port) + "/x.mp4";
  // Confirms that the text check lets this name through; the refusals that follow must come from
  // the connection step.
  EXPECT_EQ(error_of(check_download_url(named, false)), "");
  auto resolved = fetch_media(resolved_client, named, {}, std::nullopt, slots, cancel);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().text(), "Destinazione privata non supportata");
  // Page fetches go through the same check at connection time as media fetches.
  auto page = fetch_download_page(resolved_client, named, slots, cancel);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "Destinazione privata non supportata");
  EXPECT_FALSE(listener.saw_connection());
  EXPECT_EQ(slots.held_total(), 0u) << "every permit came back";
}

TEST(HostSlots, APerHostLimitHoldsWhileAnotherHostIsServed) {
  MediaServer media;
  for (int i = 0; i < 5; ++i) media.add_generated(kCdn, "/ep" + std::to_string(i) + ".mp4", 50'000, i);
  media.add_generated("cdn2.animeworld.so", "/other.mp4", 1000);
  MediaFaults stall;
  // Each response stops after 1000 of its 50,000 bytes, so a worker that got a connection keeps it
  // until the stalls are released.
  stall.stall_body_after = 1000;
  for (int i = 0; i < 5; ++i) media.set_faults(kCdn, "/ep" + std::to_string(i) + ".mp4", stall);
  // At most 2 connections per host and 12 in total, so five workers on one host leave three
  // waiting while the total still has room.
  HostSlots slots(2, 12);
  std::atomic<bool> cancel{false};
  DownloaderClient client = client_with(seam({{kCdn, media.port()}, {"cdn2.animeworld.so", media.port()}}));

  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 5; ++i)
    workers.emplace_back([&, i] {
      auto r = fetch_media(client, std::string("https://") + kCdn + "/ep" + std::to_string(i) + ".mp4", {},
                           std::nullopt, slots, cancel);
      EXPECT_TRUE(r);
      if (r) {
        EXPECT_EQ(read_all(*r).size(), 50'000u);
      }
      ++done;
    });
  // Waits up to 5 seconds (1000 × 5 ms) for two workers to be connected, since the checks that
  // follow need the host to be full.
  for (int i = 0; i < 1000 && media.active_connections(kCdn) < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(slots.held_for(kCdn), 2u);

  auto other = fetch_media(client, "https://cdn2.animeworld.so/other.mp4", {}, std::nullopt, slots, cancel);
  ASSERT_TRUE(other) << other.error().internal;
  EXPECT_EQ(read_all(*other).size(), 1000u);
  EXPECT_EQ(slots.held_for(kCdn), 2u) << "the other host was served while this one was full";
  // Replacing the response with an error destroys it, and that gives its permit back.
  other = std::unexpected(base::Error{});

  // Releasing once is not enough: workers admitted later start new responses, which stall in their
  // turn.
  while (done < 5) {
    media.release_stalls();
    std::this_thread::sleep_for(5ms);
  }
  // A worker raises `done` while its response is still alive, so only after the join is it certain
  // that its permit came back.
  for (auto& w : workers) w.join();
  EXPECT_EQ(media.peak_connections(kCdn), 2u);
  // Five episodes and one file from the other host: waiting for a slot caused no extra requests.
  EXPECT_EQ(media.requests().size(), 6u);
  EXPECT_EQ(slots.held_total(), 0u);

  // A cancelled waiter gives up without a permit.
  HostSlots full(1, 1);
  // Takes the only permit there is, so any further request would have to wait.
  auto held = acquire_host_connection(full, "https://a.example.com/x", cancel);
  ASSERT_TRUE(held);
  std::atomic<bool> stop{true};
  // Host b has no connections of its own, so it is the total limit that blocks here, and the flag
  // that is already set ends the wait.
  EXPECT_EQ(error_of(acquire_host_connection(full, "https://b.example.com/x", stop)), "Download annullato");
  // The flag is not set and nothing is free, so this returns only because an address that can't be
  // parsed is refused before any waiting.
  EXPECT_EQ(error_of(acquire_host_connection(full, "no address", cancel)), "Destinazione download non valida");
}

// A freed connection goes to the request that has waited longest, never to one that came after it; a request
// for a host with room is not held back by an older one waiting for a full host.
TEST(HostSlotsTest, AFreedConnectionGoesToTheOldestWaiterThatMayTakeIt) {
  const std::atomic<bool> cancel{false};
  // One connection per host and two in total: host a is full as soon as the holder has it, with
  // one place left for another host.
  HostSlots slots(1, 2);
  // Kept in an optional so that `reset()` can release it at a chosen moment.
  std::optional<base::Result<ConnectionPermit>> holder = acquire_host_connection(slots, "https://a.example/x", cancel);
  ASSERT_TRUE(*holder);
  std::mutex m;
  std::vector<int> order;
  auto waiter = [&](int name) {
    return std::thread([&, name] {
      auto permit = acquire_host_connection(slots, "https://a.example/x", cancel);
      ASSERT_TRUE(permit);
      // The name is recorded while the permit is still held. With one connection per host, the
      // next waiter can't be served before that, so the list shows the order in which permits were
      // granted.
      std::lock_guard lock(m);
      order.push_back(name);
    });
  };
  std::vector<std::thread> threads;
  // The next thread starts only once the previous one is counted as waiting, which makes the queue
  // order 1, 2, 3 certain rather than left to the scheduler.
  for (int name = 1; name <= 3; ++name) {
    threads.push_back(waiter(name));
    while (slots.waiting() < static_cast<std::size_t>(name)) std::this_thread::yield();
  }
  auto other = acquire_host_connection(slots, "https://b.example/x", cancel);
  EXPECT_TRUE(other) << "host b has room although older requests wait for host a";
  other = std::unexpected(base::Error{});
  holder.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(slots.held_total(), 0u);
}

// An episode's further connections are taken only while no request waits: they never hold another one back.
TEST(HostSlotsTest, AnExtraConnectionIsGrantedOnlyWhenFreeAndNobodyWaits) {
  const std::atomic<bool> cancel{false};
  // Two connections per host and three in total, so that each limit can be reached separately.
  HostSlots slots(2, 3);
  auto first = acquire_host_connection(slots, "https://a.example/x", cancel);
  ASSERT_TRUE(first);
  auto extra = try_extra_host_connection(slots, "https://a.example/y");
  ASSERT_TRUE(extra) << "room on the host and nobody waiting";
  EXPECT_FALSE(try_extra_host_connection(slots, "https://a.example/z")) << "the host's limit";
  auto other = try_extra_host_connection(slots, "https://b.example/x");
  ASSERT_TRUE(other);
  // Host c has no connections, so only the total of three (two on a, one on b) can refuse this.
  EXPECT_FALSE(try_extra_host_connection(slots, "https://c.example/x")) << "the total limit";
  // Leaves two connections on host a and one free place in the total.
  other.reset();
  EXPECT_EQ(slots.held_total(), 2u);

  // A request waiting for host a: a free connection elsewhere still goes to nobody's extra.
  std::thread waiter([&] { EXPECT_TRUE(acquire_host_connection(slots, "https://a.example/w", cancel)); });
  while (slots.waiting() == 0) std::this_thread::yield();
  // Host b is unused and the total has a free place, so the waiting request is the only reason for
  // the refusal.
  EXPECT_FALSE(try_extra_host_connection(slots, "https://b.example/x")) << "a request is waiting";
  // Frees a place on host a, which lets the waiter finish; the join would hang without it.
  extra.reset();
  waiter.join();
  EXPECT_FALSE(try_extra_host_connection(slots, "not a url"));
}

// A clock on which every wait passes at once: its time jumps to the wait's deadline, so the time it shows is
// the sum of what the code under test chose to sleep.
class FastForwardClock final : public base::Clock {
 public:
  // Both clocks show the same counter, so they can't drift apart.
  base::WallTime wall_now() const override { return base::WallTime(steady_now().time_since_epoch()); }
  base::SteadyTime steady_now() const override { return base::SteadyTime(std::chrono::nanoseconds(now_.load())); }
  // Neither the condition variable nor the lock is used: the call returns at once with the lock
  // still held.
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, base::SteadyTime deadline) const override {
    const auto target = deadline.time_since_epoch().count();
    auto seen = now_.load();
    // Time only moves forward. A deadline that has already passed leaves the counter alone, and
    // when another thread moves it first, the failed exchange reloads `seen` and the comparison is
    // made again.
    while (seen < target && !now_.compare_exchange_weak(seen, target)) {
    }
    // Every call counts, including one whose deadline had already passed.
    ++waits_;
  }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now_.load()));
  }
  int waits() const { return waits_; }

 private:
  // Mutable because the clock's interface is const, yet waiting has to move the time.
  mutable std::atomic<std::int64_t> now_{0};
  mutable std::atomic<int> waits_{0};
};

struct TimedFetch {
  FastForwardClock clock;
  // Starts as an error, so a test that forgets to call `run` can't pass by accident.
  base::Result<MediaResponse> result = std::unexpected(base::Error{});

  void run(const DownloaderClient& client, const std::string& url) {
    // The slots get the fake clock, so the pauses between tries cost no real time and can be read
    // from it afterwards.
    HostSlots slots(8, 12, SlotTiming{50ms, 250ms, 25ms, &clock});
    std::atomic<bool> cancel{false};
    result = fetch_media(client, url, MediaRange::from_byte(0), std::nullopt, slots, cancel);
  }
};

TEST(MediaRequest, OverloadIsTriedThreeTimesOnTheInjectedClock) {
  MediaServer media;
  media.add_generated(kCdn, "/busy.mp4", 100);
  media.add_generated(kCdn, "/down.mp4", 100);
  MediaFaults twice;
  twice.statuses = {503, 503};
  // If this were followed, the clock would show at least 60 seconds instead of 750 ms.
  twice.retry_after_seconds = 60;  // not consulted
  media.set_faults(kCdn, "/busy.mp4", twice);
  MediaFaults always;
  // The fourth status is there for a fourth try; the request count of three shows that none is
  // made.
  always.statuses = {503, 429, 500, 500};
  media.set_faults(kCdn, "/down.mp4", always);
  DownloaderClient client = client_with(seam({{kCdn, media.port()}}));

  TimedFetch busy;
  busy.run(client, std::string("https://") + kCdn + "/busy.mp4");
  ASSERT_TRUE(busy.result) << busy.result.error().internal;
  // 206 rather than 200, because the request asks for a range from byte 0.
  EXPECT_EQ(busy.result->stream.status(), 206);
  EXPECT_EQ(busy.clock.elapsed(), 750ms);
  // 750 ms in steps of 25 ms gives 30 waits; sleeping in short steps is what lets a cancel flag be
  // noticed during a pause.
  EXPECT_EQ(busy.clock.waits(), 30) << "slept in 25 ms steps";
  auto log = media.requests_for("/busy.mp4");
  ASSERT_EQ(log.size(), 3u);
  // Each try must carry the same range and user agent, not just the first.
  for (const auto& r : log) {
    EXPECT_EQ(r.range, "bytes=0-");
    EXPECT_EQ(r.user_agent, "Kel-Do downloader/0.6.41");
  }

  TimedFetch down;
  down.run(client, std::string("https://") + kCdn + "/down.mp4");
  ASSERT_TRUE(down.result);
  EXPECT_EQ(down.result->stream.status(), 500) << "the third answer is the caller's to judge";
  // The same total as for the request that succeeded, so no pause follows the third answer.
  EXPECT_EQ(down.clock.elapsed(), 750ms);
  EXPECT_EQ(media.requests_for("/down.mp4").size(), 3u);
}

TEST(MediaRequest, ValidatorAndRangeTravelAndTheCancelFlagEndsTheWait) {
  MediaServer media;
  media.add_generated(kCdn, "/ep.mp4", 1000);
  DownloaderClient client = client_with(seam({{kCdn, media.port()}}));
  HostSlots slots(8, 12);
  std::atomic<bool> cancel{false};
  const std::string etag = media.etag(kCdn, "/ep.mp4");
  auto ranged = fetch_media(client, std::string("https://") + kCdn + "/ep.mp4", MediaRange::between(10, 19), etag,
                            slots, cancel);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->stream.status(), 206);
  // Both ends of the range are included: 10 to 19 is ten bytes, starting at offset 10.
  EXPECT_EQ(read_all(*ranged), test::generated_bytes(10, 10));
  EXPECT_EQ(media.requests().back().if_range, etag);
  EXPECT_EQ(media.requests().back().range, "bytes=10-19");
  // The body has been read to its end, yet the permit is still held; it is given back when the
  // response is destroyed.
  EXPECT_EQ(slots.held_total(), 1u) << "the response holds its permit";
  ranged = std::unexpected(base::Error{});
  EXPECT_EQ(slots.held_total(), 0u);

  // All the slots are free at this point, so the flag is honoured even when there is nothing to
  // wait for.
  cancel = true;
  EXPECT_EQ(error_of(fetch_media(client, std::string("https://") + kCdn + "/ep.mp4", {}, std::nullopt, slots, cancel)),
            "Download annullato");
}

// The catalogue site and its media host, with the episode pages of a test.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    media_.add_generated(kCdn, "/ep.mp4", 10);
    // The client needs the ports of both servers, which are already constructed as members. It is
    // declared last and so is destroyed before them.
    client_ = std::make_unique<DownloaderClient>(client_with(seam({{kSite, site_.port()}, {kCdn, media_.port()}})));
  }
  base::Result<std::string> resolve(const std::string& page_path) {
    return resolve_media_url(kSource, std::string("https://") + kSite + page_path, *client_, slots_, cancel_);
  }
  static ScriptedResponse json(std::string body) { return ScriptedResponse::ok(std::move(body), "application/json"); }

  static constexpr const char* kSource = "https://www.animeworld.so/play/serie.AbCd";
  LoopbackServer site_;
  MediaServer media_;
  HostSlots slots_{8, 12};
  std::atomic<bool> cancel_{false};
  std::unique_ptr<DownloaderClient> client_;
};

TEST_F(Resolution, TheInformationServiceWithThePageCookie) {
  // This page offers both an information service and a download link, so the test also shows which
  // of the two is preferred.
  ScriptedResponse page = ScriptedResponse::ok(
      "<meta name=csrf-token content=tok1><li class=episode><a class=active data-id='7 7'>1</a></li>"
      "<a id=downloadLink href=/dl/1>x</a>");
  page.header("Set-Cookie", "sess=abc; Path=/; HttpOnly");
  page.header("Set-Cookie", "big=" + std::string(2000, 'b'));
  // A cookie without a name, which must be missing from the header sent to the service.
  page.header("Set-Cookie", "=novalue");
  page.header("Set-Cookie", "lang=it");
  site_.route(kSite, "/play/serie.AbCd/ep1", page);
  site_.route(kSite, "/api/episode/info", json(R"({"grabber":"https://cdn.animeworld.so/ep.mp4"})"));
  auto url = resolve("/play/serie.AbCd/ep1");
  ASSERT_TRUE(url) << url.error().internal;
  EXPECT_EQ(*url, "https://cdn.animeworld.so/ep.mp4");
  auto log = site_.requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& call = log[1];
  EXPECT_EQ(call.method, "GET");
  // The space in the page's id "7 7" is encoded as a plus sign.
  EXPECT_EQ(call.target, "/api/episode/info?id=7+7&alt=0");
  EXPECT_EQ(call.header("csrf-token"), "tok1");
  EXPECT_EQ(call.header("referer"), "https://www.animeworld.so/play/serie.AbCd/ep1");
  EXPECT_EQ(call.header("x-requested-with"), "XMLHttpRequest");
  EXPECT_EQ(call.header("accept"), "application/json, text/javascript, */*; q=0.01");
  // Only name and value are sent back; attributes such as Path and HttpOnly are left out.
  EXPECT_EQ(call.header("cookie"), "sess=abc; lang=it") << "the 2000-byte cookie is dropped";
  EXPECT_EQ(call.header("user-agent"), "Kel-Do downloader/0.6.41");

  // A declared service whose answer has no address ends there: the buttons are not tried.
  site_.route(kSite, "/api/episode/info", json(R"({"target":"x"})"));
  EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep1")), "Il servizio non espone un file HTTP");
  EXPECT_EQ(site_.request_count("/dl/1"), 0u);

  struct Answer {
    ScriptedResponse response;
    const char* error;
  };
  // A little over 3 MiB of well-formed JSON, so its size is the only thing wrong with it.
  ScriptedResponse big = json("{\"a\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}");
  // The redirect points to an allowed host and still counts as an HTTP error, so this call does
  // not follow redirects. The two "{}" bodies are valid JSON and are refused for their content
  // type alone. The last answer is well formed, but its address fails the same policy as any other
  // download address.
  const Answer answers[] = {
      {ScriptedResponse::status_only(403), "Il servizio player ha risposto con HTTP 403"},
      {ScriptedResponse::redirect("https://cdn.animeworld.so/ep.mp4"), "Il servizio player ha risposto con HTTP 302"},
      {ScriptedResponse::ok("{}", "text/html"), "Il servizio player non ha restituito JSON"},
      {ScriptedResponse::ok("{}", ""), "Il servizio player non ha restituito JSON"},
      {json("{not json"), "Il servizio player ha restituito JSON non valido"},
      {big, "Il servizio player supera il limite consentito"},
      {json(R"({"grabber":"https://192.168.1.1/ep.mp4"})"), "Destinazione privata non supportata"},
  };
  for (const Answer& a : answers) {
    // Replaces the previous answer for this path, so the same page can be resolved again for each
    // row.
    site_.route(kSite, "/api/episode/info", a.response);
    EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep1")), a.error);
  }
}

TEST_F(Resolution, TheDownloadServiceAndTheButtons) {
  site_.route(kSite, "/play/serie.AbCd/ep4",
              ScriptedResponse::ok("<meta name=csrf-token content=tok4>"
                                   "<a class=active data-episode-id=Ab4 data-episode-num=4>4</a>"));
  // The request path uses the page's episode id, Ab4, while the answer is searched by the episode
  // number, 4.
  site_.route(kSite, "/play/serie.AbCd/api/download/Ab4",
              json(R"({"links":{"s1":{"4":{"customDownload":"https://cdn.animeworld.so/ep.mp4"}}}})"));
  auto url = resolve("/play/serie.AbCd/ep4");
  ASSERT_TRUE(url) << url.error().internal;
  EXPECT_EQ(*url, "https://cdn.animeworld.so/ep.mp4");
  const auto call = site_.requests().back();
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.body, "");
  EXPECT_EQ(call.header("csrf-token"), "tok4");
  EXPECT_EQ(call.header("referer"), "https://www.animeworld.so/play/serie.AbCd/ep4");
  EXPECT_EQ(call.header("content-type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(call.header("x-requested-with"), "XMLHttpRequest");
  // The page set no cookie, so the header must be absent and not merely empty.
  EXPECT_FALSE(call.header("cookie"));

  // The answer holds a file for episode 5 only; it must not be taken in place of episode 4.
  site_.route(kSite, "/play/serie.AbCd/api/download/Ab4", json(R"({"links":{"s1":{"5":{"customDownload":"https://x/5"}}}})"));
  EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep4")), "Il servizio non espone un file HTTP");
  // Without `data-episode-num` the answer could not be searched, so this is reported as a problem
  // with the page.
  site_.route(kSite, "/play/serie.AbCd/ep4n",
              ScriptedResponse::ok("<meta name=csrf-token content=tok4><a class=active data-episode-id=Ab4>4</a>"));
  EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep4n")), "La pagina episodio non dichiara il numero dell'episodio");

  // The buttons: the first button's page, then its "Scarica" link.
  site_.route(kSite, "/play/serie.AbCd/ep5", ScriptedResponse::ok("<a id=customDownloadButton href=/dl/5>x</a>"));
  site_.route(kSite, "/dl/5", ScriptedResponse::ok("<a href='https://cdn.animeworld.so/ep.mp4'>Scarica</a>"));
  // `value_or` turns a failed resolution into a plain mismatch instead of reading a missing value.
  EXPECT_EQ(resolve("/play/serie.AbCd/ep5").value_or(""), "https://cdn.animeworld.so/ep.mp4");
  // The address is the same as before and only the link's text differs, so the text decides
  // whether the link counts.
  site_.route(kSite, "/dl/5", ScriptedResponse::ok("<a href='https://cdn.animeworld.so/ep.mp4'>Guarda</a>"));
  EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep5")), "File HTTP non disponibile");
  site_.route(kSite, "/play/serie.AbCd/ep6", ScriptedResponse::ok("<p>nulla</p>"));
  EXPECT_EQ(error_of(resolve("/play/serie.AbCd/ep6")), "Pagina download non disponibile");
}

TEST_F(Resolution, PagesAndSourcesThatAreRefused) {
  ScriptedResponse big = ScriptedResponse::ok(std::string(3 * 1024 * 1024, 'p'));
  site_.route(kSite, "/big", big);
  site_.route(kSite, "/missing", ScriptedResponse::status_only(404));
  // The bytes 0xff and 0xfe can't occur in valid UTF-8.
  site_.route(kSite, "/binary", ScriptedResponse::ok("\xff\xfe not text"));
  site_.route(kSite, "/private", ScriptedResponse::redirect("https://10.0.0.8/page"));
  EXPECT_EQ(error_of(resolve("/big")), "La pagina del download supera il limite consentito");
  EXPECT_EQ(error_of(resolve("/missing")), "La pagina del download ha risposto con HTTP 404");
  EXPECT_EQ(error_of(resolve("/binary")), "La pagina del download non è testo valido");
  EXPECT_EQ(error_of(resolve("/private")), "Destinazione privata non supportata");
  // The page address is on the supported site both times, so the source alone causes the refusal.
  for (const char* source : {"https://www.animeunity.so/anime/12-x", "https://example.com/serie"})
    EXPECT_EQ(error_of(resolve_media_url(source, "https://www.animeworld.so/big", *client_, slots_, cancel_)),
              "Fonte download non supportata")
        << source;
  // The single request comes from the first check of this test; the two refused sources asked for
  // nothing.
  EXPECT_EQ(site_.request_count("/big"), 1u);
  EXPECT_EQ(slots_.held_total(), 0u);
}

TEST_F(Resolution, AServiceOfAnotherOriginIsRefusedBeforeItIsAsked) {
  catalogue::EpisodeInfoRequest info;
  // The service is on the api host while the Referer is on www, so the origins differ in the host.
  info.url = "https://api.animeworld.so/api/episode/info";
  info.query = {{"id", "1"}, {"alt", "0"}};
  info.headers = {{"CSRF-Token", "t"}, {"Referer", "https://www.animeworld.so/play/serie.AbCd/ep1"}};
  EXPECT_EQ(error_of(request_episode_info(*client_, info, std::nullopt, slots_, cancel_)),
            "Endpoint player non coerente con la pagina episodio");
  catalogue::DownloadApiRequest api;
  // Here the host matches and only the scheme differs, http against https, which is enough to make
  // it another origin.
  api.url = "http://www.animeworld.so/api/download/1";
  api.csrf_token = "t";
  api.referer = "https://www.animeworld.so/play/serie.AbCd/ep1";
  api.episode_key = "1";
  EXPECT_EQ(error_of(request_download_link(*client_, api, std::nullopt, slots_, cancel_)),
            "Endpoint download non coerente con la pagina episodio");
  // Without a Referer there is no page origin to compare with, and the call is refused instead of
  // skipping the comparison.
  info.headers = {{"CSRF-Token", "t"}};
  EXPECT_EQ(error_of(request_episode_info(*client_, info, std::nullopt, slots_, cancel_)),
            "La pagina episodio non dichiara il referer");
  EXPECT_TRUE(site_.requests().empty());
}

}  // namespace
}  // namespace keldo::downloads
