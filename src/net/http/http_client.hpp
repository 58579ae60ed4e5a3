// The blocking HTTP client every subsystem talks to the outside world with (libcurl easy interface).
//
// One `HttpClient` carries a configuration (user agent, time-outs, redirect limit, default headers, address
// policy, trust store) and a small cache of curl handles, so sequential requests reuse connections. Copies share
// that state; a client may be used from several threads at once (each call takes its own handle for the call's
// duration). Every call blocks its thread until the exchange ends.
//
// Security rules that hold for every request:
//   - TLS 1.2 or newer, peer certificate and host name always verified, against the system CA store or the
//     bundle named by KEL_DO_NET_CA_FILE (see test_seam.hpp); no proxies; only http and https.
//   - Redirects are followed here, hop by hop, never by libcurl, so every target can be checked before it is
//     contacted (scheme, caller's URL check, limit).
//   - The address actually connected to is checked against the request's address policy at socket time, after
//     name resolution, so a public-looking name that resolves to a private address is refused too. A connection
//     that KEL_DO_NET_CONNECT_TO sends to loopback is the one exception.
//   - The body is read through a byte cap: the buffer never grows past the cap, a larger body is an error.
//   - The cancel flag (the process exiting flag unless told otherwise) is polled during the transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "net/http/address_policy.hpp"
#include "net/http/test_seam.hpp"

namespace keldo::net {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order received; names compare ignoring ASCII case.
struct HeaderList {
  std::vector<Header> entries;

  void add(std::string name, std::string value) { entries.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool empty() const { return entries.empty(); }
};

struct HttpClientOptions {
  std::string user_agent;
  // For the whole exchange, redirects included.
  std::chrono::milliseconds total_timeout{15'000};
  // 0: bounded only by the total time-out.
  std::chrono::milliseconds connect_timeout{0};
  // Redirects followed; one more is an error.
  int max_redirects = 3;
  HeaderList default_headers;
  AddressPolicy address_policy = AddressPolicy::any;
  // nullopt: read KEL_DO_NET_CONNECT_TO / KEL_DO_NET_CA_FILE when the client is built.
  std::optional<std::vector<ConnectOverride>> connect_overrides;
  std::optional<std::filesystem::path> ca_file;
  // Simulated name-resolver answers in libcurl's RESOLVE form ("host:443:127.0.0.1"), for tests that need a
  // public-looking name to resolve to a private address. Unlike connect overrides they get no policy exception.
  std::vector<std::string> resolve_entries;
  // Polled during transfers; nullptr means the process exiting flag.
  const std::atomic<bool>* cancel_flag = nullptr;
  // The client's "now", for callers that read dates of responses (Retry-After); nullptr means the system clock.
  const base::Clock* clock = nullptr;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // added after the client's defaults; a field named here replaces the default
  std::string body;
  // Body bytes kept at most; a body that would pass the cap ends the exchange with `too_large`.
  std::uint64_t max_body_bytes = 2 * 1024 * 1024;
  // Refuse a response whose Content-Length already exceeds the cap, whatever its status, before any body.
  bool refuse_declared_length_over_cap = true;
  // For a status outside 200..299 return the head only (the body is not read).
  bool skip_body_unless_success = false;
  // Overrides the client's policy for this request.
  std::optional<AddressPolicy> address_policy;
  // Asked for the first address and every redirect target before it is contacted; false refuses the hop.
  std::function<bool(std::string_view url)> allow_url;
  bool https_only = false;
  // When set, body bytes go here instead of the response (still counted against the cap); false aborts.
  std::function<bool(std::string_view chunk)> body_sink;
  std::optional<std::chrono::milliseconds> timeout;
  // Streams only: a body that delivers fewer bytes than this within one time-out fails as timed out, so a server
  // that drips a byte at a time cannot hold the stream for ever. 0 bounds each read only.
  std::uint64_t stall_bytes = 0;
  std::optional<int> max_redirects;
  // False hands a redirect back as the response (with its status and Location) instead of following it.
  bool follow_redirects = true;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;  // the final address, after redirects
  HeaderList headers;
  std::string body;
  std::uint64_t body_bytes = 0;  // bytes received (also when they went to a sink)
  bool body_skipped = false;
  std::vector<std::string> redirects;  // the addresses that answered with a redirect, in order
};

enum class HttpErrorKind {
  invalid_url,         // not an absolute http(s) URL
  refused_url,         // the caller's URL check or https_only refused the address
  refused_address,     // the connected address broke the address policy
  too_many_redirects,
  bad_redirect,        // a redirect without a usable Location
  resolve_failed,
  connect_failed,
  tls_failed,
  certificate_failed,  // the peer's certificate did not verify
  timeout,
  cancelled,
  too_large,
  read_failed,         // the response broke off or could not be read
  send_failed,
  sink_failed,
  setup_failed,        // the client could not be configured
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // True when the failure came after the head of the final response (a body read failure).
  bool response_started = false;
  std::optional<std::uint16_t> status;
  std::string url;
  std::string detail;

  // English text for the diagnostics log (no user sentence: callers add their own).
  base::Error to_error() const;
};

std::string_view http_error_kind_name(HttpErrorKind kind);

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The largest piece a stream hands over at once, and the most it holds back between two reads.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;

// A response whose body is read piece by piece, for bodies too large to hold (see HttpClient::open_stream).
// The head (status and fields) is there when the stream is handed over; the body is pulled with `read`, so
// nothing beyond one chunk is ever buffered. Move-only, used by one thread at a time; dropping it ends the
// transfer and closes its connection.
class HttpStream {
 public:
  HttpStream(HttpStream&& other) noexcept;
  HttpStream& operator=(HttpStream&& other) noexcept;
  ~HttpStream();

  std::uint16_t status() const;
  const std::string& url() const;  // the final address, after redirects
  const HeaderList& headers() const;
  const std::vector<std::string>& redirects() const;

  // Waits at most the stream's time-out for body bytes and copies at most `buffer.size()` of them. 0 only when
  // the transfer finished cleanly (every declared byte, the last chunk of a chunked body). A body cut short, a
  // socket or TLS error, a wait past the time-out and cancellation are errors, and so is every later read.
  HttpResult<std::size_t> read(std::span<char> buffer);

  // The most body bytes held back at once between two reads.
  std::size_t peak_buffered() const;

  // May be called from another thread while a read waits: that read, and every later one, ends within a poll
  // slice (50 ms) as cancelled. The stream must outlive the call.
  void interrupt();

  struct State;

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  // Fails when the test seam's variables are malformed or libcurl cannot be set up.
  static base::Result<HttpClient> create(HttpClientOptions options);

  HttpResult<HttpResponse> send(const HttpRequest& request) const;
  HttpResult<HttpResponse> get(std::string url, std::uint64_t max_body_bytes = 2 * 1024 * 1024) const;
  // Sends the request like `send` (trust, test seam, redirects hop by hop, URL check, address policy) and
  // returns once the final response's head has arrived; the body is read from the stream. The request's time-out
  // (else the client's) bounds the connection and head of each hop and then each single read, never the whole
  // transfer; with `stall_bytes` it also bounds each window of that length in which too little arrived. `body_sink` and `skip_body_unless_success` do not apply; `max_body_bytes` caps the body read.
  HttpResult<HttpStream> open_stream(const HttpRequest& request) const;

  const HttpClientOptions& options() const;
  const base::Clock& clock() const;
  // The flag this client's transfers stop on (the process exiting flag unless the options named another).
  const std::atomic<bool>& cancel_flag() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Parses a header value of decimal digits with an optional leading '+' that fits in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace keldo::net
