#include "base/time.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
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

namespace {
// The scheduler state of one of this process's threads ('R' running, 'S' asleep, ...).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}
}  // namespace

// A waiter that meets the clock busy with an advance lets its own mutex go for a moment; a notify of its own
// condition made in that moment must not be lost, or the waiter sleeps until some later advance.
TEST(ManualClock, ANotifyWhileTheClockIsBusyIsNotLost) {
  ManualClock clock;
  const auto far = clock.steady_now() + hours(1);
  // A sleeper whose mutex the test holds, so that an advance stops inside the clock, holding it.
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool sleeper_done = false;
  std::thread sleeper([&] {
    std::unique_lock lock(held_mutex);
    while (!sleeper_done) clock.wait_until(held_cv, lock, far);
  });
  clock.wait_for_waiters(1);
  std::unique_lock held(held_mutex);
  const auto before = clock.steady_now();
  std::atomic<pid_t> advancer_tid{0};
  std::thread advancer([&] {
    advancer_tid = ::gettid();
    clock.advance(nanoseconds(1));
  });
  // Once the reading moved, the advance's only blocking step left is the sleeper's mutex, with the clock taken.
  while (advancer_tid == 0 || clock.steady_now() == before || thread_state(advancer_tid) != 'S')
    std::this_thread::yield();

  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> checked{false}, returned{false};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    checked = true;
    while (!ready) clock.wait_until(cv, lock, far);
    returned = true;
  });
  while (!checked) std::this_thread::yield();
  {
    // The waiter holds `m` from its check until the clock lets it go: taking it here means the waiter is inside
    // the clock, not asleep.
    std::lock_guard lock(m);
    ready = true;
    cv.notify_all();
  }
  held.unlock();
  advancer.join();
  const auto until = steady_clock::now() + seconds(10);
  while (!returned && steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(returned.load()) << "the notify was lost";

  {
    std::lock_guard lock(held_mutex);
    sleeper_done = true;
  }
  clock.advance(seconds(1));  // frees both threads, whatever happened above
  sleeper.join();
  waiter.join();
}
