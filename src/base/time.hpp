// Wall-clock readings and their text forms, plus the injectable clock that timing logic takes.
//
// Code that waits, times out or compares "now" receives a `const Clock&` (default `system_clock()`), so its
// tests drive a `ManualClock` instead of sleeping. `ManualClock` is thread-safe: one thread may advance it
// while others wait on it, and every advance wakes every waiter at once (no real-time polling), so a test that
// advances past a deadline cannot hang on a missed wake-up. `wait_for_waiters` lets a test hold off advancing
// until the code under test is actually asleep on the clock, so its deadline is already fixed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace keldo::base {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Blocks on `cv` (with `lock` held, as std::condition_variable::wait) until it is notified or this clock
  // reaches `deadline`. Wake-ups may be spurious: the caller re-checks its condition and the clock.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline) const = 0;
};

// The real clocks of the system.
const Clock& system_clock();

// A clock that moves only when told to. Both readings start at the given points; `advance` moves both.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'767'225'600)),
                       SteadyTime steady_start = SteadyTime(std::chrono::hours(1)));
  WallTime wall_now() const override;
  SteadyTime steady_now() const override;
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) const override;

  // Move the clock and wake every thread waiting on it. Each sleeper's own mutex is taken for its wake-up, so
  // the caller must not hold a mutex that a sleeper waits with.
  void advance(std::chrono::nanoseconds by);
  void set_wall(WallTime to);

  // How many threads are asleep in `wait_until` right now.
  std::size_t waiters() const;
  // Blocks until at least `count` threads are asleep in `wait_until`.
  void wait_for_waiters(std::size_t count = 1) const;

 private:
  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mutex;
  };
  void wake_all();

  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_;
  // Guards `sleepers_`. Lock order: a waiter holds its own mutex and only ever *tries* this one; `advance` holds
  // this one and then takes each sleeper's mutex, so a sleeper cannot leave (and free its mutex and condition)
  // while it is being woken, and the two never deadlock.
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  mutable std::vector<Sleeper*> sleepers_;
};

// Current UTC wall-clock time in whole seconds since 1970-01-01T00:00:00Z (fraction dropped, towards the past).
std::int64_t unix_now_seconds();
std::int64_t unix_seconds(WallTime t);

// Local date and time, "%Y-%m-%dT%H:%M:%S" plus "." and six fractional digits, no offset.
std::string local_timestamp_text();
std::string local_timestamp_text(WallTime t);

// RFC 3339 local time with the local offset as +hh:mm or -hh:mm (never Z); the fraction of the second only when
// it is not zero, in 3, 6 or 9 digits, the fewest that show it exactly.
std::string rfc3339_local_text(WallTime t);
// The same in UTC, always with the offset "+00:00".
std::string rfc3339_utc_text(WallTime t);

}  // namespace keldo::base
