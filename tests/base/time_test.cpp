#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

using namespace keldo::base;
using namespace std::chrono;

namespace {

// Runs a test body under a fixed time zone and restores the old one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

WallTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

}  // namespace

TEST(UnixSeconds, DropsTheFractionTowardsThePast) {
  EXPECT_EQ(unix_seconds(at(1'700'000'000, 999'999'999)), 1'700'000'000);
  EXPECT_EQ(unix_seconds(at(-1, 500'000'000)), -1);  // -0.5 s is second -1
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto now = unix_now_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

TEST(LocalTimestamp, SixFractionalDigitsNoOffset) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(local_timestamp_text(at(1'798'319'109, 250'000'000)), "2026-12-26T22:05:09.250000");
  EXPECT_EQ(local_timestamp_text(at(1'798'319'109)), "2026-12-26T22:05:09.000000");
  EXPECT_TRUE(std::regex_match(local_timestamp_text(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})")));
}

TEST(Rfc3339Local, FewestExactFractionDigitsAndSignedOffset) {
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {{0, "2026-12-26T21:05:09+01:00"},
               {250'000'000, "2026-12-26T21:05:09.250+01:00"},
               {250'100'000, "2026-12-26T21:05:09.250100+01:00"},
               {1, "2026-12-26T21:05:09.000000001+01:00"}};
  for (const auto& c : cases) EXPECT_EQ(rfc3339_local_text(at(1'798'315'509, c.nanos)), c.text);
  {
    ZoneGuard west("XST+3:30");
    EXPECT_EQ(rfc3339_local_text(at(1'798'315'509)), "2026-12-26T16:35:09-03:30");
  }
  ZoneGuard utc("UTC0");
  EXPECT_EQ(rfc3339_local_text(at(0)), "1970-01-01T00:00:00+00:00");
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  const auto steady = clock.steady_now();
  clock.advance(seconds(90));
  EXPECT_EQ(clock.wall_now() - wall, seconds(90));
  EXPECT_EQ(clock.steady_now() - steady, seconds(90));
  clock.set_wall(at(5));
  EXPECT_EQ(unix_seconds(clock.wall_now()), 5);
  EXPECT_EQ(clock.steady_now() - steady, seconds(90));  // setting the wall leaves the steady reading alone
}

TEST(ManualClock, WaiterWakesWhenAnotherThreadAdvancesPastItsDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = clock.steady_now() + seconds(60);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    while (clock.steady_now() < deadline) clock.wait_until(cv, lock, deadline);
    woke = true;
  });
  clock.wait_for_waiters(1);
  clock.advance(seconds(59));
  clock.wait_for_waiters(1);  // woken, short of the deadline, asleep again
  EXPECT_FALSE(woke.load());
  clock.advance(seconds(1));
  waiter.join();
  EXPECT_TRUE(woke.load());
}
