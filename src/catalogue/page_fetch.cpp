/*
 * Fetches catalogue pages under a byte cap and holds the checks applied to addresses, headers and
 * image bytes. Both public fetch functions go through one helper, which builds the request,
 * translates transport errors into catalogue errors and copies the useful parts of the response
 * into a FetchedPage. An HTTP error status is not an error here: it comes back in `status` with an
 * empty body, and the caller decides. SourceHttpError carries such a status through base::Error as
 * text and can be recovered from it later.
 */
#include "catalogue/page_fetch.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"
#include "base/time.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "net/http/address_policy.hpp"
#include "net/http/http_date.hpp"
#include "net/url/url.hpp"

namespace keldo::catalogue {
namespace {

// The media type of a Content-Type value: cut at the first ";" and trimmed; compared ignoring ASCII case.
std::string_view media_type(std::string_view value) { return base::trim(value.substr(0, value.find(';'))); }

// The size test keeps the subtraction from wrapping around when the text is shorter than the
// suffix.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

base::Result<FetchedPage> fetch(const net::HttpClient& client, std::string_view url, std::uint64_t max_bytes,
                                bool public_only) {
  // Stops before a request is built when the client is already cancelled; a cancellation during
  // the request is reported with the same text below.
  if (client.cancel_flag().load(std::memory_order_acquire))
    return std::unexpected(catalogue_text_error(kExitingText));

  net::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.set("User-Agent", std::string(kCatalogueUserAgent));
  request.max_body_bytes = max_bytes;
  request.refuse_declared_length_over_cap = true;
  request.skip_body_unless_success = true;
  // Two checks are needed: is_public_http_url sees only the text of an address, so a domain name
  // passes it whatever it resolves to. The address policy is set for that second part.
  if (public_only) {
    request.address_policy = net::AddressPolicy::public_only;
    request.allow_url = [](std::string_view hop) { return is_public_http_url(hop); };
  }

  net::HttpResult<net::HttpResponse> outcome = client.send(request);
  if (!outcome) {
    const net::HttpError& e = outcome.error();
    switch (e.kind) {
      // Cancellation and the size cap are told apart first, because either can also happen after
      // the head has arrived and would otherwise be reported as an unreadable response.
      case net::HttpErrorKind::cancelled:
        return std::unexpected(catalogue_text_error(kExitingText, e));
      case net::HttpErrorKind::too_large:
        return std::unexpected(catalogue_text_error(kTooLargeText, e));
      default:
        // Once the head has arrived, any failure is one of reading the body.
        if (e.response_started) return std::unexpected(catalogue_text_error(kUnreadableResponseText, e));
        break;
    }
  }
  auto response = catalogue_request_error(std::move(outcome));
  if (!response) return std::unexpected(response.error());

  FetchedPage page;
  page.status = response->status;
  page.final_url = std::move(response->url);
  // A value with control or non-ASCII bytes is treated as if the header were absent.
  if (auto ct = response->headers.first("Content-Type"); ct && is_visible_ascii(*ct)) page.content_type = std::string(*ct);
  // The current time comes from the client's clock, so a date in Retry-After is measured against
  // the same clock the client uses.
  if (auto ra = response->headers.first("Retry-After"))
    page.retry_after = retry_after_seconds(*ra, base::unix_seconds(client.clock().wall_now()));
  if (page.status >= 200 && page.status <= 299) page.body = std::move(response->body);
  return page;
}

}  // namespace

std::string SourceHttpError::text() const { return fmt::format("AnimeWorld ha risposto con HTTP {}", status); }

// This text is also the format from_error parses, so the two must change together. Status 429 with
// a delay of 120 gives "SourceHttpError { status: 429, retry_after: Some(120) }".
std::string SourceHttpError::debug_text() const {
  return fmt::format("SourceHttpError {{ status: {}, retry_after: {} }}", status,
                     retry_after ? fmt::format("Some({})", *retry_after) : std::string("None"));
}

base::Error SourceHttpError::to_error() const { return base::Error{debug_text(), text()}; }

// Walks the error and its chain of causes and returns the first whose internal text is exactly a
// debug_text. Each candidate is parsed, rendered again and compared, which rejects what the number
// parser alone would let through: "Some(0120)" parses as 120 but renders as "Some(120)", and
// trailing text is lost in the same way.
std::optional<SourceHttpError> SourceHttpError::from_error(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause.get()) {
    std::string_view s = e->internal;
    constexpr std::string_view kHead = "SourceHttpError { status: ";
    if (!s.starts_with(kHead)) continue;
    s.remove_prefix(kHead.size());
    SourceHttpError out;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out.status);
    if (ec != std::errc()) continue;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (s == ", retry_after: None }") {
      if (out.debug_text() == e->internal) return out;
      continue;
    }
    constexpr std::string_view kSome = ", retry_after: Some(";
    if (!s.starts_with(kSome)) continue;
    s.remove_prefix(kSome.size());
    std::uint64_t delay = 0;
    auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), delay);
    if (ec2 != std::errc()) continue;
    out.retry_after = delay;
    if (out.debug_text() == e->internal) return out;
  }
  return std::nullopt;
}

