// The follow calendar: plans a followed series' next check at the next airing time its schedule announces,
// instead of the ledger's fixed six-hour rhythm.
//
// The plan of one series is a `CalendarState` kept as compact JSON under the series' calendar key
// (`storage::follow_calendar_key`). A state belongs to one presence token and follow epoch; a state of another
// pair counts as absent and is replaced. An appointment (the announced time waited for) counts as satisfied once
// an episode of the series was admitted as a download after it was chosen; until then a passed appointment is
// retried every 1800 s. The plan runs in its own immediate transaction and changes nothing when the check it
// follows is no longer the series' current one. One connection per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "storage/sqlite.hpp"

namespace keldo::catalogue {

// `times`: milliseconds, ascending and distinct, as the schedule fetch gives them (may be empty).
base::Result<void> plan_follow_calendar(storage::Connection& connection, std::string_view source_url,
                                        std::int64_t presence, std::int64_t epoch, std::int64_t request_seq,
                                        std::int64_t now, std::span<const std::int64_t> times);

// A per-series spread of 0 to 3599 seconds: the first two bytes of the address's SHA-256, big-endian, modulo
// 3600.
std::int64_t follow_jitter_seconds(std::string_view source_url);

inline constexpr std::int64_t kAppointmentRetrySeconds = 1800;

}  // namespace keldo::catalogue
