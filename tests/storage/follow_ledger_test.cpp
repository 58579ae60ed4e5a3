/*
 * Drives the follow ledger against a fixture database and reads its rows back after each step. A
 * sync decides whether a series is followed and hands out a presence token and an epoch; later
 * calls that record keys or failures must present both, and a call with an outdated epoch succeeds
 * without changing anything. Recorded keys first form a baseline, then new ones become pending
 * outbox rows, while failures push the next due time back. Times are passed in as arguments, so
 * every expected deadline is exact arithmetic on kNow.
 */
#include "storage/follow_ledger.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/digest.hpp"
#include "ledger_fixture.hpp"
#include "records/state_records.hpp"

namespace keldo::storage {
namespace {

using test::kNow;
using test::kSeries;
using test::LedgerFixture;

// Counts pending rows only, because a cancelled row stays in the table with another state.
constexpr const char* kPendingOutbox = "SELECT COUNT(*) FROM follow_outbox WHERE source_url=? AND state='pending'";
constexpr const char* kKeys = "SELECT COUNT(*) FROM follow_key WHERE source_url=?";

// Sends the token and epoch captured in s, not the current ones, so a state taken before an epoch
// change acts as a stale caller. For complete, false means known to be unfinished and nullopt
// means unknown.
Result<void> record_keys(Connection& c, const FollowSyncState& s, std::vector<std::string> keys,
                         std::optional<bool> complete = false, std::int64_t now = kNow) {
  return record_followed_keys(c, kSeries, s.presence_token, s.epoch, keys, complete, now);
}

TEST(FollowSync, EnabledRuleEpochsAndCancellationFollowModeWatchlistAndPresence) {
  LedgerFixture f;
  f.add(kSeries);

  // First look: a planned series in mode auto is not followed, but the row exists at epoch 1.
  auto first = f.sync(kSeries);
  // The epoch starts at 1 even though the series is disabled, so the first enabling moves it to 2.
  EXPECT_EQ(first.epoch, 1);
  EXPECT_FALSE(first.enabled);
  auto row = f.row(kSeries);
  EXPECT_EQ(row.mode, "auto");
  EXPECT_EQ(row.next_due, std::nullopt);
  EXPECT_EQ(row.last_result, "disattivato");

  // auto + watching: enabled, a new epoch, the first check due now.
  f.watch(kSeries, WatchlistState::watching, kNow + 10);
  row = f.row(kSeries);
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.epoch, 2);
  EXPECT_FALSE(row.baseline);
  EXPECT_EQ(row.next_due, kNow + 10);
  EXPECT_EQ(row.last_result, "baseline_attesa");

  // A baseline and one pending episode, then mode on: the state does not change, nothing is cancelled.
  auto s = f.sync(kSeries);
  // The first recording only sets the baseline, so key 1 queues nothing. The second finds key 2
  // missing from the stored keys and queues that one alone.
  ASSERT_TRUE(record_keys(f.c(), s, {"1"}));
  ASSERT_TRUE(record_keys(f.c(), s, {"1", "2"}));
  ASSERT_EQ(f.count(kPendingOutbox, kSeries), 1);
  // The series was already enabled through auto and watching. Since only the reason changes, the
  // epoch stays at 2 and the pending row survives.
  auto on = set_follow_mode(f.c(), kSeries, "on", kNow + 20);
  ASSERT_TRUE(on) << on.error().internal;
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->pending, 1);
  // With mode on, the watchlist no longer decides: dropped would disable a series in auto, but
  // here the row remains enabled.
  f.watch(kSeries, WatchlistState::dropped, kNow + 30);
  row = f.row(kSeries);
  EXPECT_EQ(row.epoch, 2);
  EXPECT_TRUE(row.enabled);
  EXPECT_TRUE(row.baseline);
  EXPECT_EQ(f.count(kPendingOutbox, kSeries), 1);
  EXPECT_EQ(f.count(kKeys, kSeries), 2);

