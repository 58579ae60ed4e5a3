#include "catalogue/follow_calendar.hpp"

#include <gtest/gtest.h>

#include "../storage/ledger_fixture.hpp"
#include "base/digest.hpp"
#include "records/state_records.hpp"

namespace keldo::catalogue {
namespace {

using storage::test::kNow;
using storage::test::kSeries;

constexpr std::int64_t kNowMs = kNow * 1000;
// Two announced airings ahead, the first not on a whole second.
constexpr std::int64_t kT1 = kNowMs + 3'600'500;
constexpr std::int64_t kT2 = kNowMs + 7 * 86'400'000;

struct CalendarFixture : storage::test::LedgerFixture {
  storage::FollowSyncState s;
  std::int64_t seq = 0;
  CalendarFixture() {
    add(kSeries);
    EXPECT_TRUE(storage::set_follow_mode(c(), kSeries, "on", kNow));
    s = sync(kSeries);
    seq = int_of("SELECT request_seq FROM anime_urls WHERE url=?", kSeries);
  }
  void plan(std::vector<std::int64_t> times, std::int64_t now = kNow) {
    auto r = plan_follow_calendar(c(), kSeries, s.presence_token, s.epoch, seq, now, times);
    ASSERT_TRUE(r) << r.error().internal;
  }
  records::CalendarState state() {
    auto text = setting(storage::follow_calendar_key(kSeries));
    EXPECT_TRUE(text.has_value());
    auto read = records::deserialize_calendar_state(text.value_or(""));
    EXPECT_TRUE(read);
    return read ? *read : records::CalendarState{};
  }
  // A baseline, then one new key: one pending outbox row, admitted when asked.
  void new_episode(std::string key, bool admit) {
    const std::vector<std::string> base{"0"};
    ASSERT_TRUE(storage::record_followed_keys(c(), kSeries, s.presence_token, s.epoch, base, false, kNow));
    const std::vector<std::string> keys{"0", key};
    ASSERT_TRUE(storage::record_followed_keys(c(), kSeries, s.presence_token, s.epoch, keys, false, kNow));
    if (admit) exec("UPDATE follow_outbox SET state='admitted'");
  }
};

TEST(FollowCalendar, TheEarliestTimeAheadBecomesTheAppointment) {
  CalendarFixture f;
  f.new_episode("1", false);  // outbox rowid 1 exists before the plan
  f.exec("UPDATE follow_source SET next_due=NULL");
  f.put(storage::follow_calendar_key(kSeries), records::serialize_calendar_state({f.s.presence_token, f.s.epoch,
                                                                                    0, 0, 0, {}, true}));
  f.plan({kT1, kT2});
  const auto state = f.state();
  EXPECT_EQ(state.appointment_ms, kT1);
  EXPECT_EQ(state.baseline_rowid, 1);
  EXPECT_EQ(state.times, (std::vector<std::int64_t>{kT1, kT2}));
  EXPECT_FALSE(state.claim_pending);
  EXPECT_EQ(f.row(kSeries).next_due, kNow + 3601);  // rounded up to the second
  EXPECT_EQ(f.row(kSeries).last_result, "confrontato");  // a schedule with times leaves the word alone

  // A later retry_until wins over the appointment.
  f.exec("UPDATE follow_source SET retry_until=1767300000");
  f.plan({kT1, kT2});
  EXPECT_EQ(f.row(kSeries).next_due, 1767300000);
}

TEST(FollowCalendar, APassedAppointmentIsKeptUntilAnEpisodeIsAdmittedAfterIt) {
  CalendarFixture f;
  f.plan({kT1, kT2});
  const std::int64_t after = kT1 / 1000 + 10;
  // Passed, nothing admitted: kept, checked again every 1800 s; an empty schedule keeps the stored times.
  f.new_episode("1", false);
  f.plan({}, after);
  auto state = f.state();
  EXPECT_EQ(state.appointment_ms, kT1);
  EXPECT_EQ(state.times, (std::vector<std::int64_t>{kT1, kT2}));
  EXPECT_EQ(f.row(kSeries).next_due, after + 1800);

  // Admitted after the appointment was chosen: satisfied, the next time follows.
  f.exec("UPDATE follow_outbox SET state='admitted'");
  f.plan({}, after + 1);
  state = f.state();
  EXPECT_EQ(state.consumed_ms, kT1);
  EXPECT_EQ(state.appointment_ms, kT2);
  EXPECT_EQ(state.baseline_rowid, 1);
  EXPECT_EQ(f.row(kSeries).next_due, kT2 / 1000);
}

TEST(FollowCalendar, AnAdmissionBeforeTheAppointmentWasChosenDoesNotSatisfyIt) {
  CalendarFixture f;
  f.new_episode("1", true);
  f.plan({kT1});
  f.plan({kT1}, kT1 / 1000 + 5);
  EXPECT_EQ(f.state().appointment_ms, kT1);
  EXPECT_EQ(f.state().consumed_ms, 0);
}

TEST(FollowCalendar, AFutureAppointmentTheScheduleNoLongerListsIsDropped) {
  CalendarFixture f;
  f.plan({kT1, kT2});
  const std::int64_t t3 = kT2 + 1000;
  f.plan({kT2, t3});
  EXPECT_EQ(f.state().appointment_ms, kT2);
  EXPECT_EQ(f.state().times, (std::vector<std::int64_t>{kT2, t3}));
}

TEST(FollowCalendar, AnEmptyScheduleKeepsTheSixHourRhythmAndSaysSo) {
  CalendarFixture f;
  f.plan({});
  auto row = f.row(kSeries);
  EXPECT_EQ(row.next_due, kNow + 21600);
  EXPECT_EQ(row.last_result, "orario_non_disponibile");
  const records::CalendarState empty{f.s.presence_token, f.s.epoch, 0, 0, 0, {}, false};
  EXPECT_EQ(f.state(), empty);

  // Times all behind now or already consumed announce nothing either.
  f.plan({kNowMs - 1});
  EXPECT_EQ(f.row(kSeries).last_result, "orario_non_disponibile");
}

TEST(FollowCalendar, StalePlansChangeNothingAndStaleStatesAreReplaced) {
  CalendarFixture f;
  // A newer refresh started, a refresh is still open, or the series finished: nothing is written.
  auto plan_with = [&](std::int64_t seq) {
    return plan_follow_calendar(f.c(), kSeries, f.s.presence_token, f.s.epoch, seq, kNow,
                                std::vector<std::int64_t>{kT1});
  };
  ASSERT_TRUE(plan_with(f.seq + 1));
  f.exec("UPDATE anime_urls SET observation_attempt=1");
  ASSERT_TRUE(plan_with(f.seq));
  f.exec("UPDATE anime_urls SET observation_attempt=0");
  f.exec("UPDATE follow_source SET complete=1");
  ASSERT_TRUE(plan_with(f.seq));
  EXPECT_EQ(f.setting(storage::follow_calendar_key(kSeries)), std::nullopt);
  f.exec("UPDATE follow_source SET complete=NULL");

  // A state of an earlier epoch counts as absent.
  f.put(storage::follow_calendar_key(kSeries),
        records::serialize_calendar_state({f.s.presence_token, f.s.epoch - 1, kT2, 9, kT1, {kT2}, true}));
  f.plan({kT1});
  const records::CalendarState fresh{f.s.presence_token, f.s.epoch, kT1, 0, 0, {kT1}, false};
  EXPECT_EQ(f.state(), fresh);

  // An unreadable state fails the plan and leaves the row as it was.
  f.put(storage::follow_calendar_key(kSeries), "[]");
  const auto before = f.row(kSeries).next_due;
  EXPECT_FALSE(plan_with(f.seq));
  EXPECT_EQ(f.row(kSeries).next_due, before);
  EXPECT_EQ(f.setting(storage::follow_calendar_key(kSeries)), "[]");
}

TEST(FollowJitter, FirstTwoDigestBytesModulo3600) {
  // Find addresses whose digests begin with the bytes of interest rather than trusting hand-picked ones.
  auto find = [](std::uint8_t a, std::uint8_t b) {
    for (int i = 0;; ++i) {
      const std::string address = "https://www.animeworld.so/play/s." + std::to_string(i);
      const auto d = base::sha256(address);
      if (d[0] == a && d[1] == b) return address;
    }
  };
  EXPECT_EQ(follow_jitter_seconds(find(0x0E, 0x10)), 0);
  EXPECT_EQ(follow_jitter_seconds(find(0xFF, 0xFF)), 735);
  const auto d = base::sha256(kSeries);
  EXPECT_EQ(follow_jitter_seconds(kSeries), ((d[0] << 8) | d[1]) % 3600);
}

}  // namespace
}  // namespace keldo::catalogue
