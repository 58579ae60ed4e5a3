/*
 * Builds a client from options or environment settings, then runs each request as a loop of single
 * hops over libcurl. A hop is checked, given a handle and the time left, performed, detached and
 * judged by the stop reason its callbacks left behind. A redirect rewrites the local request and
 * goes round again, while each other outcome returns a response or an error. The header list and
 * the number parser are plain helpers that do no I/O.
 */
#include "net/http/http_client.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "net/http/hop.hpp"
#include "net/url/url.hpp"

namespace keldo::net {

using namespace http_detail;

// The old fields go first, while `name` is still intact, since the add moves from it. The new
// field lands at the end of the list, not in the place of the one it replaces.
void HeaderList::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(entries, [&](const Header& h) { return base::ascii_iequals(h.name, name); });
}

// The view points into the list, so it is valid only until the entries change. A field that is
// present but empty gives an empty view, which is not the same as nullopt.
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
  // from_chars alone would take the 12 out of "12a" and accept a minus sign in other contexts, so
  // every character is checked first. "+", "++5" and " 5" all end here or above as nullopt.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, the failure that remains is overflow: 18446744073709551615 parses, one
  // more gives nullopt.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  // There is no default label, so a compiler can warn when a new kind lacks a text. The return
  // after the switch serves values outside the enumeration.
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

// Joins kind, status and detail, for example "HTTP request failed: timed out (status 200): ..."
// with the detail last. The URL is not part of the text, so a caller that wants it logged must add
// it.
base::Error HttpError::to_error() const {
  std::string text = fmt::format("HTTP request failed: {}", http_error_kind_name(kind));
  if (status) text += fmt::format(" (status {})", *status);
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return base::Error{std::move(text), std::nullopt};
}

// Each setting given in the options wins over its environment variable, which is then not read at
// all. The first failing step returns its error and no client exists.
base::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (auto library = curl_library(); !library) return std::unexpected(library.error());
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
  // Cancel flag and clock are kept as plain pointers, so whatever the caller passes must outlive
  // the client and its copies. These fields are filled before `options` is moved into the Impl
  // below.
  impl->cancel = options.cancel_flag ? options.cancel_flag : &base::exiting_flag();
  impl->clock = options.clock ? options.clock : &base::system_clock();
  impl->options = std::move(options);
  // Creating one handle now makes a broken libcurl setup fail here and not at the first request.
  // The handle is kept in the idle list.
  CurlHandle probe(curl().easy_init());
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
  // The time is taken once, before the loop, so all hops of a redirect chain share one budget.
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
    // Elapsed time is cut to whole milliseconds and is below the total here, so at least 1
    // remains. With a total of 15000 and 4200 used, this hop gets 10800.
    const long remaining_ms = static_cast<long>((total - elapsed).count());

    CurlHandle handle = impl.acquire();
    if (!handle) return std::unexpected(make_error(HttpErrorKind::setup_failed, url, "no curl handle"));
    CURL* h = handle.get();

    // Hop and setup are fresh for each round, so no status, header or byte count of a redirect
    // answer leaks into the next one.
    Hop hop;
    hop.request = &request;
    hop.cap = request.max_body_bytes;
    hop.follow_redirects = request.follow_redirects;
    hop.policy = policy;
    hop.cancel = impl.cancel;

    HopSetup setup;
    configure_hop(impl.options, impl.overrides, impl.ca_file, h, request, *current, url, hop, setup, remaining_ms,
                  static_cast<long>(impl.options.connect_timeout.count()));
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &hop);

    const CURLcode rc = curl().easy_perform(h);
    // The handle outlives this round but `hop` and `setup` do not, so it is detached from them
    // before it goes back for reuse.
    detach_hop(h);
    impl.release(std::move(handle));

    const std::string detail = setup.detail(rc);
    const std::optional<std::uint16_t> status =
        hop.head_done ? std::optional<std::uint16_t>(hop.status) : std::nullopt;

    // The stop reason is looked at before the curl code: a callback that ends a transfer on
    // purpose makes libcurl report an error of its own, which would hide the real cause.
    switch (hop.stop) {
      case Stop::redirect:
        if (auto failed = follow_redirect(request, redirects, current, hop, url, max_redirects))
          return std::unexpected(std::move(*failed));
        // Continues the outer loop with the address that follow_redirect put into `current`.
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
    // After a skipped body the curl code is ignored, because stopping early was intended. Only a
    // transfer that no callback stopped is judged by it.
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

}  // namespace keldo::net