  // Mode off: a state change cancels the pending row and forgets the keys.
  auto off = set_follow_mode(f.c(), kSeries, "off", kNow + 40);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->pending, 0);
  row = f.row(kSeries);
  EXPECT_EQ(row.epoch, 3);
  EXPECT_EQ(row.next_due, std::nullopt);
  EXPECT_EQ(row.last_result, "disattivato");
  EXPECT_EQ(f.count(kPendingOutbox, kSeries), 0);
  // The outbox row is kept and marked cancelled, while the followed keys are deleted outright.
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM follow_outbox WHERE source_url=? AND state='cancelled'", kSeries), 1);
  EXPECT_EQ(f.count(kKeys, kSeries), 0);

  // Back on, with a wait the source asked for: the first check waits for it.
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow + 50));
  ASSERT_TRUE(defer_follow_source(f.c(), kSeries, f.row(kSeries).presence, kNow + 50, 600));
  f.exec("UPDATE follow_source SET enabled=0");  // force a change at the next sync
  f.sync(kSeries, kNow + 60);
  row = f.row(kSeries);
  // The wait was set at kNow + 50 for 600 seconds, which gives kNow + 650. It outlives the epoch
  // change, so the new first check takes that time instead of the sync time kNow + 60.
  EXPECT_EQ(row.retry_until, kNow + 650);
  EXPECT_EQ(row.next_due, kNow + 650);

  // A new life of the address is a change even with the same enabled state, and forgets the wait.
  const auto before = f.row(kSeries);
  f.remove(kSeries);
  f.add(kSeries);
  f.sync(kSeries, kNow + 70);
  row = f.row(kSeries);
  EXPECT_NE(row.presence, before.presence);
  // The epoch continues from the old value instead of restarting at 1, so a state captured before
  // the removal cannot match the new life of the address.
  EXPECT_EQ(row.epoch, before.epoch + 1);
  EXPECT_EQ(row.retry_until, std::nullopt);
  EXPECT_EQ(row.next_due, kNow + 70);
}

TEST(FollowSync, NotInLibraryWritesNothingAndTheEpochEndsWithItsOwnText) {
  LedgerFixture f;
  auto missing = sync_follow_source(f.c(), kSeries, kNow);
  ASSERT_TRUE(missing);
  // An address outside the library is a successful call with an empty result, not an error.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM follow_source WHERE source_url=?", kSeries), 0);

  f.add(kSeries);
  f.sync(kSeries);
  // The highest 64-bit value leaves no room for another epoch, so the next change of state must
  // fail instead of wrapping round.
  f.exec("UPDATE follow_source SET epoch=9223372036854775807");
  f.watch(kSeries, WatchlistState::planned);  // no change: the epoch is not touched
  auto exhausted = set_follow_mode(f.c(), kSeries, "on", kNow);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "Epoca controllo esaurita");
  // The new mode and the sync it triggers stand or fall together; keeping only the mode would
  // leave a row saying on with its old enabled state.
  EXPECT_EQ(f.row(kSeries).mode, "auto");  // rolled back

  // Mode names are case-sensitive, and here an unknown address is an error, unlike in a plain
  // sync.
  EXPECT_EQ(set_follow_mode(f.c(), kSeries, "ON", kNow).error().text(), "Preferenza controllo non valida");
  EXPECT_EQ(set_follow_mode(f.c(), test::kOtherSeries, "on", kNow).error().text(), "Fonte non trovata");
}

TEST(FollowFailure, BackOffDoublesToADayAndWaitsSaturate) {
  LedgerFixture f;
  f.add(kSeries);
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));
  const auto s = f.sync(kSeries);
  // The delay is 900 seconds doubled for each earlier failure: the seventh gives 900 * 64 = 57600,
  // and the eighth would give 115200 but is cut to 86400.
  const std::int64_t expected[] = {900, 1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400};
  for (std::int64_t i = 0; i < 9; ++i) {
    ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, std::nullopt));
    const auto row = f.row(kSeries);
    // The stored count stops at 8, where the delay has already reached its ceiling.
    EXPECT_EQ(row.failures, std::min<std::int64_t>(i + 1, 8));
    EXPECT_EQ(row.next_due, kNow + expected[i]) << "failure " << i + 1;
    EXPECT_EQ(row.last_result, "errore");
  }

  // A success resets the count; a failure with a wait honours both the back-off and the wait.
  ASSERT_TRUE(record_keys(f.c(), s, {"1"}));
  // The later of the two deadlines wins. Here the first back-off of 900 outlasts the wait of 120;
  // in the next call the wait of 100000 outlasts the second back-off of 1800.
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, 120));
  auto row = f.row(kSeries);
  EXPECT_EQ(row.failures, 1);
  EXPECT_EQ(row.retry_until, kNow + 120);
  EXPECT_EQ(row.next_due, kNow + 900);
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, 100'000));
  row = f.row(kSeries);
  EXPECT_EQ(row.retry_until, kNow + 100'000);
  EXPECT_EQ(row.next_due, kNow + 100'000);

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A wait this large does not fit a signed 64-bit time, so the deadline stops at the maximum.
  // Wrapping would put it in the past and make the series due at once.
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow,
                                    std::numeric_limits<std::uint64_t>::max()));
  row = f.row(kSeries);
  EXPECT_EQ(row.retry_until, kMax);
  EXPECT_EQ(row.next_due, kMax);

  // Another epoch or a disabled row records nothing.
  const auto unchanged = f.row(kSeries).failures;
  // The mismatch is reported as success, so a caller cannot tell from the result that nothing was
  // written.
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch + 1, kNow, std::nullopt));
  EXPECT_EQ(f.row(kSeries).failures, unchanged);

  EXPECT_EQ(saturating_deadline(kMax - 5, 10), kMax);
  EXPECT_EQ(saturating_deadline(-10, 4), -6);
}

