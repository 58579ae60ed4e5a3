// Dates as mail and HTTP headers write them (RFC 2822 date-time, which covers the IMF-fixdate of HTTP).
//
// Used to read Retry-After and similar headers. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace keldo::net {

// Seconds since 1970-01-01T00:00:00Z of an RFC 2822 date-time such as "Wed, 21 Oct 2026 07:28:00 GMT" or
// "21 Oct 2026 07:28 +0200". The day of the week is optional but must match the date when given; seconds are
// optional; the zone is a numeric offset or one of UT, GMT, Z and the North American names (military letters
// count as +0000, as the standard advises). Two- and three-digit years are read as the standard's obsolete forms.
// Comments in parentheses are skipped. Anything else gives nothing.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

}  // namespace keldo::net
