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
// by an exception; every later operation then refuses with "barriera non disponibile".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
  explicit BackgroundGate(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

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
  // Test and repair hooks: marks the lock broken, as a holder that failed inside it would.
  void break_lock();

 private:
  friend class OpenPermit;
  void release_open();
  // The timed lock: one try at once, then 5 ms steps until `timeout`.
  base::Result<std::unique_lock<std::mutex>> timed_lock(std::chrono::nanoseconds timeout);

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable drained_;
  bool broken_ = false;
  std::uint64_t admitted_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> exiting_{false};
};

}  // namespace keldo::shell
