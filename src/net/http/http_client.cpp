#include "net/http/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "net/url/url.hpp"

namespace keldo::net {
namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist slist_append(Slist list, const std::string& text) {
  curl_slist* raw = curl_slist_append(list.get(), text.c_str());
  if (raw == nullptr) return list;  // out of memory: the header is dropped, the old list stays intact
  (void)list.release();
  return Slist(raw);
}

// Why the client itself ended a transfer early (curl then reports a write or callback error).
enum class Stop { none, redirect, too_large, skip_body, sink_failed, cancelled, fault };

// State one hop shares with the curl callbacks.
struct Hop {
  const HttpRequest* request = nullptr;
  std::uint64_t cap = 0;
  bool follow_redirects = true;
  AddressPolicy policy = AddressPolicy::any;
  bool override_active = false;
  const std::atomic<bool>* cancel = nullptr;

  std::uint16_t status = 0;
  HeaderList headers;
  bool head_done = false;
  bool last_was_header = false;
  Stop stop = Stop::none;
  std::string fault;  // what a callback threw, for the error
  std::string body;
  std::uint64_t received = 0;
  std::string refused_address;
};

// libcurl's frames are C: an exception must never unwind through them. Each callback runs its body here; one
// that throws ends the transfer with `failed_return` and the hop remembers why.
template <class Body, class R>
R guarded(Hop& hop, R failed_return, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    hop.stop = Stop::fault;
    try {
      hop.fault = e.what();
    } catch (...) {
    }
  } catch (...) {
    hop.stop = Stop::fault;
  }
  return failed_return;
}

bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t take_header(Hop& hop, char* data, size_t n) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came before, or this is the first line).
    hop.headers = {};
    hop.head_done = false;
    hop.last_was_header = false;
    hop.status = 0;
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
    if (hop.status >= 100 && hop.status < 200) return n;  // interim answer; the real one follows
    hop.head_done = true;
    if (hop.follow_redirects && is_redirect_status(hop.status) && hop.headers.first("Location")) {
      hop.stop = Stop::redirect;
      return 0;
    }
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
  return guarded(hop, size_t{0}, [&] { return take_header(hop, data, n); });
}

size_t take_body(Hop& hop, char* data, size_t n) {
  if (n == 0) return 0;
  if (hop.received > hop.cap || n > hop.cap - hop.received) {
    hop.stop = Stop::too_large;
    return 0;
  }
  hop.received += n;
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
  if (hop.cancel->load(std::memory_order_acquire)) {
    hop.stop = Stop::cancelled;
    return 1;
  }
  return 0;
}

curl_socket_t open_checked_socket(Hop& hop, curlsocktype purpose, curl_sockaddr* address) {
  const sockaddr* sa = &address->addr;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    bool allowed = hop.override_active && is_loopback_address(sa);
    if (!allowed) {
      switch (hop.policy) {
        case AddressPolicy::any: allowed = true; break;
        case AddressPolicy::public_only: allowed = is_public_address(sa); break;
        case AddressPolicy::no_private: allowed = !is_private_destination_address(sa); break;
      }
    }
    if (!allowed) {
      hop.refused_address = address_text(sa).data();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  Hop& hop = *static_cast<Hop*>(user);
  return guarded(hop, CURL_SOCKET_BAD, [&] { return open_checked_socket(hop, purpose, address); });
}

HttpError make_error(HttpErrorKind kind, std::string url, std::string detail, bool started = false,
                     std::optional<std::uint16_t> status = std::nullopt) {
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
  return make_error(hop.head_done ? HttpErrorKind::read_failed : HttpErrorKind::other, url,
                    "the response could not be taken in" + (hop.fault.empty() ? std::string() : ": " + hop.fault),
                    hop.head_done, hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
}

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

}  // namespace

void HeaderList::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(entries, [&](const Header& h) { return base::ascii_iequals(h.name, name); });
}

