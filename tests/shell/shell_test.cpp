/*
 * Checks the threading rules of the shell: tasks posted to the loop, values registered by type,
 * and the pool for blocking work. A paused loop, a manual clock and a condition variable fix the
 * order of events, so the tests need no sleeps.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_shell.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/managed_states.hpp"

using namespace keldo;
using namespace std::chrono;

TEST(PostAndWait, RunsOnTheLoopAndWaitsForIt) {
  test::FakeShell shell;
  std::thread::id ran_on;
  ASSERT_TRUE(shell.post_and_wait([&] { ran_on = std::this_thread::get_id(); },
                                  std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  bool inline_ran = false;
  // The deadline is a default time point, yet the inner task must still run, because on the loop's
  // own thread nothing is queued.
  shell.post([&] {
    // On the loop itself the task runs at once instead of waiting for itself.
    EXPECT_TRUE(shell.post_and_wait([&] { inline_ran = true; }, base::SteadyTime{}));
  });
  shell.drain();
  EXPECT_TRUE(inline_ran);
}

TEST(PostAndWait, ATaskNotStartedByTheDeadlineNeverRuns) {
  test::FakeShell shell;
  base::ManualClock clock;
  shell.pause_loop();
  std::atomic<bool> ran{false};
  base::Result<void> outcome;
  std::thread waiter([&] { outcome = shell.post_and_wait([&] { ran = true; }, clock.steady_now() + 10s, clock); });
  // The waiter computes its deadline from the clock. If the clock moved first, the deadline would
  // be 10 seconds after the new time and never be reached.
  clock.wait_for_waiters(1);
  clock.advance(10s);
  waiter.join();
  EXPECT_FALSE(outcome);
  // The loop gets its chance to run what was queued; only then does a false flag show that the
  // task was abandoned.
  shell.resume_loop();
  shell.drain();
  EXPECT_FALSE(ran);
}

TEST(ManagedStates, TheFirstValueOfATypeStays) {
  shell::ManagedStates states;
  EXPECT_TRUE(states.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(states.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(states.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*states.get<int>(), 1);
  EXPECT_EQ(states.get<double>(), nullptr);
  // The refused second int leaves no trace in the order.
  EXPECT_EQ(states.registration_order(),
            (std::vector<std::type_index>{typeid(int), typeid(std::string)}));
}

TEST(BlockingPool, GrowsForTasksThatWaitAndStaysBounded) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  auto blocker = [&] {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  {
    shell::BlockingPool pool(3);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.spawn(blocker));
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return running == 3; });  // three wait at once, the other two queue
    }
    EXPECT_EQ(pool.worker_count(), 3u);
    {
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    }
    // A task that throws does not take its worker down; the pool drains everything before it goes.
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task failure"); }));
  }
  // Leaving the scope destroyed the pool, which finished its queue first: three blocked tasks plus
  // two queued ones make five. No worker is left, so the counter is read without the lock.
  EXPECT_EQ(running, 5);
}
