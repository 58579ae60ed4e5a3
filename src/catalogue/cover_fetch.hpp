// The cover picture a page names: fetched, checked to be one of the supported image kinds, and handed back as
// the image or as a short Italian notice why there is none.
//
// A cover problem never stops a refresh or a metadata link, so nothing here fails: every problem becomes a
// notice that the caller puts into its status message. The address came from a page, so it is fetched only
// when it and every redirect target are public addresses, and only over a connection to a public address.
// Blocking; runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http/http_client.hpp"

namespace keldo::catalogue {

inline constexpr std::string_view kCoverUnusableNotice = "La copertina indicata dalla pagina non è utilizzabile";
inline constexpr std::string_view kCoverNotFetchedNotice = "Scheda aggiornata, ma la copertina non è stata recuperata";
inline constexpr std::string_view kCoverUnavailableNotice = "Scheda aggiornata, ma la copertina non è disponibile";
inline constexpr std::string_view kCoverUnsupportedNotice =
    "Scheda aggiornata, ma la copertina non è in un formato supportato";
inline constexpr std::string_view kCoverInvalidNotice = "Scheda aggiornata, ma la copertina non è un'immagine valida";

struct CoverImage {
  std::string mime;   // "image/jpeg", "image/png", "image/webp" or "image/gif"
  std::string bytes;  // at most 786,432
  friend bool operator==(const CoverImage&, const CoverImage&) = default;
};

// A finished fetch sets exactly one of the two; a caller that asked for no cover uses neither.
struct CoverFetch {
  std::optional<CoverImage> image;
  std::optional<std::string> notice;
};

CoverFetch fetch_series_cover(const net::HttpClient& client, std::string_view cover_url);

}  // namespace keldo::catalogue
