// One kel-do-desktop per user, as the real program behaves under a private display.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "desktop_kit.hpp"
#include "fake_tray_host.hpp"

using namespace keldo;
using namespace std::chrono;
using test::DesktopProcess;

namespace {

const std::filesystem::path kProgram = KELDO_KEL_DO_DESKTOP;

struct Session {
  test::HeadlessDisplay display{test::HeadlessOptions{.window_manager = true}};
  test::DesktopHome home;
  std::vector<std::unique_ptr<DesktopProcess>> runs;
  DesktopProcess& start(std::vector<std::string> args = {}, std::vector<test::EnvChange> extra = {}) {
    auto out = home.output() / std::to_string(runs.size());
    std::filesystem::create_directories(out);
    runs.push_back(std::make_unique<DesktopProcess>(kProgram, args, home.env(display, extra), out));
    return *runs.back();
  }
  std::optional<test::X11Window> main_window() {
    test::X11Probe probe(display.display());
    return probe.find(test::kMainTitle);
  }
  // The owner's page reported that it loaded (its listeners are in place).
  bool page_ready() {
    for (const auto& e : test::log_events(home.logs()))
      if (test::text_of(e, "operation") == "desktop_readiness" && test::text_of(e, "event") == "complete") return true;
    return false;
  }
  bool owner_ready() {
    auto phases = test::logged_phases(home.logs());
    return std::find(phases.begin(), phases.end(), "initial_window") != phases.end();
  }
  // The runs that went past the claim: each opens the log and records its start there.
  int runs_started() {
    int n = 0;
    for (const auto& e : test::log_events(home.logs()))
      n += test::text_of(e, "operation") == "desktop_startup" && test::text_of(e, "event") == "start";
    return n;
  }
};

// A later start that handed over (or left the owner alone) ends right after the claim: it says nothing and opens
// no log of its own. How long that takes depends on the machine, so the test looks at what it did instead.
void expect_handed_over(Session& s, DesktopProcess& later) {
  EXPECT_EQ(later.standard_error(), "");
  EXPECT_EQ(s.runs_started(), 1) << "a later start went on with a run of its own";
}

}  // namespace

TEST(SingleInstanceDesktop, TwoStartsTogetherGiveOneOwnerAndOneQuickExit) {
  Session s;
  ASSERT_EQ(s.display.error(), "");
  DesktopProcess& a = s.start();
  DesktopProcess& b = s.start();
  std::optional<int> status;
  DesktopProcess* ended = nullptr;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The first one seen ending is kept: a later look at the other, still running, must not blank it.
        for (DesktopProcess* p : {&a, &b})
          if (auto exited = p->wait_exit(0ms); exited && ended == nullptr) {
            status = exited;
            ended = p;
          }
        return ended != nullptr;
      },
      30s));
  EXPECT_EQ(*status, 0) << ended->standard_error();
  DesktopProcess& owner = ended == &a ? b : a;
  ASSERT_TRUE(test::wait_until([&] { return s.owner_ready(); }, 60s));
  EXPECT_FALSE(owner.wait_exit(0ms)) << "the owner goes on";
  expect_handed_over(s, *ended);
}

