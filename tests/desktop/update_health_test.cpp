// The start's health confirmation with a copy of kel-do-desktop whose "maintenance" folder holds the scripted
// helper (or nothing): its outcome is logged, and the window appears whatever the helper does.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "desktop_kit.hpp"

using namespace keldo;
using namespace std::chrono;

namespace fs = std::filesystem;

namespace {

std::string response_line(const std::string& phase) {
  return R"(out {"kind":"response","protocol":1,"phase":")" + phase +
         R"(","channel_configured":false,"message":"ok"})";
}

struct HealthCase {
  const char* name;
  std::optional<std::string> script;  // nothing: no helper installed
  std::string failure;                // empty: the complete event
  std::vector<test::EnvChange> extra = {};
};

}  // namespace

TEST(DesktopUpdateHealth, TheOutcomeIsLoggedAndTheWindowAppearsWhateverTheHelperDoes) {
  const std::vector<HealthCase> cases = {
      {"healthy", response_line("healthy") + "\n", ""},
      {"idle", response_line("idle") + "\n", ""},
      {"no helper", std::nullopt, "installed Kel-Do maintenance helper is unavailable"},
      {"pending", response_line("pending") + "\n", "maintenance helper returned an unexpected health state"},
      {"hung", "hang\n", "maintenance helper did not answer in time", {{"KEL_DO_HEALTH_ANSWER_MS", "300"}}},
      // The helper ends at once but a child of it keeps the streams open: the start still goes on.
      {"lingering child", "linger 5000\n", "maintenance helper did not answer in time",
       {{"KEL_DO_HEALTH_ANSWER_MS", "300"}}},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeadlessDisplay display{test::HeadlessOptions{.window_manager = true}};
    ASSERT_EQ(display.error(), "");
    test::DesktopHome home;
    const fs::path bin = home.dir.path() / "bin";
    fs::create_directories(bin / "maintenance");
    fs::copy_file(KELDO_KEL_DO_DESKTOP, bin / "kel-do-desktop");
    const fs::path script = home.dir.path() / "script";
    const fs::path pid_file = home.dir.path() / "helper.pid";
    if (c.script) {
      fs::copy_file(KELDO_FAKE_UPDATE_HELPER, bin / "maintenance" / "kel-do-update-helper");
      std::ofstream(script) << *c.script;
    }
    std::vector<test::EnvChange> extra = {{"KEL_DO_FAKE_HELPER_SCRIPT", script.string()},
                                          {"KEL_DO_FAKE_HELPER_PID_FILE", pid_file.string()}};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    test::DesktopProcess program(bin / "kel-do-desktop", {}, home.env(display, extra), home.output());
    test::X11Probe probe(display.display());
    ASSERT_TRUE(test::wait_until(
        [&] {
          auto main = probe.find(test::kMainTitle);
          return main && main->viewable;
        },
        60s))
        << program.standard_error();

    // The confirmation runs off the event loop once the window is placed: its outcome may come after the window.
    std::vector<base::json::Value> health;
    EXPECT_TRUE(test::wait_until(
        [&] {
          health.clear();
          for (auto& e : test::log_events(home.logs()))
            if (test::text_of(e, "operation") == "desktop_update_health") health.push_back(std::move(e));
          return health.size() >= 2;
        },
        60s));
    ASSERT_EQ(health.size(), 2u);
    EXPECT_EQ(test::text_of(health[0], "event"), "start");
    EXPECT_EQ(test::text_of(health[1], "phase"), "desktop_update_health");
    if (c.failure.empty()) {
      EXPECT_EQ(test::text_of(health[1], "event"), "complete");
    } else {
      EXPECT_EQ(test::text_of(health[1], "event"), "failure");
      EXPECT_EQ(test::text_of(*health[1].find("details"), "error"), c.failure);
    }
    if (c.script) {
      // The helper the start ran is gone: answered, or killed and reaped at the bound.
      pid_t pid = 0;
      std::ifstream(pid_file) >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_NE(::kill(pid, 0), 0);
    }
  }
}
