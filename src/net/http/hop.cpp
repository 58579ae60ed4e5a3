/*
 * Runs the curl side of a single request hop. `check_hop` vets the URL, `configure_hop` sets up
 * the handle, and curl then calls back into this code with header lines, progress ticks and
 * sockets to open. The callbacks share one `Hop`: they record the status, headers and body there,
 * and when they end a transfer themselves they set `stop` before returning the value that makes
 * curl abort. Afterwards the `Hop` is turned into an error or, for a redirect, into the next URL
 * by `follow_redirect`. The handle holds plain pointers to the hop, its setup and the request
 * body, so these must stay in place until the transfer ends.
 */
#include "net/http/hop.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <charconv>

namespace keldo::net::http_detail {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line endings are stripped at the back only, because a raw header line carries its CR LF there.
  // The result is a view into the caller's buffer.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// libcurl copies the text and returns the head of the list, usually the same pointer it was given.
// Ownership of the old pointer must therefore be released before the result is wrapped, or the
// list would be freed twice.
Slist slist_append(Slist list, const std::string& text) {
  curl_slist* raw = curl().slist_append(list.get(), text.c_str());
  if (raw == nullptr) return list;  // out of memory: the header is dropped, the old list stays intact
  (void)list.release();
  return Slist(raw);
}

// Other 3xx codes, such as 304, are not followed and count as ordinary answers.
bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Handles one header line per call. Returning `n` accepts the line; returning 0 for a non-empty
// line makes curl abort, and `hop.stop` tells why.
size_t take_header(Hop& hop, char* data, size_t n) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came before, or this is the first line).
    hop.headers = {};
    hop.head_done = false;
    hop.last_was_header = false;
    hop.status = 0;
    // In "HTTP/1.1 200 OK" the first space is at index 8 and the three characters after it give
    // 200. The status stays 0 unless all the characters taken are digits.
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
      if (ec == std::errc() && p == code.data() + code.size()) hop.status = static_cast<std::uint16_t>(v);
    }
    return n;
  }
  if (hop.head_done) return n;  // trailers of a chunked body
  std::string_view bare = line;
  while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
  if (bare.empty()) {
    // `head_done` stays false here, so the status line that follows starts a new head.
    if (hop.status >= 100 && hop.status < 200) return n;  // interim answer; the real one follows
    hop.head_done = true;
    // A redirect is recognised before the length and success rules, so its own body cannot turn it
    // into `too_large` or `skip_body`. Without a Location header it goes on as an ordinary answer.
    if (hop.follow_redirects && is_redirect_status(hop.status) && hop.headers.first("Location")) {
      hop.stop = Stop::redirect;
      return 0;
    }
    // A length equal to the cap passes. One that does not parse is ignored, since `take_body`
    // counts the real bytes anyway.
    if (auto cl = hop.headers.first("Content-Length")) {
      auto value = parse_decimal_u64(*cl);
      // The declared length may refuse a body, never size a buffer: it is the server's word, and a lie of a
      // petabyte would be an allocation of one.
      if (value && *value > hop.cap && hop.request->refuse_declared_length_over_cap) {
        hop.stop = Stop::too_large;
        return 0;
      }
    }
    if (hop.request->skip_body_unless_success && (hop.status < 200 || hop.status > 299)) {
      hop.stop = Stop::skip_body;
      return 0;
    }
    return n;
  }
  // A field "X: a" followed by the line " b" ends up with the value "a b". The flag keeps a folded
  // line that comes before any field from being attached to something.
  if ((bare.front() == ' ' || bare.front() == '\t') && hop.last_was_header && !hop.headers.entries.empty()) {
    // Obsolete line folding: the line continues the previous field.
    std::string& v = hop.headers.entries.back().value;
    v += ' ';
    v += trim_ows(bare);
    return n;
  }
  std::size_t colon = bare.find(':');
  if (colon == std::string_view::npos) return n;
  hop.headers.add(std::string(trim_ows(bare.substr(0, colon))), std::string(trim_ows(bare.substr(colon + 1))));
  hop.last_was_header = true;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  // If parsing throws, the 0 returned here aborts the transfer and `stop` becomes `fault`.
  return guarded(hop, size_t{0}, [&] { return take_header(hop, data, n); });
}

