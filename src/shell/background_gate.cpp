/*
 * Decides whether work may go on while the window is being closed. An even generation means open
 * and an odd one closing: `close` turns 4 into 5, `reopen` turns 5 into 6, so work that still
 * holds 4 stays refused. The lock around the count of admitted openings also orders changes of the
 * generation. A shutdown closes first, then waits in `wait_drained` for the permits already given
 * out.
 */
#include "shell/background_gate.hpp"

#include <limits>
#include <memory>

#include "shell/shell.hpp"

namespace keldo::shell {

namespace {
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
constexpr std::chrono::milliseconds kTimedLockStep{5};
const char* const kBroken = "barriera non disponibile";
const char* const kSuperseded = "Azione superata dalla chiusura della finestra";
}  // namespace

OpenPermit::~OpenPermit() {
  if (gate_) gate_->release_open();
}

base::Result<BackgroundGate::Lock::Guard> BackgroundGate::blocking_lock() {
  auto guard = admitted_.lock();
  if (!guard) return base::fail_user(kBroken);
  return std::move(*guard);
}

// Tries at least once, even with a zero timeout, then again about every 5 ms. The deadline is
// checked after a failed try, so the last attempt can come up to a step late. A broken lock fails
// at once instead of using up the time.
base::Result<BackgroundGate::Lock::Guard> BackgroundGate::timed_lock(std::chrono::nanoseconds timeout) {
  const auto deadline = clock_.steady_now() + timeout;
  for (;;) {
    if (auto taken = admitted_.try_lock()) {
      if (!*taken) return base::fail_user(kBroken);
      return std::move(**taken);
    }
    const auto now = clock_.steady_now();
    if (now >= deadline) return base::fail_user("barriera non risponde");
    std::unique_lock pause(pause_mutex_);
    clock_.wait_until(pause_, pause, now + kTimedLockStep);
  }
}

base::Result<std::uint64_t> BackgroundGate::close(std::chrono::nanoseconds timeout) {
  auto lock = timed_lock(timeout);
  if (!lock) return std::unexpected(lock.error());
  if (exiting_.load()) return base::fail_user("uscita in corso");
  // Setting the lowest bit makes a repeated close harmless: 4 becomes 5, and 5 stays 5.
  generation_.store(generation_.load() | 1);
  return generation_.load();
}

base::Result<std::uint64_t> BackgroundGate::reopen(std::chrono::nanoseconds timeout) {
  auto lock = timed_lock(timeout);
  if (!lock) return std::unexpected(lock.error());
  if (exiting_.load()) return base::fail_user("uscita in corso");
  std::uint64_t g = generation_.load();
  if (g % 2 == 0) return g;
  // The largest value is odd, and adding 1 would wrap to 0 and bring old generations back into
  // use.
  if (g == kLargest) return base::fail_user("generazione esaurita");
  generation_.store(g + 1);
  return g + 1;
}

// Close the gate first, or new openings can keep raising the count. The count is tested before the
// deadline, so an idle gate succeeds even with a zero timeout.
bool BackgroundGate::wait_drained(std::chrono::nanoseconds timeout) {
  const auto deadline = clock_.steady_now() + timeout;
  auto lock = admitted_.lock();
  if (!lock) return false;
  for (;;) {
    if (lock->broken()) return false;
    if (**lock == 0) return true;
    if (clock_.steady_now() >= deadline) return false;
    clock_.wait_until(drained_, lock->native(), deadline);
  }
}

base::Result<OpenPermit> BackgroundGate::admit_open(std::uint64_t generation) {
  auto lock = blocking_lock();
  if (!lock) return std::unexpected(lock.error());
  std::uint64_t g = generation_.load();
  // Tested under the same lock that `close` takes, so no opening can slip in between the check and
  // the increment, and one admitted before the close is seen by `wait_drained`.
  if (g % 2 == 1 || g != generation || exiting_.load())
    return base::fail_user("Apertura sospesa durante la chiusura della finestra");
  if (**lock == kLargest) return base::fail_user("troppe aperture");
  ++**lock;
  // `shared_from_this` requires the gate to be owned by a std::shared_ptr.
  return OpenPermit(shared_from_this());
}

void BackgroundGate::release_open() {
  auto lock = admitted_.lock();
  if (!lock) return;
  // The test keeps the unsigned count from wrapping below 0.
  if (**lock > 0) --**lock;
  drained_.notify_all();
}

base::Result<void> BackgroundGate::run_if_current(std::uint64_t generation, const std::function<void()>& step) {
  auto lock = blocking_lock();
  if (!lock) return std::unexpected(lock.error());
  std::uint64_t g = generation_.load();
  if (g % 2 == 1 || g != generation || exiting_.load()) return base::fail_user(kSuperseded);
  // Runs with the lock held, so `close` cannot take effect halfway through. The step must be short
  // and must not call gate methods that take the lock, nor drop an OpenPermit of this gate.
  step();
  return {};
}

// The counterpart for work done during a close: it wants the odd number that `close` returned, and
// is refused once `reopen` has moved on.
base::Result<void> BackgroundGate::run_if_suspending(std::uint64_t generation, const std::function<void()>& step) {
  auto lock = blocking_lock();
  if (!lock) return std::unexpected(lock.error());
  std::uint64_t g = generation_.load();
  if (g % 2 == 0 || g != generation || exiting_.load()) return base::fail_user("Sospensione superata");
  step();
  return {};
}

std::uint64_t BackgroundGate::admitted() const { return *admitted_.lock_even_if_broken(); }

void BackgroundGate::break_lock() { admitted_.lock_even_if_broken().break_lock(); }

base::Result<void> run_on_loop_if_current(Shell& shell, BackgroundGate& gate, std::uint64_t generation,
                                          std::function<void()> step, base::SteadyTime deadline,
                                          const base::Clock& clock) {
  // The outcome outlives a task that runs after the wait gave up.
  auto outcome = std::make_shared<base::Result<void>>(base::fail_user("L'interfaccia non risponde."));
  // The task refers to `gate` by reference, so the gate must outlive the task even if this call
  // has already returned. The generation is checked when the task runs, not when it is posted, so
  // a close in between stops the step.
  auto posted = shell.post_and_wait(
      [&gate, generation, outcome, step = std::move(step)] { *outcome = gate.run_if_current(generation, step); },
      deadline, clock);
  if (!posted) return base::fail_user("L'interfaccia non risponde.");
  return *outcome;
}

}  // namespace keldo::shell