// The address policy is open by default; fetch_public_page_limited narrows it for its own
// requests.
net::HttpClientOptions catalogue_client_options() {
  net::HttpClientOptions o;
  o.user_agent = std::string(kCatalogueUserAgent);
  o.total_timeout = std::chrono::seconds(15);
  o.max_redirects = 3;
  o.default_headers.set("Accept", "*/*");
  o.address_policy = net::AddressPolicy::any;
  return o;
}

base::Result<net::HttpClient> catalogue_http_client() { return catalogue_http_client(catalogue_client_options()); }

base::Result<net::HttpClient> catalogue_http_client(net::HttpClientOptions options) {
  return net::HttpClient::create(std::move(options));
}

base::Result<FetchedPage> fetch_page_limited(const net::HttpClient& client, std::string_view url,
                                             std::uint64_t max_bytes) {
  return fetch(client, url, max_bytes, false);
}

base::Result<FetchedPage> fetch_public_page_limited(const net::HttpClient& client, std::string_view url,
                                                    std::uint64_t max_bytes) {
  return fetch(client, url, max_bytes, true);
}

bool is_visible_ascii(std::string_view value) {
  // Works whether char is signed or not: a byte from 0x80 up is either negative, so below 0x20, or
  // above 0x7E. Tab is allowed, and an empty value passes.
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Accepts both forms of Retry-After, seconds first and then a date. A date 90 seconds ahead gives
// 90, one already past gives 0, and text that is neither gives nothing.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix_seconds) {
  if (!is_visible_ascii(value)) return std::nullopt;
  value = base::trim(value);
  if (auto seconds = net::parse_decimal_u64(value)) return seconds;
  auto at = net::parse_rfc2822_date(value);
  if (!at) return std::nullopt;
  if (*at <= now_unix_seconds) return 0;
  return static_cast<std::uint64_t>(*at - now_unix_seconds);
}

std::string_view image_kind_text(ImageKind kind) {
  switch (kind) {
    case ImageKind::jpeg: return "image/jpeg";
    case ImageKind::png: return "image/png";
    case ImageKind::gif: return "image/gif";
    case ImageKind::webp: return "image/webp";
  }
  // Reached only by a value outside the enumerators.
  return "image/jpeg";
}

bool is_html_content_type(std::string_view value) {
  const std::string_view type = media_type(value);
  return base::ascii_iequals(type, "text/html") || base::ascii_iequals(type, "application/xhtml+xml");
}

std::optional<ImageKind> image_mime_from_content_type(std::string_view value) {
  struct Name {
    std::string_view text;
    ImageKind kind;
  };
  // "image/jpg" is not a registered type but is common in practice, so it maps to the same kind as
  // "image/jpeg".
  static constexpr Name kNames[] = {{"image/jpeg", ImageKind::jpeg}, {"image/jpg", ImageKind::jpeg},
                                    {"image/png", ImageKind::png},   {"image/gif", ImageKind::gif},
                                    {"image/webp", ImageKind::webp}};
  const std::string_view type = media_type(value);
  for (const Name& n : kNames)
    if (base::ascii_iequals(type, n.text)) return n.kind;
  return std::nullopt;
}

// Compares only the leading signature, so a match does not mean that the image decodes.
bool image_bytes_match_mime(ImageKind kind, std::string_view b) {
  switch (kind) {
    case ImageKind::jpeg:
      return b.size() >= 3 && b.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
    case ImageKind::png:
      return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8);
    case ImageKind::gif:
      return b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a");
    case ImageKind::webp:
      // The size test must come first, as substr(8, 4) throws on fewer than 8 bytes. Bytes 4 to 7
      // hold the RIFF length and are not compared.
      return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
  }
  return false;
}

bool is_public_http_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  if (url->has_credentials()) return false;
  switch (url->host_type()) {
    case net::HostType::domain: {
      std::string_view host = url->hostname();
      // The leading dot limits the suffix to subdomains: "a.localhost" is refused, "mylocalhost"
      // is not.
      return !(base::ascii_iequals(host, "localhost") || ends_with_ascii_ci(host, ".localhost"));
    }
    case net::HostType::ipv4: {
      const std::uint32_t v = *url->ipv4();
      // Highest byte first: 0x7F000001 becomes 127, 0, 0, 1.
      const net::Ipv4Bytes b = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      return net::is_public_ipv4(b);
    }
    case net::HostType::ipv6: {
      const auto pieces = *url->ipv6();
      net::Ipv6Bytes b{};
      for (std::size_t i = 0; i < 8; ++i) {
        // Each 16-bit piece becomes two bytes, high one first: 0x2001 gives 0x20, 0x01.
        b[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
      }
      return net::is_public_ipv6(b);
    }
    default:
      return false;
  }
}

base::Error unreadable_page_text_error() { return catalogue_text_error(kUnreadableTextText); }

}  // namespace keldo::catalogue
