/*
 * Picks when a followed series is checked next and stores that time in its follow_source row,
 * together with the calendar state it came from. plan_follow_calendar confirms that the check is
 * still current, loads the previous state, settles its appointment, and then keeps that
 * appointment or chooses a new one. State and due time are written in one transaction, so they
 * cannot disagree. Schedule and appointment times are milliseconds while now and next_due are
 * seconds; the helpers convert between them.
 */
#include "catalogue/follow_calendar.hpp"

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "records/state_records.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/settings.hpp"

namespace keldo::catalogue {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using base::pass;

// Tests before multiplying, because signed overflow is undefined behaviour; out-of-range input is
// pinned to the nearest limit.
std::int64_t saturating_ms(std::int64_t seconds) {
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

// Whole seconds of an appointment, rounded up.
std::int64_t ceil_seconds(std::int64_t ms) {
  std::int64_t q = ms / 1000;
  if (ms % 1000 > 0) ++q;
  return q;
}

// An appointment ahead is due at its own second, one already reached is retried from now. With now
// = 1000, 1000500 ms rounds up to 1001 and is due then; 999500 ms rounds to 1000 and is due at
// 2800.
std::int64_t due_for(std::int64_t appointment_ms, std::int64_t now) {
  const std::int64_t t = ceil_seconds(appointment_ms);
  return t > now ? t : storage::saturating_deadline(now, kAppointmentRetrySeconds);
}

}  // namespace

std::int64_t follow_jitter_seconds(std::string_view source_url) {
  const auto digest = base::sha256(source_url);
  return ((static_cast<std::int64_t>(digest[0]) << 8) | digest[1]) % 3600;
}

base::Result<void> plan_follow_calendar(storage::Connection& connection, std::string_view source_url,
                                        std::int64_t presence, std::int64_t epoch, std::int64_t request_seq,
                                        std::int64_t now, std::span<const std::int64_t> times) {
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return pass(tx);
  auto current = storage::follow_check_current(connection, source_url, presence, epoch, request_seq, true);
  if (!current) return pass(current);
  if (!*current) return tx->commit();

  const std::string key = storage::follow_calendar_key(source_url);
  auto stored = storage::get_setting(connection, key);
  if (!stored) return pass(stored);
  std::optional<records::CalendarState> previous;
  if (*stored) {
    auto state = records::deserialize_calendar_state(**stored);
    if (!state) return pass(state);
    if (state->presence == presence && state->epoch == epoch) previous = std::move(*state);
  }

  const std::int64_t now_ms = saturating_ms(now);
  // Must be decided before the block below can clear the appointment. When the fetch brought no
  // times but the awaited one has passed, the stored times stay, so a later one can still be
  // chosen.
  const bool keep_times =
      times.empty() && previous && previous->appointment_ms > 0 && previous->appointment_ms <= now_ms;
  if (previous) {
    auto admitted = connection.query_int64(
        "SELECT EXISTS(SELECT 1 FROM follow_outbox WHERE source_url=? AND presence=? AND epoch=? AND rowid>? "
        "AND state IN ('admitted','present'))",
        source_url, presence, epoch, previous->baseline_rowid);
    if (!admitted) return pass(admitted);
    // Only rows admitted after baseline_rowid satisfy the appointment. consumed_ms never moves
    // back, which keeps a satisfied time from being picked again.
    if (previous->appointment_ms > 0 && previous->appointment_ms <= now_ms && admitted->value_or(0) != 0) {
      previous->consumed_ms = std::max(previous->consumed_ms, previous->appointment_ms);
      previous->appointment_ms = 0;
    }
    // A future appointment missing from the new times is dropped; an empty list therefore drops
    // any future one.
    if (previous->appointment_ms > now_ms &&
        std::find(times.begin(), times.end(), previous->appointment_ms) == times.end())
      previous->appointment_ms = 0;
  }

  records::CalendarState state = previous ? *previous : records::CalendarState{presence, epoch, 0, 0, 0, {}, false};
  state.claim_pending = false;
  if (!keep_times) state.times.assign(times.begin(), times.end());

  std::int64_t next_due = 0;
  bool no_schedule = false;
  if (state.appointment_ms != 0) {
    next_due = due_for(state.appointment_ms, now);
  } else {
    const auto next = std::find_if(state.times.begin(), state.times.end(),
                                   [&](std::int64_t v) { return v > state.consumed_ms && v >= now_ms; });
    if (next != state.times.end()) {
      state.appointment_ms = *next;
      auto baseline = storage::follow_outbox_max_rowid(connection, source_url, presence, epoch);
      if (!baseline) return pass(baseline);
      state.baseline_rowid = *baseline;
      next_due = due_for(state.appointment_ms, now);
    } else {
      next_due = storage::saturating_deadline(now, storage::kFollowRecheckSeconds);
      no_schedule = true;
    }
  }

  if (auto put = storage::put_setting(connection, key, records::serialize_calendar_state(state)); !put) return put;
  // MAX keeps a retry_until that lies beyond the planned time in force.
  auto updated = connection.execute(
      "UPDATE follow_source SET next_due=MAX(?,COALESCE(retry_until,0)),"
      "last_result=CASE WHEN ? THEN 'orario_non_disponibile' ELSE last_result END "
      "WHERE source_url=? AND presence=? AND epoch=? AND enabled=1",
      next_due, no_schedule, source_url, presence, epoch);
  if (!updated) return pass(updated);
  return tx->commit();
}

}  // namespace keldo::catalogue