std::optional<std::string_view> HeaderList::first(std::string_view name) const {
  for (const Header& h : entries)
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> HeaderList::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : entries)
    if (base::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_url: return "invalid URL";
    case HttpErrorKind::refused_url: return "address refused";
    case HttpErrorKind::refused_address: return "connection address refused by policy";
    case HttpErrorKind::too_many_redirects: return "too many redirects";
    case HttpErrorKind::bad_redirect: return "unusable redirect";
    case HttpErrorKind::resolve_failed: return "name resolution failed";
    case HttpErrorKind::connect_failed: return "connection failed";
    case HttpErrorKind::tls_failed: return "TLS handshake failed";
    case HttpErrorKind::certificate_failed: return "certificate verification failed";
    case HttpErrorKind::timeout: return "timed out";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::too_large: return "response larger than allowed";
    case HttpErrorKind::read_failed: return "response could not be read";
    case HttpErrorKind::send_failed: return "request could not be sent";
    case HttpErrorKind::sink_failed: return "body could not be stored";
    case HttpErrorKind::setup_failed: return "client setup failed";
    case HttpErrorKind::other: return "transfer failed";
  }
  return "transfer failed";
}

base::Error HttpError::to_error() const {
  std::string text = fmt::format("HTTP request failed: {}", http_error_kind_name(kind));
  if (status) text += fmt::format(" (status {})", *status);
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return base::Error{std::move(text), std::nullopt};
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::vector<ConnectOverride> overrides;
  std::optional<std::filesystem::path> ca_file;
  const std::atomic<bool>* cancel = nullptr;
  const base::Clock* clock = nullptr;

  std::mutex mutex;
  std::vector<CurlHandle> idle;

  CurlHandle acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CurlHandle h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return CurlHandle(curl_easy_init());
  }
  void release(CurlHandle h) {
    std::lock_guard lock(mutex);
    if (idle.size() < 4) idle.push_back(std::move(h));
  }
};


namespace {

// What a configured curl handle points into while its transfer runs; it must outlive the transfer and must not
// move (curl keeps the error buffer's address).
struct HopSetup {
  Slist connect_to;
  Slist resolve;
  Slist headers;
  char error_buffer[CURL_ERROR_SIZE] = {};

  HopSetup() = default;
  HopSetup(const HopSetup&) = delete;
  HopSetup& operator=(const HopSetup&) = delete;

  std::string detail(CURLcode rc) const {
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  }
};

// The handle must not keep pointers into a finished hop's state once it is reused or goes back to the cache.
void detach_hop(CURL* h) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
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
  hop.override_active = over != nullptr;

  if (over) setup.connect_to = slist_append(std::move(setup.connect_to), over->curl_entry());
  for (const std::string& r : options.resolve_entries)
    setup.resolve = slist_append(std::move(setup.resolve), r);

