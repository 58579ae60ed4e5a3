// Reading pages of the catalogue site and of the other web pages a refresh reads (MyAnimeList pages, covers).
//
// Every such read goes through one client configuration (`catalogue_http_client`) and one bounded fetch
// (`fetch_page_limited`). The fetch never keeps more than the caller's byte cap, refuses a declared length above
// it before the body is touched, stops at once when the program is exiting, and hands back the status, the final
// address after redirects, the content type and the Retry-After delay; what a status means is the caller's
// decision. The content checks below are pure functions that callers apply to what they fetched.
//
// The client is blocking: a fetch runs on the caller's thread. All functions here are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http/http_client.hpp"

namespace keldo::catalogue {

inline constexpr std::string_view kCatalogueUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
    "Safari/537.36";
// The callers' caps: series pages, the airing schedule and MyAnimeList pages; cover pictures.
inline constexpr std::uint64_t kPageByteCap = 2'097'152;
inline constexpr std::uint64_t kCoverByteCap = 786'432;

struct FetchedPage {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;  // whole seconds
  std::string body;                          // empty unless the status is 2xx
  std::optional<std::string> content_type;   // only when it is visible ASCII and tab
  std::string final_url;
};

// The error of a status outside 200..299. Its text is "AnimeWorld ha risposto con HTTP <status>"; the logged
// text is its debug form, from which `from_error` reads the fields back wherever the error travels.
struct SourceHttpError {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;

  std::string text() const;
  std::string debug_text() const;  // SourceHttpError { status: 503, retry_after: Some(120) }
  base::Error to_error() const;
  // The fields of an error made by `to_error` (also when it is the cause of another); nothing for any other error.
  static std::optional<SourceHttpError> from_error(const base::Error& error);

  friend bool operator==(const SourceHttpError&, const SourceHttpError&) = default;
};

// The options of the catalogue client: 15 s for the whole request, at most 3 redirects, "Accept: */*", the
// desktop-browser user agent, any address. Tests shorten the time-out and point the client at loopback.
net::HttpClientOptions catalogue_client_options();
base::Result<net::HttpClient> catalogue_http_client();
base::Result<net::HttpClient> catalogue_http_client(net::HttpClientOptions options);

// One GET of `url` with the catalogue user agent, keeping at most `max_bytes` of body. Errors, as Italian texts:
// "Uscita in corso" (the exiting flag, read once before anything is sent, or raised during the transfer), the
// texts of `catalogue_request_error`, "La risposta di AnimeWorld supera il limite consentito" and "Non riesco a
// leggere la risposta di AnimeWorld". A status outside 2xx is no error: its body is not read.
base::Result<FetchedPage> fetch_page_limited(const net::HttpClient& client, std::string_view url,
                                             std::uint64_t max_bytes);

// As `fetch_page_limited`, for addresses that a page named: the first address and every redirect target must
// pass `is_public_http_url`, and the address actually connected to must be public (a name that resolves to a
// private or loopback address is refused). A connection that the test seam sends to loopback is the exception.
base::Result<FetchedPage> fetch_public_page_limited(const net::HttpClient& client, std::string_view url,
                                                    std::uint64_t max_bytes);

// Retry-After as a delay from `now_unix_seconds`: decimal seconds with an optional "+", else an RFC 2822 date
// (0 when it is not in the future); the value is trimmed and must be visible ASCII and tab.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value, std::int64_t now_unix_seconds);

// A header value kept only when it is visible ASCII (0x20..0x7E) and tab.
bool is_visible_ascii(std::string_view value);

enum class ImageKind { jpeg, png, gif, webp };
std::string_view image_kind_text(ImageKind kind);  // "image/jpeg", "image/png", "image/gif", "image/webp"

// "text/html" or "application/xhtml+xml", ignoring parameters, blanks and ASCII case.
bool is_html_content_type(std::string_view value);
// The image kind a Content-Type names ("image/jpg" counts as JPEG); nothing for any other type.
std::optional<ImageKind> image_mime_from_content_type(std::string_view value);
// Whether the bytes begin with the kind's signature.
bool image_bytes_match_mime(ImageKind kind, std::string_view bytes);

// Whether an address found on a page may be fetched: http or https, no credentials, a host that is not
// "localhost" (or below it) and not a loopback, private, shared, link-local, multicast, unspecified or otherwise
// non-public address literal. IPv6 literals that carry an IPv4 address are refused.
bool is_public_http_url(std::string_view text);

// "AnimeWorld ha restituito testo non leggibile": a page body that is not valid UTF-8.
base::Error unreadable_page_text_error();

}  // namespace keldo::catalogue
