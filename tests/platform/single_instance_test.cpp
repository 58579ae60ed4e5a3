/*
 * Claims the single instance in temporary folders and checks who owns it, who is told that another
 * copy runs, and when a claim fails. A successful claim holds either a shared InstanceGuard or
 * AnotherCopyRuns, and the tests give up ownership by replacing the guard inside that variant.
 * Later starts reach the owner through a socket in the claimed folder, and its listener callback
 * counts them in an atomic that the test polls.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <thread>

#include "temp_dir.hpp"

using namespace keldo;
using namespace std::chrono;

TEST(SingleInstance, TheOwnerHearsALaterStartButNotAStartInTheTray) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  // Points at the guard inside the variant and does not copy the shared_ptr. A copy would keep the
  // guard alive after the emplace below, and the third claim could not own the instance.
  auto* guard = std::get_if<std::shared_ptr<platform::InstanceGuard>>(&*first);
  ASSERT_TRUE(guard);
  std::atomic<int> signals{0};
  ASSERT_TRUE((*guard)->start_listener([&] { ++signals; }));

  // A start in the tray learns that another copy runs, but it must not add a signal.
  auto tray_start = platform::claim_single_instance(true, dir.path());
  ASSERT_TRUE(tray_start);
  EXPECT_TRUE(std::holds_alternative<platform::AnotherCopyRuns>(*tray_start));
  auto second = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<platform::AnotherCopyRuns>(*second));
  // Signals arrive asynchronously, so the test gives the first one up to 5 seconds.
  for (int i = 0; i < 500 && signals.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(signals.load(), 1);

  // Once the owner is gone, the next start owns the instance, whatever the first left behind.
  (*guard)->stop_listener();
  // Replacing the variant's content destroys the last reference to the guard. The guard pointer
  // must not be used after this.
  first->emplace<platform::AnotherCopyRuns>();
  auto third = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<platform::InstanceGuard>>(*third));
}

TEST(SingleInstance, AnOwnerThatDoesNotListenCannotBeReached) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  // The first claim still holds the instance, but its socket path is gone. The second start can
  // neither reach the owner nor become it, so it fails when its 100 ms are over.
  std::filesystem::remove(dir.path() / "desktop.v1.open");  // nobody answers
  auto second = platform::claim_single_instance(false, dir.path(), 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Istanza esistente non raggiungibile; riprova");
}

// A copy on its way out takes no more starts: one taken then would be answered by nobody. A later start waits for
// the lock instead, and owns the instance once the old copy is gone.
TEST(SingleInstance, AStartWhileTheOwnerEndsWaitsForItAndThenOwns) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  auto* guard = std::get_if<std::shared_ptr<platform::InstanceGuard>>(&*first);
  ASSERT_TRUE(guard);
  std::atomic<int> signals{0};
  ASSERT_TRUE((*guard)->start_listener([&] { ++signals; }));
  (*guard)->stop_accepting();

  // The guard is still held here, so this claim can only run out of time; a short limit keeps the
  // test quick.
  auto early = platform::claim_single_instance(false, dir.path(), 100ms);
  ASSERT_FALSE(early) << "a start was taken by a copy that is ending";
  EXPECT_EQ(early.error().text(), "Istanza esistente non raggiungibile; riprova");

  std::atomic<bool> asking{false};
  // The flag holds the thread back until the main thread is about to claim. Dropping the guard any
  // earlier would let that claim succeed without having to wait.
  std::thread ending([&] {
    while (!asking.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the start below is already retrying
    first->emplace<platform::AnotherCopyRuns>();
  });
  asking = true;
  // The 60 seconds are only an upper bound: the guard goes after about 100 ms, and the rest is
  // room for a slow machine.
  auto next = platform::claim_single_instance(false, dir.path(), 60s);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the whole program.
  ending.join();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<platform::InstanceGuard>>(*next));
  // Neither start was handed to the old copy, not even the one that waited for its end.
  EXPECT_EQ(signals.load(), 0);
}

namespace {

// The caller owns the returned descriptor and closes it. A failed connection is recorded as a test
// failure, but the descriptor is still returned.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

}  // namespace

TEST(SingleInstance, StartsWaitingTogetherMakeOneRequest) {
  test::TempDir dir;
  auto first = platform::claim_single_instance(false, dir.path());
  ASSERT_TRUE(first);
  auto guard = std::get<std::shared_ptr<platform::InstanceGuard>>(*first);
  // Three starts reach the socket before the listener runs: the backlog holds them from the claim on.
  std::vector<int> peers;
  // The peers stay open until the end of the test, so all three connections are pending when the
  // listener starts.
  for (int i = 0; i < 3; ++i) peers.push_back(connect_to(dir.path() / "desktop.v1.open"));
  std::atomic<int> signals{0};
  ASSERT_TRUE(guard->start_listener([&] { ++signals; }));
  for (int i = 0; i < 500 && signals.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The listener is stopped before the count is read, so the check does not race with a callback
  // for the remaining peers.
  guard->stop_listener();
  EXPECT_EQ(signals.load(), 1);
  for (int fd : peers) ::close(fd);
}

TEST(SingleInstance, AFolderThatIsALinkOrOpenToOthersIsNeverUsed) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real", dir.path());
  ::chmod((dir.path() / "real").c_str(), 0700);
  // The link's target has mode 0700, so the link itself is the only reason for a refusal.
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  for (const char* name : {"link", "open"}) {
    auto claim = platform::claim_single_instance(false, dir.path() / name);
    EXPECT_FALSE(claim) << name;
  }
  // A refused claim must leave no lock or socket behind, neither in the folder nor through the
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "real"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "open"));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "open").c_str(), &st), 0);
  // The mode stays 0755: a folder named by the caller is refused as it is, while
  // make_private_temp_dir narrows its own per-user folder.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The default folder under the runtime folder: a link there fails the claim instead of a folder of its own.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer from getenv. After that, saved
  // only tells whether the variable was set.
  std::string restore = saved ? saved : "";
  std::filesystem::create_directory(dir.path() / "runtime");
  ::chmod((dir.path() / "runtime").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "runtime" / "kel-do");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
  auto claim = platform::claim_single_instance(false);
  // Put back before the checks, so later tests in this process see the runner's own value.
  if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(claim);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "real"));
}
