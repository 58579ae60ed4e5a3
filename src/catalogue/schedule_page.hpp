// The catalogue site's airing schedule page: the announced airing times of one followed series.
//
// The page is a list of rows (`li.sch-row`) whose `data-at` holds an airing time in milliseconds since
// 1970-01-01T00:00:00Z and whose links name series pages. A series' times are those of the rows that link to
// it, compared in canonical form, so a link with a query or a trailing slash still counts. The fetch checks that
// the page really is the site's schedule (https, the site's own host, the schedule path) before anything on it
// is believed. Pure functions and one blocking fetch; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http/http_client.hpp"

namespace keldo::catalogue {

// "https://www." + the catalogue site's main host + "/schedule".
std::string schedule_address();

// Fetches the schedule page (at most 2,097,152 bytes) and returns the series' times, ascending and distinct.
// Errors: those of the page fetch; the `SourceHttpError` of a status outside 2xx; "URL calendario non
// disponibile", "Identità calendario non verificata", "Calendario non HTML", the unreadable-text error; and
// those of `parse_schedule_page`.
base::Result<std::vector<std::int64_t>> fetch_schedule_page(const net::HttpClient& client,
                                                            std::string_view source_url);

// The times announced for the series at `source_url`. "Fonte calendario non valida" for an address that is not
// the catalogue's; "Calendario troppo esteso" past 256 distinct times.
base::Result<std::vector<std::int64_t>> parse_schedule_page(std::string_view page, std::string_view source_url);

// A request sequence kept as decimal text: an optional sign, then digits, no overflow; anything else is none.
std::optional<std::int64_t> parse_request_sequence(std::optional<std::string_view> text);

inline constexpr std::size_t kMaxScheduleTimes = 256;
inline constexpr const char* kScheduleAddressUnavailable = "URL calendario non disponibile";
inline constexpr const char* kScheduleIdentityUnverified = "Identità calendario non verificata";
inline constexpr const char* kScheduleNotHtml = "Calendario non HTML";
inline constexpr const char* kScheduleSourceInvalid = "Fonte calendario non valida";
inline constexpr const char* kScheduleTooLarge = "Calendario troppo esteso";

}  // namespace keldo::catalogue
