// The network side of a download attempt: the downloader's HTTP clients, the one address policy every page,
// service, referer and media address passes, the connection slots all item workers share, the episode page,
// the resolution of a page to a media address, and the media request with its range and short retry.
//
// Addresses found on pages are outside input. `check_download_url` judges the host the URL parser produced
// (so "2130706433", "0x7f.1" and "127.1" are 127.0.0.1, and an IPv4-mapped IPv6 literal is judged by its IPv4
// address), every redirect hop passes it before it is contacted, and the address a connection really reaches is
// checked against the same ranges, so a name that resolves to a private address is refused too (the test seam's
// loopback override is the one exception). A refused hop ends a request with the policy's text and is never
// retried.
//
// `HostSlots` is one value shared by all workers of the coordinator: a permit is held for a request's whole life,
// a media response's body included, and released when it is dropped, on every path. Waits (50 ms slot checks,
// 250/500 ms retry sleeps in 25 ms steps) follow the slots' clock and end early when the cancel flag is raised.
// Errors are Italian texts (`base::text_error`) with the HTTP failure as their cause for the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "catalogue/episode_page.hpp"
#include "net/http/http_client.hpp"

namespace keldo::downloads {

inline constexpr std::chrono::milliseconds kDownloaderTimeout{45'000};
inline constexpr std::uint64_t kDownloadPageCap = 2 * 1024 * 1024;
inline constexpr int kDownloaderRedirects = 3;
// A media body that delivers less than this within one time-out has stalled, however steadily it drips.
inline constexpr std::uint64_t kMediaStallBytes = 64 * 1024;

// The user agent of every downloader request: "Kel-Do downloader/" and the program version.
std::string downloader_user_agent();

// Two clients: pages and media follow up to three redirects; the site's services follow none.
struct DownloaderClient {
  net::HttpClient pages;
  net::HttpClient services;
  // Always false in this program; tests of the policy itself may set it.
  bool allow_private = false;
};

// `base` carries what tests change (connect overrides, trust, resolver answers); the user agent, the redirect
// limits and the address policy are the downloader's own. `timeout` bounds each wait: the connection and head of
// a request, and each single read of a body.
base::Result<DownloaderClient> downloader_http_client(std::chrono::milliseconds timeout = kDownloaderTimeout,
                                                      net::HttpClientOptions base = {});

// "URL download non valido", "URL download non supportato" or "Destinazione privata non supportata".
base::Result<void> check_download_url(std::string_view url, bool allow_private);

struct SlotTiming {
  std::chrono::milliseconds slot_wait{50};
  std::chrono::milliseconds retry_base{250};
  std::chrono::milliseconds retry_step{25};
  const base::Clock* clock = nullptr;  // nullptr: the system clock
};

class ConnectionPermit;

class HostSlots {
 public:
  HostSlots(std::uint32_t per_host, std::uint32_t total, SlotTiming timing = {});
  std::uint32_t held_total() const;
  std::uint32_t held_for(std::string_view host) const;
  std::size_t waiting() const;  // requests waiting for a connection now
  const SlotTiming& timing() const;
  struct Shared;

 private:
  friend base::Result<ConnectionPermit> acquire_host_connection(HostSlots& slots, std::string_view url,
                                                                const std::atomic<bool>& cancel);
  friend std::optional<ConnectionPermit> try_extra_host_connection(HostSlots& slots, std::string_view url);
  std::shared_ptr<Shared> shared_;
};

// One held connection; dropping it gives it back and wakes every waiter.
class ConnectionPermit {
 public:
  ConnectionPermit(ConnectionPermit&& other) noexcept;
  ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit();
  const std::string& host() const { return host_; }

 private:
  friend base::Result<ConnectionPermit> acquire_host_connection(HostSlots& slots, std::string_view url,
                                                                const std::atomic<bool>& cancel);
  friend std::optional<ConnectionPermit> try_extra_host_connection(HostSlots& slots, std::string_view url);
  ConnectionPermit(std::shared_ptr<HostSlots::Shared> slots, std::string host);
  void release();
  std::shared_ptr<HostSlots::Shared> slots_;
  std::string host_;
};

// Waits while the per-host or the total limit is reached. "Destinazione download non valida" for an address
// without a host, "Download annullato" once the cancel flag is raised.
base::Result<ConnectionPermit> acquire_host_connection(HostSlots& slots, std::string_view url,
                                                       const std::atomic<bool>& cancel);
// A further connection for a transfer that already holds one, only when it is free at once and no request is
// waiting for any connection: the extra connections of one episode never keep another episode waiting.
std::optional<ConnectionPermit> try_extra_host_connection(HostSlots& slots, std::string_view url);

struct DownloadedPage {
  std::string final_url;
  std::string text;
  std::optional<std::string> cookie;  // the page's Set-Cookie pairs to send back, joined with "; "
};

// The cookie to send back from a page's Set-Cookie values: each printable, cut at its first ";", at most 1024
// bytes, a non-empty name and value around "=".
std::optional<std::string> cookie_from_set_cookie(const net::HeaderList& headers);

base::Result<DownloadedPage> fetch_download_page(const DownloaderClient& client, std::string_view url,
                                                 HostSlots& slots, const std::atomic<bool>& cancel);

// The media address of an episode: the series' source address must be the catalogue site's; the episode page
// is read and its episode information service, else its download service, else its download buttons give the
// address, only by what the page declares (a chosen way that fails ends the resolution).
base::Result<std::string> resolve_media_url(std::string_view source_url, std::string_view episode_page_url,
                                            const DownloaderClient& client, HostSlots& slots,
                                            const std::atomic<bool>& cancel);

// The two services a page may declare, each asked once with the page's cookie: the episode information
// service's `grabber` address, or the download service's link for the page's episode. The endpoint and the
// referer must share one origin.
base::Result<std::string> request_episode_info(const DownloaderClient& client, const catalogue::EpisodeInfoRequest& r,
                                               const std::optional<std::string>& cookie, HostSlots& slots,
                                               const std::atomic<bool>& cancel);
base::Result<std::string> request_download_link(const DownloaderClient& client, const catalogue::DownloadApiRequest& r,
                                                const std::optional<std::string>& cookie, HostSlots& slots,
                                                const std::atomic<bool>& cancel);

struct MediaRange {
  enum class Kind { none, from, between };
  Kind kind = Kind::none;
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  static MediaRange from_byte(std::uint64_t first) { return {Kind::from, first, 0}; }
  static MediaRange between(std::uint64_t first, std::uint64_t last) { return {Kind::between, first, last}; }
  // "bytes=N-" or "bytes=N-M"; nothing for none.
  std::optional<std::string> header() const;
};

// The media response: status and fields, the body to read, and the permit held until it is dropped.
struct MediaResponse {
  ConnectionPermit permit;
  net::HttpStream stream;  // declared after the permit: the connection closes before the permit is given back
};

// Sends the media request at most three times: a failed request or a 429/5xx answer is tried again after
// 250 ms and then 500 ms; the third answer is handed back whatever its status. Its body fails as timed out once
// a time-out passes with fewer than `kMediaStallBytes` received in it.
base::Result<MediaResponse> fetch_media(const DownloaderClient& client, std::string_view url, const MediaRange& range,
                                        const std::optional<std::string>& validator, HostSlots& slots,
                                        const std::atomic<bool>& cancel);

// The text of a failed request or body read: "Il server download non ha risposto entro il limite" when it
// timed out, "Download annullato" when it was cancelled, else "Non riesco a raggiungere il server download";
// the failure itself is the cause.
base::Error transfer_error(const net::HttpError& error);

// One media request on an extra connection (`try_extra_host_connection`), sent once: nothing when no connection
// is free now. A failed request is an error; any answer is handed back.
base::Result<std::optional<MediaResponse>> fetch_media_extra(const DownloaderClient& client, std::string_view url,
                                                             const MediaRange& range,
                                                             const std::optional<std::string>& validator,
                                                             HostSlots& slots);

}  // namespace keldo::downloads
