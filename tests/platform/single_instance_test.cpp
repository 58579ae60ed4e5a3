#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "temp_dir.hpp"

using namespace keldo;
using namespace std::chrono;

TEST(SingleInstance, TheOwnerHearsALaterStartButNotAStartInTheTray) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  auto* guard = std::get_if<std::shared_ptr<platform::InstanceGuard>>(&*first);
  ASSERT_TRUE(guard);
  std::atomic<int> signals{0};
  ASSERT_TRUE((*guard)->start_listener([&] { ++signals; }));

  auto tray_start = platform::claim_single_instance(true, dir.path());
  ASSERT_TRUE(tray_start);
  EXPECT_TRUE(std::holds_alternative<platform::AnotherCopyRuns>(*tray_start));
  auto second = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<platform::AnotherCopyRuns>(*second));
  for (int i = 0; i < 500 && signals.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(signals.load(), 1);

  // Once the owner is gone, the next start owns the instance, whatever the first left behind.
  (*guard)->stop_listener();
  first->emplace<platform::AnotherCopyRuns>();
  auto third = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<platform::InstanceGuard>>(*third));
}

TEST(SingleInstance, AnOwnerThatDoesNotListenCannotBeReached) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  std::filesystem::remove(dir.path() / "desktop.v1.open");  // nobody answers
  auto second = platform::claim_single_instance(false, dir.path(), 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Istanza esistente non raggiungibile; riprova");
}