TEST(FollowFailure, ClearsAMatchingCalendarClaimAndUndoesOnlyItselfOnAnUnreadableCalendar) {
  LedgerFixture f;
  f.add(kSeries);
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));
  const auto s = f.sync(kSeries);
  const std::string key = follow_calendar_key(kSeries);
  // The settings key is a fixed prefix plus the SHA-256 of the address, so changing either would
  // orphan stored calendar states.
  EXPECT_EQ(key, "follow.calendar.v1." + base::sha256_hex(kSeries));

  records::CalendarState claimed{s.presence_token, s.epoch, 5000, 0, 0, {5000}, true};
  f.put(key, records::serialize_calendar_state(claimed));
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, std::nullopt));
  auto stored = records::deserialize_calendar_state(*f.setting(key));
  ASSERT_TRUE(stored);
  // Only the claim flag may change; the comparison covers the whole record, so the other values
  // must come back as stored.
  claimed.claim_pending = false;
  EXPECT_EQ(*stored, claimed);

  // A state of another epoch stays untouched.
  records::CalendarState stale{s.presence_token, s.epoch - 1, 0, 0, 0, {}, true};
  f.put(key, records::serialize_calendar_state(stale));
  ASSERT_TRUE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, std::nullopt));
  EXPECT_EQ(*f.setting(key), records::serialize_calendar_state(stale));

  // Unreadable: the failure is not recorded, but the caller's own transaction goes on.
  f.put(key, "{not json");
  const auto before = f.row(kSeries).failures;
  // The caller's transaction is already open, so the failing call has to undo its own writes
  // without ending this one. The commit must still keep caller.row.
  auto tx = Transaction::immediate(f.c());
  ASSERT_TRUE(tx);
  f.put("caller.row", "kept");
  EXPECT_FALSE(record_follow_failure(f.c(), kSeries, s.presence_token, s.epoch, kNow, std::nullopt));
  ASSERT_TRUE(f.c().in_transaction());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(f.row(kSeries).failures, before);
  EXPECT_EQ(f.setting("caller.row"), "kept");
}

TEST(FollowKeys, BaselineThenOnePendingOutboxRowWithItsStableId) {
  LedgerFixture f;
  f.add(kSeries);
  f.watch(kSeries, WatchlistState::watching);
  const auto s = f.sync(kSeries);

  ASSERT_TRUE(record_keys(f.c(), s, {"1", "2", "3"}, false, kNow));
  auto row = f.row(kSeries);
  EXPECT_EQ(f.count(kKeys, kSeries), 3);
  EXPECT_EQ(f.int_of("SELECT COUNT(*) FROM follow_outbox WHERE source_url=?", kSeries), 0);
  EXPECT_EQ(row.last_result, "baseline");
  EXPECT_TRUE(row.baseline);
  // A successful check of an unfinished series plans the next one 21600 seconds, or six hours,
  // later.
  EXPECT_EQ(row.next_due, kNow + 21600);
  EXPECT_EQ(row.complete, 0);

  ASSERT_TRUE(record_keys(f.c(), s, {"1", "2", "3", "4"}, std::nullopt, kNow + 1));
  EXPECT_EQ(f.count(kKeys, kSeries), 4);
  const auto ids = f.texts("SELECT request_id FROM follow_outbox WHERE source_url=? AND state='pending'", kSeries);
  ASSERT_EQ(ids.size(), 1u);
  // The id is built by hand to pin its format: a JSON array without spaces, numbers unquoted,
  // hashed with SHA-256 and cut to 32 hex digits. The same series, presence, epoch and key
  // therefore give the same id again.
  const std::string array = "[\"" + std::string(kSeries) + "\"," + std::to_string(s.presence_token) + "," +
                            std::to_string(s.epoch) + ",\"4\"]";
  EXPECT_EQ(ids[0], base::sha256_hex(array).substr(0, 32));
  EXPECT_EQ(ids[0], follow_outbox_request_id(kSeries, s.presence_token, s.epoch, "4"));
  row = f.row(kSeries);
  EXPECT_EQ(row.last_result, "confrontato");
  // Unknown replaces the earlier 0 with NULL; the last known answer is not carried forward.
  EXPECT_EQ(row.complete, std::nullopt);

  auto status = follow_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending, 1);
  EXPECT_FALSE(status->pending_blocked);
  // A retry time on the outbox row is what turns the pending work into blocked work.
  f.exec("UPDATE follow_outbox SET retry_at=5");
  EXPECT_TRUE(follow_status(f.c(), kSeries)->pending_blocked);

  // Finished: nothing more is planned and the series is never due.
  ASSERT_TRUE(record_keys(f.c(), s, {"1", "2", "3", "4"}, true, kNow + 2));
  EXPECT_EQ(f.row(kSeries).next_due, std::nullopt);
  // Even the latest possible time finds nothing, because a NULL due time never counts as due.
  EXPECT_EQ(next_due_follow_source(f.c(), std::numeric_limits<std::int64_t>::max())->has_value(), false);

  // Keys of an older epoch change nothing.
  ASSERT_TRUE(record_followed_keys(f.c(), kSeries, s.presence_token, s.epoch - 1, std::vector<std::string>{"9"},
                                   false, kNow));
  EXPECT_EQ(f.count(kKeys, kSeries), 4);
}

