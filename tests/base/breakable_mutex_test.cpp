/*
 * Tests a mutex that owns its value and breaks when an exception unwinds through a held guard.
 * From then on lock() gives nothing, and lock_even_if_broken() is the way to the value.
 */
#include "base/breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using namespace keldo::base;

TEST(BreakableMutex, AnExceptionInsideTheCriticalSectionBreaksIt) {
  BreakableMutex<std::vector<int>> guarded;
  {
    auto g = guarded.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_FALSE(guarded.is_broken());
  try {
    auto g = guarded.lock();
    (*g)->push_back(2);
    // Unwinding destroys g while the section is unfinished, which marks the mutex.
    throw std::runtime_error("half way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(guarded.is_broken());
  EXPECT_FALSE(guarded.lock());
  // The state is still reachable for repair.
  auto g = guarded.lock_even_if_broken();
  // Breaking rolls nothing back: the 2 pushed before the throw is still there.
  EXPECT_EQ(g->size(), 2u);
  g->pop_back();
  g.repair();
}

TEST(BreakableMutex, GuardTakenWhileAlreadyUnwindingDoesNotBreakIt) {
  BreakableMutex<int> guarded;
  struct LocksInDestructor {
    BreakableMutex<int>& m;
    ~LocksInDestructor() {
      auto g = m.lock();  // taken and released entirely during the unwinding: not a failure inside it
      if (g) **g = 5;
    }
  };
  try {
    LocksInDestructor l{guarded};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(guarded.is_broken());
  EXPECT_EQ(**guarded.lock(), 5);
}

TEST(BreakableMutex, SerialisesThreads) {
  BreakableMutex<long> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the statement, so the whole increment is under
      // the lock.
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 80000);
}
