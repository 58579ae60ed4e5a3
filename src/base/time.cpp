#include "base/time.hpp"

#include <fmt/format.h>

#include <ctime>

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

void ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             SteadyTime deadline) const {
  // Manual time moves from another thread that does not hold the waiter's lock, so a notification could be
  // missed; waiting in short real slices keeps the waiter responsive without any coupling to the advancer.
  if (steady_now() >= deadline) return;
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  wall_ns_.fetch_add(by.count());
  steady_ns_.fetch_add(by.count());
}

void ManualClock::set_wall(WallTime to) {
  wall_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count());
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

std::string rfc3339_local_text(WallTime t) {
  std::int64_t s = 0, ns = 0;
  split(t, s, ns);
  const std::tm tm = local_tm(s);
  std::string out = date_time_text(tm);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  const long offset_minutes = tm.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

}  // namespace keldo::base
