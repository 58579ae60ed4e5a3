#include "base/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace keldo::base {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  SteadyTime deadline) const override {
    cv.wait_until(lock, deadline);
  }
};

// Splits t into whole seconds (floored) and the nanoseconds within that second.
void split(WallTime t, std::int64_t& seconds, std::int64_t& nanos) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  seconds = ns / 1'000'000'000;
  nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
}

std::tm local_tm(std::int64_t seconds) {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string date_time_text(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall_start, SteadyTime steady_start)
    : wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start.time_since_epoch()).count()),
      steady_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_start.time_since_epoch()).count()) {}

WallTime ManualClock::wall_now() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

SteadyTime ManualClock::steady_now() const {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(steady_ns_.load())));
}

namespace {

// Takes `clock_mutex` without ever blocking on it while `user` is held: while it is busy, `user` is let go for a
// moment so that an advancing thread (which holds `clock_mutex` and wants `user`) can finish.
std::unique_lock<std::mutex> lock_beside(std::mutex& clock_mutex, std::unique_lock<std::mutex>& user) {
  std::unique_lock clock_lock(clock_mutex, std::try_to_lock);
  while (!clock_lock.owns_lock()) {
    user.unlock();
    std::this_thread::yield();
    user.lock();
    clock_lock.try_lock();
  }
  return clock_lock;
}

}  // namespace

void ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline) const {
  Sleeper self{&cv, lock.mutex()};
  {
    // An advance holds the clock's mutex while it takes each sleeper's, so this waiter must not block on the
    // clock's while holding its own. When the clock's is busy, `lock` is let go for a moment so that the advance
    // can finish; but then a notify the caller's condition was waiting for may have come and gone while nobody
    // was asleep, so this returns at once as a spurious wake-up and the caller looks at its condition again
    // rather than sleeping past it.
    std::unique_lock clock_lock(mutex_, std::try_to_lock);
    if (!clock_lock.owns_lock()) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      return;
    }
    if (steady_now() >= deadline) return;
    sleepers_.push_back(&self);
    sleepers_changed_.notify_all();
  }
  // `lock` stays held from the caller's check until the wait releases it, and an advance must take it to notify,
  // so neither the caller's notify nor the wake-up of an advance made after the check can be lost.
  cv.wait(lock);
  // Leaving may let `lock` go for a moment too, which is harmless: the caller looks at its condition anyway.
  auto clock_lock = lock_beside(mutex_, lock);
  std::erase(sleepers_, &self);
  sleepers_changed_.notify_all();
}

void ManualClock::wake_all() {
  std::lock_guard clock_lock(mutex_);
  for (Sleeper* s : sleepers_) {
    std::lock_guard user(*s->mutex);
    s->cv->notify_all();
  }
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_ns_.fetch_add(by.count());
  steady_ns_.fetch_add(by.count());
  wake_all();
}

void ManualClock::set_wall(WallTime to) {
  wall_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count());
  wake_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard clock_lock(mutex_);
  return sleepers_.size();
}

void ManualClock::wait_for_waiters(std::size_t count) const {
  std::unique_lock clock_lock(mutex_);
  sleepers_changed_.wait(clock_lock, [&] { return sleepers_.size() >= count; });
}

std::int64_t unix_seconds(WallTime t) {
  std::int64_t s = 0, ns = 0;
  split(t, s, ns);
  return s;
}

std::int64_t unix_now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

std::string local_timestamp_text() { return local_timestamp_text(std::chrono::system_clock::now()); }

std::string local_timestamp_text(WallTime t) {
  std::int64_t s = 0, ns = 0;
  split(t, s, ns);
  return fmt::format("{}.{:06}", date_time_text(local_tm(s)), ns / 1000);
}

namespace {
// The fraction of the second in the fewest of 3, 6 or 9 digits that show it exactly; nothing when it is zero.
void append_second_fraction(std::string& out, std::int64_t ns) {
  if (ns == 0) return;
  if (ns % 1'000'000 == 0) {
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
}
}  // namespace

std::string rfc3339_local_text(WallTime t) {
  std::int64_t s = 0, ns = 0;
  split(t, s, ns);
  const std::tm tm = local_tm(s);
  std::string out = date_time_text(tm);
  append_second_fraction(out, ns);
  const long offset_minutes = tm.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

std::string rfc3339_utc_text(WallTime t) {
  std::int64_t s = 0, ns = 0;
  split(t, s, ns);
  const std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = date_time_text(tm);
  append_second_fraction(out, ns);
  out += "+00:00";
  return out;
}

}  // namespace keldo::base
