// The fixed failure texts of reading the catalogue site, and the one place that turns a transport outcome into
// them.
//
// Users read these sentences as they stand; they always name the catalogue site, also when the page that failed
// belongs to another site (the readers share one client and one set of texts). The transport's own error is
// dropped from the user text and kept as the logged cause.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "net/http/http_client.hpp"

namespace keldo::catalogue {

inline constexpr std::string_view kExitingText = "Uscita in corso";
inline constexpr std::string_view kTimeoutText = "AnimeWorld non ha risposto entro 15 secondi";
inline constexpr std::string_view kUnreachableText = "Non riesco a contattare AnimeWorld";
inline constexpr std::string_view kTooLargeText = "La risposta di AnimeWorld supera il limite consentito";
inline constexpr std::string_view kUnreadableResponseText = "Non riesco a leggere la risposta di AnimeWorld";
inline constexpr std::string_view kUnreadableTextText = "AnimeWorld ha restituito testo non leggibile";

// A fixed text of the list above as an error value (user and logged text alike), with an optional cause.
base::Error catalogue_text_error(std::string_view text);
base::Error catalogue_text_error(std::string_view text, const net::HttpError& cause);

// The response unchanged, or the error of a request that got no response: a time-out gives kTimeoutText, any
// other transport failure kUnreachableText. (Failures after the head of the response are the caller's to name.)
base::Result<net::HttpResponse> catalogue_request_error(net::HttpResult<net::HttpResponse> outcome);

}  // namespace keldo::catalogue
