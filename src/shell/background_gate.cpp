#include "shell/background_gate.hpp"

#include <limits>
#include <thread>

namespace keldo::shell {

namespace {
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
const char* const kBroken = "barriera non disponibile";
const char* const kSuperseded = "Azione superata dalla chiusura della finestra";
}  // namespace

OpenPermit::~OpenPermit() {
  if (gate_) gate_->release_open();
}

base::Result<std::unique_lock<std::mutex>> BackgroundGate::timed_lock(std::chrono::nanoseconds timeout) {
  auto deadline = clock_.steady_now() + timeout;
  std::unique_lock lock(mutex_, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (clock_.steady_now() >= deadline) return base::fail_user("barriera non risponde");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  if (broken_) return base::fail_user(kBroken);
  return lock;
}

base::Result<std::uint64_t> BackgroundGate::close(std::chrono::nanoseconds timeout) {
  auto lock = timed_lock(timeout);
  if (!lock) return std::unexpected(lock.error());
  if (exiting_.load()) return base::fail_user("uscita in corso");
  generation_.store(generation_.load() | 1);
  return generation_.load();
}

base::Result<std::uint64_t> BackgroundGate::reopen(std::chrono::nanoseconds timeout) {
  auto lock = timed_lock(timeout);
  if (!lock) return std::unexpected(lock.error());
  if (exiting_.load()) return base::fail_user("uscita in corso");
  std::uint64_t g = generation_.load();
  if (g % 2 == 0) return g;
  if (g == kLargest) return base::fail_user("generazione esaurita");
  generation_.store(g + 1);
  return g + 1;
}

bool BackgroundGate::wait_drained(std::chrono::nanoseconds timeout) {
  auto deadline = clock_.steady_now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (broken_) return false;
    if (admitted_ == 0) return true;
    if (clock_.steady_now() >= deadline) return false;
    clock_.wait_until(drained_, lock, deadline);
  }
}

base::Result<OpenPermit> BackgroundGate::admit_open(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (broken_) return base::fail_user(kBroken);
  std::uint64_t g = generation_.load();
  if (g % 2 == 1 || g != generation || exiting_.load())
    return base::fail_user("Apertura sospesa durante la chiusura della finestra");
  if (admitted_ == kLargest) return base::fail_user("troppe aperture");
  ++admitted_;
  return OpenPermit(shared_from_this());
}

void BackgroundGate::release_open() {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  if (admitted_ > 0) --admitted_;
  drained_.notify_all();
}

base::Result<void> BackgroundGate::run_if_current(std::uint64_t generation, const std::function<void()>& step) {
  std::unique_lock lock(mutex_);
  if (broken_) return base::fail_user(kBroken);
  std::uint64_t g = generation_.load();
  if (g % 2 == 1 || g != generation || exiting_.load()) return base::fail_user(kSuperseded);
  try {
    step();
  } catch (...) {
    broken_ = true;
    throw;
  }
  return {};
}

base::Result<void> BackgroundGate::run_if_suspending(std::uint64_t generation, const std::function<void()>& step) {
  std::unique_lock lock(mutex_);
  if (broken_) return base::fail_user(kBroken);
  std::uint64_t g = generation_.load();
  if (g % 2 == 0 || g != generation || exiting_.load()) return base::fail_user("Sospensione superata");
  try {
    step();
  } catch (...) {
    broken_ = true;
    throw;
  }
  return {};
}

std::uint64_t BackgroundGate::admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

void BackgroundGate::break_lock() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

}  // namespace keldo::shell
