// Episode page links for downloads.
//
// An episode page of the catalogue site carries no plain media address. These readers find the ways to one —
// the page's download buttons, a link labelled "Scarica", a request to the site's episode information service or
// to its download service — and the media address in the services' JSON answers. They never touch the network:
// which of them the media resolution tries, and how it sends the requests, is the caller's. Missing elements,
// attributes, tokens or members give nothing; the only error is a link or path that cannot be joined with the
// page address (the URL parser's error). All pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "catalogue/episode_keys.hpp"

namespace keldo::catalogue {

// Longest CSRF token taken from a page; the token travels as a request header.
inline constexpr std::size_t kMaxCsrfTokenBytes = 1024;
// Longest episode id of the download service.
inline constexpr std::size_t kMaxEpisodeIdBytes = 256;

using NameValue = std::pair<std::string, std::string>;

// Whether a token read from a page may be sent as a request header: 1 to `kMaxCsrfTokenBytes` bytes of UTF-8
// without control characters (U+0000..U+001F, U+007F..U+009F), so it can never end the header line.
bool is_sendable_csrf_token(std::string_view token);

// A request to the site's episode information service. The query parameters and the headers are unordered sets.
struct EpisodeInfoRequest {
  std::string url;                  // the page's host, path "/api/episode/info"
  std::vector<NameValue> query;     // "id" = the episode's data-id, "alt" = "0"
  std::vector<NameValue> headers;   // "CSRF-Token", "Referer", "X-Requested-With", "Accept"
  friend bool operator==(const EpisodeInfoRequest&, const EpisodeInfoRequest&) = default;
};

// A request to the site's download service.
struct DownloadApiRequest {
  std::string url;  // "api/download/<id>" resolved against the page address
  std::string csrf_token;
  std::string referer;                     // the episode page address
  std::optional<EpisodeKey> episode_key;   // from the chosen link's data-episode-num
  friend bool operator==(const DownloadApiRequest&, const DownloadApiRequest&) = default;
};

// The first a element with id "downloadLink", else "alternativeDownloadLink", else "customDownloadButton" (the
// id order decides, not the page order): its href joined with the page address.
base::Result<std::optional<std::string>> download_button_link(std::string_view page_url, std::string_view html);

// The first a element whose text contains "Scarica" (exact case): its href joined with the page address.
base::Result<std::optional<std::string>> labelled_download_link(std::string_view page_url, std::string_view html);

// The request for the episode information service, when the page names an episode id and a CSRF token. A token
// that holds a control character or is longer than `kMaxCsrfTokenBytes` is refused (it would be sent as a
// header), and then there is no request.
base::Result<std::optional<EpisodeInfoRequest>> episode_info_request(std::string_view page_url,
                                                                      std::string_view html);

// The answer's "grabber" member, unchanged, when it is an http(s) address.
std::optional<std::string> episode_info_grabber_url(std::string_view answer_text);

// The request for the download service, from the active episode link's data-episode-id and the page's
// csrf-token meta element.
base::Result<std::optional<DownloadApiRequest>> download_api_request(std::string_view page_url,
                                                                      std::string_view html);

// From the download service's answer, the address offered for `episode_text`: the members of "links" and their
// members are visited in ascending name order; the first member whose name is the same episode key offers its
// "customDownload", then its "alternativeLink", whichever first is an http(s) address.
std::optional<std::string> download_links_from_json(std::string_view answer_text, std::string_view episode_text);

}  // namespace keldo::catalogue
