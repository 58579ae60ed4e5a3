// What the follow commands say of the follow scheduler the desktop holds: the setup's start of the download
// coordinator and the follower (on the event loop or off it), "runtimeRunning" while it runs and once its stop
// was asked for, a broken slot, the exit's two steps that let the library's download queue go, and a command or
// an exit that comes while the start is still opening the coordinator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "command_kit.hpp"
#include "commands/personal.hpp"
#include "shell/library_jobs.hpp"
#include "storage/data_root.hpp"
#include "storage/library_database.hpp"
#include "storage/sources.hpp"

using namespace keldo;
namespace json = base::json;

namespace {

constexpr const char* kSeries = "https://www.animeworld.so/play/esempio.AbCd";

class FollowRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::open_library_database(root.path());
    ASSERT_TRUE(db) << db.error().internal;
    ASSERT_TRUE(storage::insert_library_sources(db->connection(), std::vector<std::string>{kSeries}));
    commands::set_follow_runtime_probe([jobs = jobs] { return shell::follow_runtime_running(*jobs); });
  }
  void TearDown() override {
    commands::set_follow_runtime_probe({});
    shell::stop_library_jobs(*jobs);
  }
  // The follow status as the page gets it: the reply's "runtimeRunning", or the failure text.
  json::Value runtime_running() {
    auto answer = bench.invoke("library_followed_status", json::parse(std::string(R"({"url":")") + kSeries + "\"}").value())
                      ->wait();
    if (!answer) return "no answer";
    if (!answer->ok) return answer->value;
    const json::Value* running = answer->value.find("runtimeRunning");
    return running ? *running : json::Value("no runtimeRunning");
  }

  test::TempDir root;
  test::ScopedEnv data_root{"KEL_DO_DATA_ROOT", root.path().string()};
  test::CommandBench bench;
  std::shared_ptr<shell::LibraryJobs> jobs = std::make_shared<shell::LibraryJobs>();
};

}  // namespace

TEST_F(FollowRuntime, RunningFromTheSetupUntilTheExitAsksItToStop) {
  EXPECT_EQ(runtime_running(), json::Value(false)) << "nothing started yet";
  shell::start_following(*jobs);
  EXPECT_EQ(runtime_running(), json::Value(true));
  auto coordinator = shell::download_coordinator(*jobs);
  ASSERT_TRUE(coordinator) << coordinator.error().internal;

  shell::request_library_jobs_stop(*jobs);
  EXPECT_EQ(runtime_running(), json::Value(false));
  auto stopped = downloads::check_coordinator_available(**coordinator);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Uscita in corso");
  coordinator->reset();

  shell::stop_library_jobs(*jobs);
  EXPECT_EQ(runtime_running(), json::Value(false));
  // The queue was let go: another coordinator can open the library now.
  auto db_path = storage::database_path(root.path());
  ASSERT_TRUE(db_path);
  EXPECT_TRUE(downloads::open_download_coordinator(root.path(), *db_path, {}));
}

TEST_F(FollowRuntime, TheFollowerNeedsTheDownloadQueue) {
  auto db_path = storage::database_path(root.path());
  ASSERT_TRUE(db_path);
  auto held = downloads::open_download_coordinator(root.path(), *db_path, {});
  ASSERT_TRUE(held);
  shell::start_following(*jobs);  // the queue is held elsewhere: silently no follower
  EXPECT_EQ(runtime_running(), json::Value(false));
  held->reset();
  shell::start_following(*jobs);
  EXPECT_EQ(runtime_running(), json::Value(true));
}

TEST_F(FollowRuntime, ABrokenFollowSlotIsReportedAsUnavailable) {
  shell::start_following(*jobs);
  jobs->follow.lock_even_if_broken().break_lock();
  EXPECT_EQ(runtime_running(), json::Value("Controllo non disponibile"));
  jobs->follow.lock_even_if_broken().repair();
  EXPECT_EQ(runtime_running(), json::Value(true));
}

// A start of the coordinator held until the test lets it go, counting how often a coordinator was made.
struct HeldStart {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> made{0};

  shell::CoordinatorStarter starter() {
    return [this](const std::filesystem::path& root) -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> {
      if (made.fetch_add(1) == 0) entered.set_value();
      released.wait();
      auto coordinator = downloads::start_download_coordinator(root, {});
      if (!coordinator) return std::unexpected(coordinator.error());
      return std::shared_ptr<downloads::DownloadCoordinator>(std::move(*coordinator));
    };
  }
  // Lets the start go a moment from now, from another thread, so that what the test does next meets it held.
  std::jthread let_go_soon() {
    return std::jthread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release.set_value();
    });
  }
};

TEST_F(FollowRuntime, ACommandSentWhileTheStartOpensTheCoordinatorIsAnsweredByThatCoordinator) {
  HeldStart held;
  jobs->start_coordinator = held.starter();
  bench.shell.states().manage(jobs);
  auto entered = held.entered.get_future();  // taken before the start thread can set it
  ASSERT_TRUE(shell::begin_following(*jobs));
  entered.wait();
  auto releaser = held.let_go_soon();
  // Answered on the loop once the coordinator is there: no download yet for the series.
  auto status = bench.call("library_download_status", std::string(R"({"url":")") + kSeries + R"("})");
  EXPECT_TRUE(status.ok) << json::write_compact(status.value);
  EXPECT_EQ(status.value, json::Value());
  EXPECT_EQ(held.made.load(), 1) << "the command made a second coordinator";
  EXPECT_EQ(runtime_running(), json::Value(true));
}

TEST_F(FollowRuntime, AnExitDuringTheStartLeavesNoFollowerAndLetsTheQueueGo) {
  HeldStart held;
  jobs->start_coordinator = held.starter();
  auto entered = held.entered.get_future();  // taken before the start thread can set it
  ASSERT_TRUE(shell::begin_following(*jobs));
  entered.wait();
  jobs->gate->set_exiting();
  auto releaser = held.let_go_soon();
  shell::request_library_jobs_stop(*jobs);
  shell::wait_for_following(*jobs);
  {
    auto follow = jobs->follow.lock();
    ASSERT_TRUE(follow);
    EXPECT_EQ(**follow, nullptr) << "a follower was started after the exit began";
  }
  shell::stop_library_jobs(*jobs);
  EXPECT_EQ(runtime_running(), json::Value(false));
  auto db_path = storage::database_path(root.path());
  ASSERT_TRUE(db_path);
  EXPECT_TRUE(downloads::open_download_coordinator(root.path(), *db_path, {}));
}