TEST(SingleInstanceDesktop, ATrayStartLeavesTheOwnerAloneAndAPlainOneBringsItsWindow) {
  Session s;
  ASSERT_EQ(s.display.error(), "");
  // A notification area, so the owner started in the tray stays there.
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  test::FakeTrayHost watcher(bus.address());
  ASSERT_TRUE(watcher.ready());
  const std::vector<test::EnvChange> session = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  s.start({"--start-in-tray"}, session);
  ASSERT_TRUE(test::wait_until([&] { return !watcher.items().empty() && s.page_ready(); }, 60s));

  DesktopProcess& tray_start = s.start({"--start-in-tray"}, session);
  auto tray_status = tray_start.wait_exit(30s);
  ASSERT_TRUE(tray_status);
  EXPECT_EQ(*tray_status, 0);
  expect_handed_over(s, tray_start);
  auto main = s.main_window();
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->viewable) << "a start in the tray never shows the running window";

  DesktopProcess& plain = s.start({}, session);
  auto plain_status = plain.wait_exit(30s);
  if (!plain_status) {
    std::string where;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(plain.pid()) + "/task")) {
      std::ifstream comm(t.path() / "comm"), wchan(t.path() / "wchan"), stack(t.path() / "syscall");
      std::string c, w, sc;
      std::getline(comm, c);
      std::getline(wchan, w);
      std::getline(stack, sc);
      where += c + ":" + w + ":" + sc + " ";
    }
    ADD_FAILURE() << where << plain.standard_error();
  }
  ASSERT_TRUE(plain_status);
  EXPECT_EQ(*plain_status, 0);
  expect_handed_over(s, plain);
  EXPECT_TRUE(test::wait_until([&] { return (main = s.main_window()) && main->viewable; }, 30s))
      << base::json::write_compact(base::json::Array(test::log_events(s.home.logs()).begin(),
                                                     test::log_events(s.home.logs()).end()));
}

TEST(SingleInstanceDesktop, AfterTheOwnerIsKilledTheNextStartOwns) {
  Session s;
  ASSERT_EQ(s.display.error(), "");
  DesktopProcess& first = s.start();
  ASSERT_TRUE(test::wait_until([&] { return s.owner_ready(); }, 60s));
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(first.wait_exit(10s));
  DesktopProcess& next = s.start();
  std::optional<test::X11Window> main;
  ASSERT_TRUE(test::wait_until([&] { return (main = s.main_window()) && main->viewable; }, 60s));
  EXPECT_FALSE(next.wait_exit(0ms));
}

TEST(SingleInstanceDesktop, ALinkedMeetingFolderEndsTheStartWithTheMessageAndStatusOne) {
  Session s;
  ASSERT_EQ(s.display.error(), "");
  test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), s.display.runtime_dir() / "kel-do");
  // Without a display the message goes to standard error.
  DesktopProcess& run = s.start({}, {{"DISPLAY", std::nullopt}});
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(run.standard_error(), "Istanza Kel-Do non raggiungibile. Riprova.\n");
  EXPECT_TRUE(std::filesystem::is_symlink(s.display.runtime_dir() / "kel-do"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(SingleInstanceDesktop, AProgramTheOwnerStartsHoldsNoneOfTheClaimsDescriptors) {
  Session s;
  ASSERT_EQ(s.display.error(), "");
  // The owner starts its maintenance helper at once; this one waits, so its descriptors can be read.
  const auto bin = s.home.dir.path() / "bin";
  std::filesystem::create_directories(bin / "maintenance");
  std::filesystem::copy_file(kProgram, bin / "kel-do-desktop");
  std::filesystem::copy_file(KELDO_FAKE_UPDATE_HELPER, bin / "maintenance" / "kel-do-update-helper");
  const auto script = s.home.dir.path() / "script";
  const auto pid_file = s.home.dir.path() / "helper.pid";
  std::ofstream(script) << "hang\n";
  auto out = s.home.output() / "owner";
  std::filesystem::create_directories(out);
  DesktopProcess owner(bin / "kel-do-desktop", {},
                       s.home.env(s.display, {{"KEL_DO_FAKE_HELPER_SCRIPT", script.string()},
                                              {"KEL_DO_FAKE_HELPER_PID_FILE", pid_file.string()},
                                              {"KEL_DO_HEALTH_ANSWER_MS", "20000"}}),
                       out);
  pid_t helper = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::ifstream(pid_file) >> helper;
        return helper > 0;
      },
      60s));
  std::vector<std::string> held;
  const auto fds = std::filesystem::path("/proc") / std::to_string(helper) / "fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.find("desktop.v1") != std::string::npos || target.starts_with("socket:")) held.push_back(target);
  }
  EXPECT_TRUE(held.empty()) << held.front();
  ::kill(helper, SIGKILL);
}
