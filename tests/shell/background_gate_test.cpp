/*
 * Exercises the gate that keeps window openings, page actions and suspends from overlapping, by a
 * generation number that is even while open and odd while closing. close and reopen each move the
 * number on by one, and an operation runs only if the number it carries still fits the state.
 * Permits count openings in progress, and wait_drained waits for that count to reach zero. Where a
 * ManualClock is used, a test first waits until the other thread sleeps on it and only then
 * advances it; advanced earlier, the sleeper's deadline would count from the later time.
 */
#include "shell/background_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_shell.hpp"

using namespace keldo;
using namespace std::chrono;
using shell::BackgroundGate;

namespace {
std::string refusal(const base::Result<std::uint64_t>& r) { return r ? "ok " + std::to_string(*r) : r.error().text(); }
}  // namespace

// Walks one gate through generations 0, 1, 2 and 3. Repeating close or reopen returns the same
// number: a second step from 1 would give 2, which reads as an open gate.
TEST(BackgroundGate, GenerationsCycleEvenOpenOddClosing) {
  auto gate = std::make_shared<BackgroundGate>();
  EXPECT_TRUE(gate->admit_open(0));
  // Even parity is not enough: 2 has the shape of an open generation, but the gate is at 0, so the
  // numbers must match exactly.
  EXPECT_EQ(gate->admit_open(2).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(refusal(gate->close(0s)), "ok 1");
  EXPECT_EQ(refusal(gate->close(0s)), "ok 1");
  EXPECT_EQ(gate->admit_open(1).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(refusal(gate->reopen()), "ok 2");
  EXPECT_EQ(refusal(gate->reopen()), "ok 2");
  // The gate is open again, yet work begun under 0 stays refused, because a close came in between.
  // Without this, a stale action could touch the window that was reopened as 2.
  EXPECT_EQ(gate->run_if_current(0, [] {}).error().text(), "Azione superata dalla chiusura della finestra");
  EXPECT_TRUE(gate->run_if_current(2, [] {}));
  // 2 is the current number but an even one, and a suspend step needs the odd number its close
  // returned.
  EXPECT_EQ(gate->run_if_suspending(2, [] {}).error().text(), "Sospensione superata");
  ASSERT_TRUE(gate->close(0s));
  bool ran = false;
  EXPECT_TRUE(gate->run_if_suspending(3, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(BackgroundGate, ExitingRefusesAllButDrainingAndRelease) {
  auto gate = std::make_shared<BackgroundGate>();
  auto permit = gate->admit_open(0);
  ASSERT_TRUE(permit);
  // The permit is taken before the exit begins, so its count outlives the flag and the exit can
  // still wait for that opening to end.
  gate->set_exiting();
  EXPECT_EQ(refusal(gate->close(0s)), "uscita in corso");
  EXPECT_EQ(refusal(gate->reopen()), "uscita in corso");
  EXPECT_EQ(gate->admit_open(0).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(gate->run_if_current(0, [] {}).error().text(), "Azione superata dalla chiusura della finestra");
  EXPECT_EQ(gate->admitted(), 1u);
  { auto gone = std::move(*permit); }
  // The permit was moved out of the result and ended at the brace, which takes the count from 1 to
  // 0. The moved-from one left in the result must not count down again.
  EXPECT_EQ(gate->admitted(), 0u);
  EXPECT_TRUE(gate->wait_drained(0s));
}

TEST(BackgroundGate, WaitDrainedFollowsTheOpenings) {
  base::ManualClock clock;
  auto gate = std::make_shared<BackgroundGate>(clock);
  EXPECT_TRUE(gate->wait_drained(0s));
  // An optional lets the test end the permit at a chosen moment, with reset, while another thread
  // waits.
  auto permit = std::make_optional(*gate->admit_open(0));
  bool timed_out = true;
  std::thread waiter([&] { timed_out = !gate->wait_drained(50ms); });
  clock.wait_for_waiters(1);
  clock.advance(50ms);
  waiter.join();
  EXPECT_TRUE(timed_out);
  bool drained = false;
  // Nobody advances the clock for this hour, so only the end of the permit can wake the waiter;
  // without that wake-up the join would hang.
  std::thread second([&] { drained = gate->wait_drained(1h); });
  clock.wait_for_waiters(1);
  permit.reset();  // the opening ends during the wait
  second.join();
  EXPECT_TRUE(drained);
}

TEST(BackgroundGate, TimedLockAndBrokenLock) {
  auto gate = std::make_shared<BackgroundGate>();
  auto permit = gate->admit_open(0);
  // Holding the lock inside a step: a close with no time to wait is refused at once.
  ASSERT_TRUE(gate->run_if_current(0, [&] { EXPECT_EQ(refusal(gate->close(0s)), "barriera non risponde"); }));
  gate->break_lock();
  EXPECT_EQ(refusal(gate->close(1s)), "barriera non disponibile");
  EXPECT_EQ(refusal(gate->reopen()), "barriera non disponibile");
  EXPECT_EQ(gate->admit_open(0).error().text(), "barriera non disponibile");
  EXPECT_FALSE(gate->wait_drained(0s));
}


namespace {

// The gate's answer to one operation, as a short text: "ok", "ok N" or the refusal.
template <class T>
std::string answer(const base::Result<T>& r) {
  if (!r) return r.error().text();
  // Results without a number have nothing for to_string to take, so this branch must be dropped at
  // compile time; a plain if would not compile for them.
  if constexpr (std::is_same_v<T, std::uint64_t>) return "ok " + std::to_string(*r);
  return "ok";
}

}  // namespace

TEST(BackgroundGate, EveryOperationAnswersAsItsStateSays) {
  // 2^64 - 1 is odd, so a gate there is closing. One more step would wrap to 0, the number of a
  // fresh open gate, and old work carrying 0 would match again; hence reopen is refused and the
  // value stays. The even number just below can still close, landing on the largest.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::string superseded = "Azione superata dalla chiusura della finestra";
  const std::string suspended = "Apertura sospesa durante la chiusura della finestra";
  struct Case {
    const char* name;
    std::uint64_t start;
    std::function<std::string(BackgroundGate&)> run;
    std::string expected;
  };
  auto close = [](BackgroundGate& g) { return answer(g.close(0s)); };
  auto reopen = [](BackgroundGate& g) { return answer(g.reopen()); };
  // gen is captured by value because the returned function runs from the table, long after this
  // call has ended.
  auto act = [](std::uint64_t gen) { return [gen](BackgroundGate& g) { return answer(g.run_if_current(gen, [] {})); }; };
  auto hide = [](std::uint64_t gen) { return [gen](BackgroundGate& g) { return answer(g.run_if_suspending(gen, [] {})); }; };
  auto admit = [](std::uint64_t gen) { return [gen](BackgroundGate& g) { return answer(g.admit_open(gen)); }; };
  std::vector<Case> cases = {
      {"close from open", 4, close, "ok 5"},
      {"close while closing", 5, close, "ok 5"},
      {"reopen while open", 4, reopen, "ok 4"},
      {"reopen while closing", 5, reopen, "ok 6"},
      {"reopen at the largest odd generation", kLargest, reopen, "generazione esaurita"},
      {"the value stays after it", kLargest, [&](BackgroundGate& g) { (void)g.reopen(); return std::to_string(g.generation()); },
       std::to_string(kLargest)},
      {"close at the largest even generation", kLargest - 1, close, "ok " + std::to_string(kLargest)},
      {"an action of the current generation", 4, act(4), "ok"},
      {"an action of an older generation", 4, act(2), superseded},
      {"an action while closing, same number", 5, act(5), superseded},
      {"a hide of the current suspend", 5, hide(5), "ok"},
      {"a hide with the current even generation", 4, hide(4), "Sospensione superata"},
      {"a hide of an older suspend", 7, hide(5), "Sospensione superata"},
      {"an opening of the current generation", 0, admit(0), "ok"},
      {"an opening of a newer generation", 0, admit(2), suspended},
      {"an opening while closing", 1, admit(1), suspended},
      {"more permits ended than admitted",
       0,
       [](BackgroundGate& g) {
         // The gate already has an owner in the loop below, so this second shared_ptr gets a
         // deleter that does nothing; an ordinary one would delete the gate twice. The stray
         // permit was never admitted, and its end must leave the count at 0 and the gate drained.
         auto shared = std::shared_ptr<BackgroundGate>(&g, [](BackgroundGate*) {});
         { shell::OpenPermit stray(shared); }
         return std::to_string(g.admitted()) + " " + std::to_string(g.wait_drained(0s));
       },
       "0 1"},
      {"exiting: close", 4, [](BackgroundGate& g) { g.set_exiting(); return answer(g.close(1s)); }, "uscita in corso"},
      {"exiting: reopen", 5, [](BackgroundGate& g) { g.set_exiting(); return answer(g.reopen()); }, "uscita in corso"},
      {"exiting: action", 4, [&](BackgroundGate& g) { g.set_exiting(); return act(4)(g); }, superseded},
      {"exiting: hide", 5, [&](BackgroundGate& g) { g.set_exiting(); return hide(5)(g); }, "Sospensione superata"},
      {"exiting: opening", 4, [&](BackgroundGate& g) { g.set_exiting(); return admit(4)(g); }, suspended},
      {"broken: every operation",
       4,
       [&](BackgroundGate& g) {
         g.break_lock();
         // The lock is checked before the generation: hide(5) on a gate at 4 reports the broken
         // lock, not a superseded suspend. No permit is held here, so the final 0 comes from the
         // lock alone.
         return close(g) + "|" + reopen(g) + "|" + act(4)(g) + "|" + hide(5)(g) + "|" + admit(4)(g) + "|" +
                std::to_string(g.wait_drained(0s));
       },
       "barriera non disponibile|barriera non disponibile|barriera non disponibile|barriera non disponibile|"
       "barriera non disponibile|0"},
  };
  for (const Case& c : cases) {
    // Each case gets its own gate, because several leave it exiting or broken. The start value
    // reaches the largest generations without counting up to them.
    auto gate = std::make_shared<BackgroundGate>(base::system_clock(), c.start);
    EXPECT_EQ(c.run(*gate), c.expected) << c.name;
  }
}

TEST(BackgroundGate, AStepThatThrowsBreaksTheLock) {
  auto gate = std::make_shared<BackgroundGate>();
  // The exception reaches the caller, and from then on the gate refuses everything, since a step
  // cut short may have left the window half changed.
  EXPECT_THROW((void)gate->run_if_current(0, [] { throw std::runtime_error("window gone"); }), std::runtime_error);
  EXPECT_EQ(answer(gate->run_if_current(0, [] {})), "barriera non disponibile");
  EXPECT_EQ(answer(gate->close(0s)), "barriera non disponibile");
  EXPECT_EQ(answer(gate->admit_open(0)), "barriera non disponibile");
  EXPECT_FALSE(gate->wait_drained(0s));
}

TEST(BackgroundGate, TheTimedLockTriesEveryFiveMillisecondsOnItsClock) {
  base::ManualClock clock;
  auto gate = std::make_shared<BackgroundGate>(clock);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // m, cv and the two flags belong to the test: they park this thread inside a gate step, so the
  // gate's own lock stays taken until release is set.
  std::thread holder([&] {
    (void)gate->run_if_current(0, [&] {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    // Without this wait the close below could take the gate before the holder does.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  // No time to wait: refused at once, without sleeping.
  EXPECT_EQ(answer(gate->close(0s)), "barriera non risponde");
  std::string closed;
  std::thread closer([&] { closed = answer(gate->close(1s)); });
  clock.wait_for_waiters(1);
  clock.advance(5ms);  // one more try, the holder still inside
  // The closer sleeping again shows that its try at 5 ms has failed, so the holder may now be let
  // go.
  clock.wait_for_waiters(1);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  // The holder must be gone before the clock moves, or the try at 10 ms could still find the gate
  // taken.
  holder.join();
  clock.advance(5ms);
  closer.join();
  EXPECT_EQ(closed, "ok 1");

  // A holder that never lets go: the close gives up at its deadline.
  std::thread stuck_close;
  std::string gave_up;
  {
    inside = release = false;
    // The gate is closing at 1 by now, so only a suspend step can get in and hold it.
    std::thread again([&] {
      (void)gate->run_if_suspending(1, [&] {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return inside; });
    }
    // With 10 ms to spend, the tries at 0 and 5 ms fail and the deadline ends the wait at 10 ms.
    stuck_close = std::thread([&] { gave_up = answer(gate->close(10ms)); });
    clock.wait_for_waiters(1);
    clock.advance(5ms);
    clock.wait_for_waiters(1);
    clock.advance(5ms);
    // Joined while the holder is still inside, so the refusal can only come from the deadline.
    stuck_close.join();
    {
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    }
    again.join();
  }
  EXPECT_EQ(gave_up, "barriera non risponde");
}

TEST(BackgroundGate, AWorkersWindowStepMeetsTheLoopHoldingTheGateWithoutDeadlock) {
  test::FakeShell loop;
  auto gate = std::make_shared<BackgroundGate>();
  // The hide and the worker both name generation 1: as an odd number it admits the suspend step
  // and refuses the action.
  ASSERT_EQ(answer(gate->close(0s)), "ok 1");
  std::atomic<bool> worker_waiting{false};
  std::string worker_answer;
  std::thread worker;
  // The tray's hide: on the loop, holding the gate, while a worker asks for a window step.
  auto hidden = loop.post_and_wait(
      [&] {
        (void)gate->run_if_suspending(1, [&] {
          // The hide waits only for the worker's flag, not for its answer. The answer needs the
          // loop, which this step occupies, so waiting for it here would never end.
          worker = std::thread([&] {
            worker_waiting = true;
            worker_answer = answer(shell::run_on_loop_if_current(loop, *gate, 1, [] {},
                                                                  std::chrono::steady_clock::now() + 1h));
          });
          while (!worker_waiting) std::this_thread::yield();
        });
      },
      std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(hidden);
  worker.join();
  // The worker's step ran on the loop after the hide let go, and found its generation no longer open.
  EXPECT_EQ(worker_answer, "Azione superata dalla chiusura della finestra");
  ASSERT_EQ(answer(gate->reopen()), "ok 2");
  bool ran_on_loop = false;
  EXPECT_EQ(answer(shell::run_on_loop_if_current(loop, *gate, 2, [&] { ran_on_loop = loop.on_event_loop(); },
                                                 std::chrono::steady_clock::now() + 1h)),
            "ok");
  EXPECT_TRUE(ran_on_loop);
}