size_t take_body(Hop& hop, char* data, size_t n) {
  if (n == 0) return 0;
  // Written as a subtraction because `received + n` could wrap around; the first comparison keeps
  // the subtraction itself from wrapping. With a cap of 100 and 90 received, 10 more bytes pass
  // and 11 stop the transfer, with none of that chunk delivered.
  if (hop.received > hop.cap || n > hop.cap - hop.received) {
    hop.stop = Stop::too_large;
    return 0;
  }
  hop.received += n;
  // With a sink the data goes only there and `hop.body` stays empty.
  if (hop.request->body_sink) {
    if (!hop.request->body_sink(std::string_view(data, n))) {
      hop.stop = Stop::sink_failed;
      return 0;
    }
  } else {
    hop.body.append(data, n);
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  return guarded(hop, size_t{0}, [&] { return take_body(hop, data, n); });
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  // A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. curl also calls
  // this while no data moves, so a stalled transfer can still be cancelled.
  if (hop.cancel->load(std::memory_order_acquire)) {
    hop.stop = Stop::cancelled;
    return 1;
  }
  return 0;
}

// Judges the resolved address curl is about to connect to, not the host name. A refusal makes this
// one attempt fail, and curl may go on to another address of the same host.
curl_socket_t open_checked_socket(Hop& hop, curlsocktype purpose, curl_sockaddr* address) {
  const sockaddr* sa = &address->addr;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // A connect override admits loopback whatever the policy says. An address that is not loopback
    // still has to pass the policy.
    bool allowed = hop.override_active && is_loopback_address(sa);
    if (!allowed) {
      switch (hop.policy) {
        case AddressPolicy::any: allowed = true; break;
        case AddressPolicy::public_only: allowed = is_public_address(sa); break;
        case AddressPolicy::no_private: allowed = !is_private_destination_address(sa); break;
      }
    }
    if (!allowed) {
      // The array from `address_text` lives until the end of this statement, long enough for the
      // string to copy it. If several addresses are refused, the last one remains.
      hop.refused_address = address_text(sa).data();
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  Hop& hop = *static_cast<Hop*>(user);
  return guarded(hop, CURL_SOCKET_BAD, [&] { return open_checked_socket(hop, purpose, address); });
}

HttpError make_error(HttpErrorKind kind, std::string url, std::string detail, bool started,
                     std::optional<std::uint16_t> status) {
  HttpError e;
  e.kind = kind;
  e.url = std::move(url);
  e.detail = std::move(detail);
  e.response_started = started;
  e.status = status;
  return e;
}

// A callback that threw: the response could not be taken in, whatever curl made of the aborted transfer.
HttpError fault_error(const Hop& hop, const std::string& url) {
  // The status is reported only after a complete head; before that it may be 0 or belong to an
  // interim answer. `fault` is empty when the thrown object was not a std::exception.
  return make_error(hop.head_done ? HttpErrorKind::read_failed : HttpErrorKind::other, url,
                    "the response could not be taken in" + (hop.fault.empty() ? std::string() : ": " + hop.fault),
                    hop.head_done, hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
}

// `head_done` separates a failure while reading the answer from an earlier one: CURLE_RECV_ERROR
// gives `other` before the head is complete and `read_failed` after it.
HttpErrorKind kind_of_curl_code(CURLcode rc, bool head_done) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpErrorKind::resolve_failed;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect_failed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpErrorKind::certificate_failed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls_failed;
    case CURLE_SEND_ERROR:
      return head_done ? HttpErrorKind::read_failed : HttpErrorKind::send_failed;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::invalid_url;
    default:
      return head_done ? HttpErrorKind::read_failed : HttpErrorKind::other;
  }
}

// The handle must not keep pointers into a finished hop's state once it is reused or goes back to the cache.
void detach_hop(CURL* h) {
  // curl keeps these by address without copying, so they must be cleared before the `HopSetup`
  // that owns them is destroyed.
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl().easy_setopt(h, CURLOPT_RESOLVE, nullptr);
}

// Everything one hop of a request shares between the blocking and the streaming transfer: trust, the test seam,
// headers, method and the callbacks that watch the head, the progress and the connected address. The body
// callback is the caller's.
void configure_hop(const HttpClientOptions& options, const std::vector<ConnectOverride>& overrides,
                   const std::optional<std::filesystem::path>& ca_file, CURL* h, const HttpRequest& request, const Url& current,
                   const std::string& url, Hop& hop, HopSetup& setup, long total_timeout_ms, long connect_timeout_ms) {
  std::string host(current.hostname());
  const std::uint16_t port = current.effective_port().value_or(current.scheme() == "https" ? 443 : 80);
  const ConnectOverride* over = find_override(overrides, host, port);
  // `open_checked_socket` reads this flag to let a loopback address through.
  hop.override_active = over != nullptr;

  if (over) setup.connect_to = slist_append(std::move(setup.connect_to), over->curl_entry());
  for (const std::string& r : options.resolve_entries)
    setup.resolve = slist_append(std::move(setup.resolve), r);

  HeaderList merged = options.default_headers;
  // All overridden names are removed before any is added. In a single loop, the second of two
  // request headers with the same name would remove the first.
  for (const Header& hd : request.headers.entries) merged.remove(hd.name);
  for (const Header& hd : request.headers.entries) merged.add(hd.name, hd.value);
  std::string user_agent = options.user_agent;
  // The user agent leaves the list and is set through its own option, so it is not sent twice.
  if (auto ua = merged.first("User-Agent")) {
    user_agent = std::string(*ua);
    merged.remove("User-Agent");
  }
  Slist& header_list = setup.headers;
  // libcurl reads "Name;" as a header with an empty value, whereas "Name:" would mean that the
  // header is not to be sent.
  for (const Header& hd : merged.entries)
    header_list = slist_append(std::move(header_list),
                               hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  // Stops curl from adding "Expect: 100-continue" and then waiting for an interim answer before it
  // sends a larger body.
  header_list = slist_append(std::move(header_list), "Expect:");

  curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not left to curl, so that each new address can go through `check_hop` and the
  // credential rules of `follow_redirect`.
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_PROXY, "");
  curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest TLS version accepted, so newer ones can still be negotiated.
  curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    const std::string ca = ca_file->string();
    curl().easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Clears the certificate directory so that the given file is not supplemented by authorities
    // found there.
    curl().easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // A value of zero or less leaves the handle's setting alone. On a new or reset handle that means
  // no total limit and libcurl's default connect limit.
  if (total_timeout_ms > 0) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  if (connect_timeout_ms > 0) curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  if (!user_agent.empty()) curl().easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (setup.connect_to) curl().easy_setopt(h, CURLOPT_CONNECT_TO, setup.connect_to.get());
  if (setup.resolve) curl().easy_setopt(h, CURLOPT_RESOLVE, setup.resolve.get());

  if (request.method == "GET") {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods with a body, such as PUT, use the POST machinery with only the verb replaced.
    if (request.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The explicit size lets the body contain zero bytes. curl does not copy the data, so
    // `request.body` must stay unchanged during the transfer.
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  // Despite its name this turns the progress callback on; without it `on_progress` would not run
  // and cancellation would go unnoticed.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  // A cached connection was opened without this request's check; only a new one passes the open-socket test.
  if (hop.policy != AddressPolicy::any) curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, setup.error_buffer);
}

// Turns a hop's redirect answer into the next address: the limit, a usable Location, and the header and method
// changes of the redirect kind. `request` is changed in place.
std::optional<HttpError> follow_redirect(HttpRequest& request, std::vector<std::string>& redirects,
                                         base::Result<Url>& current, const Hop& hop, const std::string& url,
                                         int max_redirects) {
  const std::optional<std::uint16_t> status = hop.status;
  // The URL is recorded before the limit is tested. With a limit of 5, five redirects pass and the
  // sixth makes the size 6 and fails.
  redirects.push_back(url);
  if (static_cast<int>(redirects.size()) > max_redirects)
    return make_error(HttpErrorKind::too_many_redirects, url, fmt::format("more than {} redirects", max_redirects),
                      false, status);
  // Dereferenced unchecked: call this only for a hop that stopped with `Stop::redirect`, which
  // guarantees a Location header.
  std::string_view location = *hop.headers.first("Location");
  auto next = Url::parse(location, *current);
  if (!next) return make_error(HttpErrorKind::bad_redirect, url, "Location does not parse", false, status);
  // Credentials meant for one origin must not reach another. They are removed from the request
  // itself, so a later redirect back does not restore them.
  if (next->origin() != current->origin()) {
    request.headers.remove("Authorization");
    request.headers.remove("Cookie");
  }
  // A POST answered with 302 becomes a GET without a body, while 307 and 308 keep the method and
  // body. A HEAD stays a HEAD even after 303.
  if ((hop.status == 303 && request.method != "HEAD") ||
      ((hop.status == 301 || hop.status == 302) && request.method == "POST")) {
    request.method = "GET";
    request.body.clear();
    request.headers.remove("Content-Type");
  }
  current = std::move(next);
  return std::nullopt;
}

// The checks made before a hop is contacted.
std::optional<HttpError> check_hop(const HttpRequest& request, const Url& current, const std::string& url,
                                   const std::atomic<bool>& cancel) {
  if (current.scheme() != "http" && current.scheme() != "https")
    return make_error(HttpErrorKind::invalid_url, url, "only http and https are fetched");
  if (request.https_only && current.scheme() != "https")
    return make_error(HttpErrorKind::refused_url, url, "https is required");
  // An empty `allow_url` permits any URL that passed the checks above.
  if (request.allow_url && !request.allow_url(url))
    return make_error(HttpErrorKind::refused_url, url, "the address may not be fetched");
  if (cancel.load(std::memory_order_acquire))
    return make_error(HttpErrorKind::cancelled, url, "the program is exiting");
  return std::nullopt;
}

// The error of a transfer that curl ended with `rc`, when the client itself did not stop it.
HttpError transfer_error(const Hop& hop, CURLcode rc, const std::string& url, const std::string& detail) {
  const std::optional<std::uint16_t> status = hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;
  // Both conditions are needed. If a host has one refused address and another that connects, a
  // later timeout must be reported as a timeout and not as a refusal.
  if (!hop.refused_address.empty() && rc == CURLE_COULDNT_CONNECT)
    return make_error(HttpErrorKind::refused_address, url,
                      fmt::format("{} is not a permitted address", hop.refused_address));
  return make_error(kind_of_curl_code(rc, hop.head_done), url, detail, hop.head_done, status);
}

}  // namespace keldo::net::http_detail