TEST(FollowStatus, DefaultsForASeriesNeverSynchronisedOrOfAnEarlierPresence) {
  LedgerFixture f;
  f.add(kSeries);
  auto status = follow_status(f.c(), kSeries);
  ASSERT_TRUE(status);
  FollowStatus defaults;
  defaults.source_url = std::string(kSeries);
  EXPECT_EQ(*status, defaults);

  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));
  f.remove(kSeries);
  // The removed series reports mode and counters as if it had never been followed, despite the
  // mode stored just before.
  EXPECT_EQ(*follow_status(f.c(), kSeries), defaults);
  EXPECT_FALSE(next_due_follow_source(f.c(), kNow + 1)->has_value());
}

TEST(FollowSchedule, DueOrderAndTheFailedCheckDeferralOnlyWhileCurrent) {
  LedgerFixture f;
  f.add(kSeries);
  f.add(test::kOtherSeries);
  ASSERT_TRUE(set_follow_mode(f.c(), test::kOtherSeries, "on", kNow));
  ASSERT_TRUE(set_follow_mode(f.c(), kSeries, "on", kNow));
  // Equal due times: the address decides.
  auto due = next_due_follow_source(f.c(), kNow);
  ASSERT_TRUE(due && due->has_value());
  // Both are due at kNow, and altra sorts before serie although it was added second.
  EXPECT_EQ((*due)->source_url, test::kOtherSeries);
  // The due time is inclusive: a series due at kNow is returned at kNow but not one second
  // earlier.
  EXPECT_FALSE(next_due_follow_source(f.c(), kNow - 1)->has_value());

  const auto s = f.sync(kSeries);
  // The sequence number ties a failed check to the refresh that started it; passing seq + 1 poses
  // as a check that no longer matches the stored number.
  const auto seq = f.int_of("SELECT request_seq FROM anime_urls WHERE url=?", kSeries);
  // A newer refresh started: the failed check is no longer current and changes nothing.
  ASSERT_TRUE(defer_failed_follow_check(f.c(), kSeries, s.presence_token, s.epoch, seq + 1, kNow, 300));
  EXPECT_EQ(f.row(kSeries).failures, 0);
  ASSERT_TRUE(defer_failed_follow_check(f.c(), kSeries, s.presence_token, s.epoch, seq, kNow, 300));
  const auto row = f.row(kSeries);
  EXPECT_EQ(row.failures, 1);
  EXPECT_EQ(row.retry_until, kNow + 300);
  EXPECT_EQ(row.next_due, kNow + 900);

  // No outbox rows gives 0 rather than an error or an empty value.
  EXPECT_EQ(*follow_outbox_max_rowid(f.c(), kSeries, s.presence_token, s.epoch), 0);
  ASSERT_TRUE(record_keys(f.c(), s, {"1"}));
  ASSERT_TRUE(record_keys(f.c(), s, {"1", "2", "3"}));
  // The baseline adds no outbox row, so keys 2 and 3 take row ids 1 and 2 in the empty table.
  EXPECT_EQ(*follow_outbox_max_rowid(f.c(), kSeries, s.presence_token, s.epoch), 2);
  EXPECT_EQ(*query_setting(f.c(), "max_threads"), "16");
}

}  // namespace
}  // namespace keldo::storage
