#include "shell/background_gate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace keldo;
using namespace std::chrono;
using shell::BackgroundGate;

namespace {
std::string refusal(const base::Result<std::uint64_t>& r) { return r ? "ok " + std::to_string(*r) : r.error().text(); }
}  // namespace

TEST(BackgroundGate, GenerationsCycleEvenOpenOddClosing) {
  auto gate = std::make_shared<BackgroundGate>();
  EXPECT_TRUE(gate->admit_open(0));
  EXPECT_EQ(gate->admit_open(2).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(refusal(gate->close(0s)), "ok 1");
  EXPECT_EQ(refusal(gate->close(0s)), "ok 1");
  EXPECT_EQ(gate->admit_open(1).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(refusal(gate->reopen()), "ok 2");
  EXPECT_EQ(refusal(gate->reopen()), "ok 2");
  EXPECT_EQ(gate->run_if_current(0, [] {}).error().text(), "Azione superata dalla chiusura della finestra");
  EXPECT_TRUE(gate->run_if_current(2, [] {}));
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
  gate->set_exiting();
  EXPECT_EQ(refusal(gate->close(0s)), "uscita in corso");
  EXPECT_EQ(refusal(gate->reopen()), "uscita in corso");
  EXPECT_EQ(gate->admit_open(0).error().text(), "Apertura sospesa durante la chiusura della finestra");
  EXPECT_EQ(gate->run_if_current(0, [] {}).error().text(), "Azione superata dalla chiusura della finestra");
  EXPECT_EQ(gate->admitted(), 1u);
  { auto gone = std::move(*permit); }
  EXPECT_EQ(gate->admitted(), 0u);
  EXPECT_TRUE(gate->wait_drained(0s));
}

TEST(BackgroundGate, WaitDrainedFollowsTheOpenings) {
  base::ManualClock clock;
  auto gate = std::make_shared<BackgroundGate>(clock);
  EXPECT_TRUE(gate->wait_drained(0s));
  auto permit = std::make_optional(*gate->admit_open(0));
  bool timed_out = true;
  std::thread waiter([&] { timed_out = !gate->wait_drained(50ms); });
  clock.wait_for_waiters(1);
  clock.advance(50ms);
  waiter.join();
  EXPECT_TRUE(timed_out);
  bool drained = false;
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