  HeaderList merged = options.default_headers;
  for (const Header& hd : request.headers.entries) merged.remove(hd.name);
  for (const Header& hd : request.headers.entries) merged.add(hd.name, hd.value);
  std::string user_agent = options.user_agent;
  if (auto ua = merged.first("User-Agent")) {
    user_agent = std::string(*ua);
    merged.remove("User-Agent");
  }
  Slist& header_list = setup.headers;
  for (const Header& hd : merged.entries)
    header_list = slist_append(std::move(header_list),
                               hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  header_list = slist_append(std::move(header_list), "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    const std::string ca = ca_file->string();
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  if (connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  if (!user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (setup.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, setup.connect_to.get());
  if (setup.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, setup.resolve.get());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  // A cached connection was opened without this request's check; only a new one passes the open-socket test.
  if (hop.policy != AddressPolicy::any) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, setup.error_buffer);
}

// Turns a hop's redirect answer into the next address: the limit, a usable Location, and the header and method
// changes of the redirect kind. `request` is changed in place.
std::optional<HttpError> follow_redirect(HttpRequest& request, std::vector<std::string>& redirects,
                                         base::Result<Url>& current, const Hop& hop, const std::string& url,
                                         int max_redirects) {
  const std::optional<std::uint16_t> status = hop.status;
  redirects.push_back(url);
  if (static_cast<int>(redirects.size()) > max_redirects)
    return make_error(HttpErrorKind::too_many_redirects, url, fmt::format("more than {} redirects", max_redirects),
                      false, status);
  std::string_view location = *hop.headers.first("Location");
  auto next = Url::parse(location, *current);
  if (!next) return make_error(HttpErrorKind::bad_redirect, url, "Location does not parse", false, status);
  if (next->origin() != current->origin()) {
    request.headers.remove("Authorization");
    request.headers.remove("Cookie");
  }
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
  if (request.allow_url && !request.allow_url(url))
    return make_error(HttpErrorKind::refused_url, url, "the address may not be fetched");
  if (cancel.load(std::memory_order_acquire))
    return make_error(HttpErrorKind::cancelled, url, "the program is exiting");
  return std::nullopt;
}

// The error of a transfer that curl ended with `rc`, when the client itself did not stop it.
HttpError transfer_error(const Hop& hop, CURLcode rc, const std::string& url, const std::string& detail) {
  const std::optional<std::uint16_t> status = hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;
  if (!hop.refused_address.empty() && rc == CURLE_COULDNT_CONNECT)
    return make_error(HttpErrorKind::refused_address, url,
                      fmt::format("{} is not a permitted address", hop.refused_address));
  return make_error(kind_of_curl_code(rc, hop.head_done), url, detail, hop.head_done, status);
}

}  // namespace

base::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  auto impl = std::make_shared<Impl>();
  if (options.connect_overrides) {
    impl->overrides = *options.connect_overrides;
    for (const ConnectOverride& o : impl->overrides) {
      // Entries built in code pass the same rule as the variable's.
      auto check = parse_connect_overrides(o.curl_entry());
      if (!check) return std::unexpected(check.error());
    }
  } else {
    auto env = connect_overrides_from_env();
    if (!env) return std::unexpected(env.error());
    impl->overrides = std::move(*env);
  }
  if (options.ca_file) {
    impl->ca_file = options.ca_file;
  } else {
    auto env = ca_file_from_env();
    if (!env) return std::unexpected(env.error());
    impl->ca_file = std::move(*env);
  }
  impl->cancel = options.cancel_flag ? options.cancel_flag : &base::exiting_flag();
  impl->clock = options.clock ? options.clock : &base::system_clock();
  impl->options = std::move(options);
  CurlHandle probe(curl_easy_init());
  if (!probe) return base::fail("HTTP client setup failed: libcurl could not create a handle");
  impl->idle.push_back(std::move(probe));
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }
const base::Clock& HttpClient::clock() const { return *impl_->clock; }
const std::atomic<bool>& HttpClient::cancel_flag() const { return *impl_->cancel; }

HttpResult<HttpResponse> HttpClient::get(std::string url, std::uint64_t max_body_bytes) const {
  HttpRequest request;
  request.url = std::move(url);
  request.max_body_bytes = max_body_bytes;
  return send(request);
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& original) const {
  Impl& impl = *impl_;
  const auto started = std::chrono::steady_clock::now();
  const auto total = original.timeout.value_or(impl.options.total_timeout);
  const int max_redirects = original.max_redirects.value_or(impl.options.max_redirects);
  const AddressPolicy policy = original.address_policy.value_or(impl.options.address_policy);

  HttpRequest request = original;  // method, body and headers change along a redirect chain
  std::vector<std::string> redirects;

  auto current = Url::parse(request.url);
  if (!current) return std::unexpected(make_error(HttpErrorKind::invalid_url, request.url, current.error().internal));

  for (int hop_index = 0;; ++hop_index) {
    const std::string url(current->href());
    if (auto refused = check_hop(request, *current, url, *impl.cancel)) return std::unexpected(std::move(*refused));

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (elapsed >= total)
      return std::unexpected(make_error(HttpErrorKind::timeout, url, "time-out before the request was sent"));
    const long remaining_ms = static_cast<long>((total - elapsed).count());

    CurlHandle handle = impl.acquire();
    if (!handle) return std::unexpected(make_error(HttpErrorKind::setup_failed, url, "no curl handle"));
    CURL* h = handle.get();

    Hop hop;
    hop.request = &request;
    hop.cap = request.max_body_bytes;
    hop.follow_redirects = request.follow_redirects;
    hop.policy = policy;
    hop.cancel = impl.cancel;

    HopSetup setup;
    configure_hop(impl.options, impl.overrides, impl.ca_file, h, request, *current, url, hop, setup, remaining_ms,
                  static_cast<long>(impl.options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

    const CURLcode rc = curl_easy_perform(h);
    detach_hop(h);
    impl.release(std::move(handle));

    const std::string detail = setup.detail(rc);
    const std::optional<std::uint16_t> status =
        hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;

    switch (hop.stop) {
      case Stop::redirect:
        if (auto failed = follow_redirect(request, redirects, current, hop, url, max_redirects))
          return std::unexpected(std::move(*failed));
        continue;
      case Stop::too_large:
        return std::unexpected(make_error(HttpErrorKind::too_large, url,
                                          fmt::format("body exceeds {} bytes", request.max_body_bytes), true, status));
      case Stop::cancelled:
        return std::unexpected(make_error(HttpErrorKind::cancelled, url, "the program is exiting", hop.head_done, status));
      case Stop::sink_failed:
        return std::unexpected(make_error(HttpErrorKind::sink_failed, url, "the body sink refused data", true, status));
      case Stop::fault:
        return std::unexpected(fault_error(hop, url));
      case Stop::skip_body:
      case Stop::none:
        break;
    }
    if (hop.stop == Stop::none && rc != CURLE_OK) return std::unexpected(transfer_error(hop, rc, url, detail));
    if (!hop.head_done)
      return std::unexpected(make_error(HttpErrorKind::read_failed, url, "no response head", false));

    HttpResponse response;
    response.status = hop.status;
    response.url = url;
    response.headers = std::move(hop.headers);
    response.body = std::move(hop.body);
    response.body_bytes = hop.received;
    response.body_skipped = hop.stop == Stop::skip_body;
    response.redirects = std::move(redirects);
    return response;
  }
}

struct HttpStream::State {
  HttpRequest request;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<bool> interrupted{false};  // raised by another thread through `interrupt`
  std::chrono::milliseconds wait{0};
  CURLM* multi = nullptr;
  CurlHandle handle;
  bool added = false;
  Hop hop;
  std::unique_ptr<HopSetup> setup;
  std::string url;
  std::vector<std::string> redirects;

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;

  // Where the body callback puts bytes during a read, and the one piece it may hold back.
  char* dest = nullptr;
  std::size_t dest_room = 0;
  std::size_t dest_used = 0;
  std::string pending;
  std::size_t pending_offset = 0;
  bool paused = false;
  std::size_t peak = 0;

  // The time-out window the body is measured in when the request names a least amount of bytes for it.
  bool window_open = false;
  std::chrono::steady_clock::time_point window_end{};
  std::uint64_t window_base = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    end_hop();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void end_hop() {
    if (handle) {
      if (added) curl_multi_remove_handle(multi, handle.get());
      detach_hop(handle.get());
      handle.reset();
    }
    added = false;
    finished = false;
    result = CURLE_OK;
  }

  std::size_t pending_left() const { return pending.size() - pending_offset; }

  // Runs the transfer until `until` holds, it finished, the deadline passed or the cancel flag was raised.
  // One round of the transfer without waiting.
  std::optional<HttpError> perform() {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return make_error(HttpErrorKind::other, url, curl_multi_strerror(mc), hop.head_done);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    return std::nullopt;
  }

  bool measures_windows() const { return request.stall_bytes > 0 && window_open; }

  void open_window() {
    window_open = true;
    window_end = std::chrono::steady_clock::now() + wait;
    window_base = hop.received;
  }

  // Once a window has passed: too few bytes in it is a stall, else the next window begins.
  std::optional<HttpError> stalled() {
    if (!measures_windows() || finished || std::chrono::steady_clock::now() < window_end) return std::nullopt;
    if (hop.received - window_base < request.stall_bytes)
      return make_error(HttpErrorKind::timeout, url,
                        fmt::format("fewer than {} bytes within {} ms", request.stall_bytes, wait.count()), true,
                        hop.status);
    open_window();
    return std::nullopt;
  }

  template <class Until>
  std::optional<HttpError> drive(std::chrono::steady_clock::time_point deadline, Until until) {
    for (;;) {
      if (auto failed = perform()) return failed;
      if (until() || finished) return std::nullopt;
      if (auto failed = stalled()) return failed;
      if (interrupted.load(std::memory_order_acquire))
        return make_error(HttpErrorKind::cancelled, url, "the read was interrupted", hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      if (cancel->load(std::memory_order_acquire))
        return make_error(HttpErrorKind::cancelled, url, "the program is exiting", hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return make_error(HttpErrorKind::timeout, url,
                          fmt::format("no answer within {} ms", wait.count()), hop.head_done,
                          hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt);
      // Short slices, so a raised cancel flag is seen soon, and none past the window's end.
      const auto limit = measures_windows() ? std::min(deadline, window_end) : deadline;
      const auto step = std::min<std::chrono::steady_clock::duration>(limit > now ? limit - now : now - now,
                                                                     std::chrono::milliseconds(50));
      const int step_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
      curl_multi_poll(multi, nullptr, 0, std::max(step_ms, 1), nullptr);
    }
  }

  // The error of a finished transfer, or nothing when it ended cleanly.
  std::optional<HttpError> finish_error() const {
    const std::optional<std::uint16_t> status =
        hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;
    switch (hop.stop) {
      case Stop::too_large:
        return make_error(HttpErrorKind::too_large, url, fmt::format("body exceeds {} bytes", request.max_body_bytes),
                          hop.head_done, status);
      case Stop::cancelled:
        return make_error(HttpErrorKind::cancelled, url, "the program is exiting", hop.head_done, status);
      case Stop::fault:
        return fault_error(hop, url);
      default:
        break;
    }
    if (result != CURLE_OK) return transfer_error(hop, result, url, setup ? setup->detail(result) : std::string());
    return std::nullopt;
  }
};

namespace {

// Body bytes of a stream go to the reader's buffer; a piece that does not fit is held back (one at most, so the
// memory stays bounded by a chunk); a second piece pauses the transfer until the reader asks again.
size_t take_stream_body(HttpStream::State& st, char* data, size_t n) {
  if (n == 0) return 0;
  if (st.hop.received > st.hop.cap || n > st.hop.cap - st.hop.received) {
    st.hop.stop = Stop::too_large;
    return 0;
  }
  if (st.dest != nullptr && st.dest_room - st.dest_used >= n) {
    std::memcpy(st.dest + st.dest_used, data, n);
    st.dest_used += n;
    st.hop.received += n;
    return n;
  }
  if (st.pending_left() == 0) {
    const std::size_t take = st.dest != nullptr ? st.dest_room - st.dest_used : 0;
    if (take > 0) std::memcpy(st.dest + st.dest_used, data, take);
    st.dest_used += take;
    st.pending.assign(data + take, n - take);
    st.pending_offset = 0;
    st.peak = std::max(st.peak, st.pending.size());
    st.hop.received += n;
    return n;
  }
  st.paused = true;
  return CURL_WRITEFUNC_PAUSE;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  HttpStream::State& st = *static_cast<HttpStream::State*>(user);
  const size_t n = size * count;
  return guarded(st.hop, size_t{0}, [&] { return take_stream_body(st, data, n); });
}

}  // namespace

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::HttpStream(HttpStream&& other) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept = default;
HttpStream::~HttpStream() = default;

std::uint16_t HttpStream::status() const { return state_->hop.status; }
const std::string& HttpStream::url() const { return state_->url; }
const HeaderList& HttpStream::headers() const { return state_->hop.headers; }
const std::vector<std::string>& HttpStream::redirects() const { return state_->redirects; }
std::size_t HttpStream::peak_buffered() const { return state_->peak; }
void HttpStream::interrupt() { state_->interrupted.store(true, std::memory_order_release); }

HttpResult<std::size_t> HttpStream::read(std::span<char> buffer) {
  State& st = *state_;
  if (st.failure) return std::unexpected(*st.failure);
  if (st.interrupted.load(std::memory_order_acquire)) {
    st.failure = make_error(HttpErrorKind::cancelled, st.url, "the read was interrupted", true, st.hop.status);
    st.end_hop();
    return std::unexpected(*st.failure);
  }
  if (auto failed = st.stalled()) {
    st.failure = std::move(failed);
    st.end_hop();
    return std::unexpected(*st.failure);
  }
  if (buffer.empty()) return std::size_t{0};
  std::size_t got = 0;
  if (st.pending_left() > 0) {
    got = std::min(buffer.size(), st.pending_left());
    std::memcpy(buffer.data(), st.pending.data() + st.pending_offset, got);
    st.pending_offset += got;
    if (st.pending_left() > 0) return got;
    st.pending.clear();
    st.pending_offset = 0;
  }
  if (!st.finished) {
    st.dest = buffer.data();
    st.dest_room = buffer.size();
    st.dest_used = got;
    if (st.paused) {
      st.paused = false;
      curl_easy_pause(st.handle.get(), CURLPAUSE_CONT);  // may hand the held-back piece over at once
    }
    std::optional<HttpError> failed;
    if (st.dest_used == 0) failed = st.drive(std::chrono::steady_clock::now() + st.wait, [&] { return st.dest_used > 0; });
    // Whatever else has already arrived joins this read without waiting, so a streaming body is handed over a
    // full buffer at a time rather than one TLS record at a time.
    while (!failed && !st.finished && !st.paused && st.dest_used > 0 && st.dest_used < st.dest_room) {
      const std::size_t before = st.dest_used;
      failed = st.perform();
      if (st.dest_used == before) break;
    }
    got = st.dest_used;
    st.dest = nullptr;
    st.dest_room = st.dest_used = 0;
    if (got > 0) return got;
    if (failed) {
      st.failure = std::move(failed);
      st.end_hop();
      return std::unexpected(*st.failure);
    }
  }
  if (got > 0) return got;
  if (auto failed = st.finish_error()) {
    st.failure = std::move(failed);
    return std::unexpected(*st.failure);
  }
  return std::size_t{0};
}

HttpResult<HttpStream> HttpClient::open_stream(const HttpRequest& original) const {
  Impl& impl = *impl_;
  const int max_redirects = original.max_redirects.value_or(impl.options.max_redirects);
  auto state = std::make_unique<HttpStream::State>();
  HttpStream::State& st = *state;
  st.request = original;
  st.request.skip_body_unless_success = false;
  st.request.body_sink = nullptr;
  st.cancel = impl.cancel;
  st.wait = original.timeout.value_or(impl.options.total_timeout);
  st.multi = curl_multi_init();
  if (st.multi == nullptr)
    return std::unexpected(make_error(HttpErrorKind::setup_failed, original.url, "no curl multi handle"));
  const AddressPolicy policy = original.address_policy.value_or(impl.options.address_policy);

  auto current = Url::parse(st.request.url);
  if (!current)
    return std::unexpected(make_error(HttpErrorKind::invalid_url, st.request.url, current.error().internal));
  for (;;) {
    st.url = std::string(current->href());
    if (auto refused = check_hop(st.request, *current, st.url, *impl.cancel))
      return std::unexpected(std::move(*refused));
    st.handle = CurlHandle(curl_easy_init());
    if (!st.handle) return std::unexpected(make_error(HttpErrorKind::setup_failed, st.url, "no curl handle"));
    CURL* h = st.handle.get();
    st.hop = Hop{};
    st.hop.request = &st.request;
    st.hop.cap = st.request.max_body_bytes;
    st.hop.follow_redirects = st.request.follow_redirects;
    st.hop.policy = policy;
    st.hop.cancel = impl.cancel;
    st.pending.clear();
    st.pending_offset = 0;
    st.paused = false;
    st.setup = std::make_unique<HopSetup>();
    configure_hop(impl.options, impl.overrides, impl.ca_file, h, st.request, *current, st.url, st.hop, *st.setup, 0,
                  static_cast<long>(st.wait.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamChunkBytes));
    if (curl_multi_add_handle(st.multi, h) != CURLM_OK)
      return std::unexpected(make_error(HttpErrorKind::setup_failed, st.url, "the transfer could not start"));
    st.added = true;

    auto failed = st.drive(std::chrono::steady_clock::now() + st.wait,
                           [&] { return st.hop.head_done && st.hop.stop == Stop::none; });
    if (failed) return std::unexpected(std::move(*failed));
    if (st.finished && st.hop.stop == Stop::redirect) {
      const std::string url = st.url;
      st.end_hop();
      if (auto bad = follow_redirect(st.request, st.redirects, current, st.hop, url, max_redirects))
        return std::unexpected(std::move(*bad));
      continue;
    }
    if (!st.hop.head_done || st.hop.stop != Stop::none) {
      if (auto error = st.finish_error()) return std::unexpected(std::move(*error));
      return std::unexpected(make_error(HttpErrorKind::read_failed, st.url, "no response head", false));
    }
    st.open_window();
    return HttpStream(std::move(state));
  }
}

}  // namespace keldo::net
