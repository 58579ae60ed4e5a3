// The background gate: the one barrier that keeps playback and window work from racing the main window's close
// to the tray and the program's exit.
//
// Its generation is even while the window is open and odd while a close to the tray is under way; every action
// taken for the page carries the generation it was last told and is refused once that generation is no longer
// the current open one, or while the program exits. It also counts admitted external openings, so a close can
// wait until they finished. One gate per run, shared by reference; every member is thread-safe.
//
// `close` and `reopen` poll the lock (5 ms steps on the injected clock) instead of waiting on it, so a tray
// transition never hangs behind a window operation stuck on the event loop. The lock breaks when a holder leaves
// by an exception (a step that throws: the exception goes on to the caller); every later operation then refuses
// with "barriera non disponibile".
//
// A step that touches a window runs on the event loop, and the gate is taken there: a worker never holds the
// gate while it waits for the loop, since the loop itself takes the gate (the tray's hide runs there, holding it).
// `run_on_loop_if_current` is that shape.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/breakable_mutex.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace keldo::shell {

class BackgroundGate;

// Held while an admitted external opening is in flight; ending it lowers the count and wakes the waiters.
class OpenPermit {
 public:
  explicit OpenPermit(std::shared_ptr<BackgroundGate> gate) : gate_(std::move(gate)) {}
  OpenPermit(OpenPermit&&) noexcept = default;
  OpenPermit& operator=(OpenPermit&&) noexcept = default;
  ~OpenPermit();

 private:
  std::shared_ptr<BackgroundGate> gate_;
};

class BackgroundGate : public std::enable_shared_from_this<BackgroundGate> {
 public:
  // Every gate starts at generation 0; tests start one elsewhere to reach the largest values.
  explicit BackgroundGate(const base::Clock& clock = base::system_clock(), std::uint64_t start_generation = 0)
      : clock_(clock), generation_(start_generation) {}

  std::uint64_t generation() const { return generation_.load(); }
  bool exiting() const { return exiting_.load(); }
  // The exit path's store, made without the lock so the exit never waits for it.
  void set_exiting() { exiting_.store(true); }

  // The new odd generation (an odd one stays); "barriera non risponde", "barriera non disponibile",
  // "uscita in corso".
  base::Result<std::uint64_t> close(std::chrono::nanoseconds timeout);
  // The new even generation (an even one stays); also "generazione esaurita" at the largest value.
  base::Result<std::uint64_t> reopen(std::chrono::nanoseconds timeout = std::chrono::seconds(1));
  // True once no admitted opening is in flight; false when the timeout passed first or the lock is broken.
  bool wait_drained(std::chrono::nanoseconds timeout);
  // "barriera non disponibile", "Apertura sospesa durante la chiusura della finestra", "troppe aperture".
  base::Result<OpenPermit> admit_open(std::uint64_t generation);

  // Runs `step` under the lock when `generation` is current for an action (even, equal, not exiting); else
  // "Azione superata dalla chiusura della finestra". The window steps of the player go through here.
  base::Result<void> run_if_current(std::uint64_t generation, const std::function<void()>& step);
  // Runs `step` under the lock when `generation` is current for a suspend (odd, equal, not exiting); else
  // "Sospensione superata".
  base::Result<void> run_if_suspending(std::uint64_t generation, const std::function<void()>& step);

  std::uint64_t admitted() const;
  // Test hook: marks the lock broken, as a holder that failed inside it would.
  void break_lock();

 private:
  friend class OpenPermit;
  // Guards the count of admitted openings and every change of the generation.
  using Lock = base::BreakableMutex<std::uint64_t>;
  void release_open();
  base::Result<Lock::Guard> blocking_lock();
  // The timed lock: one try at once, then a try every 5 ms until `timeout` passed.
  base::Result<Lock::Guard> timed_lock(std::chrono::nanoseconds timeout);

  const base::Clock& clock_;
  mutable Lock admitted_;
  std::condition_variable drained_;
  // Only the timed lock's pauses sleep here; nothing notifies it.
  std::mutex pause_mutex_;
  std::condition_variable pause_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> exiting_{false};
};

class Shell;
// Runs `step` on the event loop under the gate when `generation` is current for an action, waiting for it until
// `deadline`: "L'interfaccia non risponde." when the loop did not run it in time, else as `run_if_current`.
base::Result<void> run_on_loop_if_current(Shell& shell, BackgroundGate& gate, std::uint64_t generation,
                                          std::function<void()> step, base::SteadyTime deadline,
                                          const base::Clock& clock = base::system_clock());

}  // namespace keldo::shell
