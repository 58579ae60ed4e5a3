/*
 * Runs the real desktop program with a test home and judges it from outside: exit status, standard
 * error, log events, the saved window.json and the window as the X server reports it. Only the
 * first test calls the program's code directly, to check how arguments are read. The next two
 * cover starts that end early; the rest share a fixture that starts the program under a window
 * manager. The program works on its own time, so tests poll for a state or a log entry before they
 * judge what follows from it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/desktop_main.hpp"
#include "desktop_kit.hpp"
#include "platform/files.hpp"

using namespace keldo;
using namespace std::chrono;
using test::DesktopProcess;
using test::HeadlessDisplay;

namespace {
const std::filesystem::path kProgram = KELDO_KEL_DO_DESKTOP;
}

// Matching is exact and depends on position. The tray switch counts only as the sole argument, the
// shortcut switch only as the first, and anything behind that one sets extra_arguments. So
// shortcut then tray gives shortcut and extra but no tray, while tray then shortcut gives none of
// the three.
TEST(DesktopSwitches, OnlyASoleStartInTrayCountsAndTheShortcutSwitchComesFirst) {
  struct Case {
    std::vector<std::string> args;
    bool shortcut, extra, tray;
  } cases[] = {
      {{}, false, false, false},
      {{"--start-in-tray"}, false, false, true},
      {{"--START-IN-TRAY"}, false, false, false},
      {{"--start-in-tray", "x"}, false, false, false},
      {{"x", "--start-in-tray"}, false, false, false},
      {{"--display", ":5", "--start-in-tray"}, false, false, false},
      {{"--configure-notification-shortcut"}, true, false, false},
      {{"--configure-notification-shortcut", "--start-in-tray"}, true, true, false},
      {{"--start-in-tray", "--configure-notification-shortcut"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto s = desktop::read_switches(c.args);
    EXPECT_EQ(s.configure_notification_shortcut, c.shortcut);
    EXPECT_EQ(s.extra_arguments, c.extra);
    EXPECT_EQ(s.start_in_tray, c.tray);
  }
}

TEST(DesktopStart, EarlyEndsReportTheirStatusAndShowNoWindow) {
  HeadlessDisplay display;
  ASSERT_EQ(display.error(), "");
  test::DesktopHome home;
  // A regular file stands where the third case needs a folder, so "logs" cannot be created beneath
  // it.
  std::ofstream(home.dir.path() / "not-a-folder") << "x";
  struct Case {
    std::vector<std::string> args;
    std::vector<test::EnvChange> env;
    int status;
    // Compared as a prefix, so the reason that follows "Unable to create local diagnostics: " may
    // vary.
    std::string standard_error;
  } cases[] = {
      // The shortcut switch without an entry to stamp fails; with anything after it, it fails at once. Neither
      // opens the log.
      {{"--configure-notification-shortcut"}, {{"XDG_DATA_HOME", (home.dir.path() / "share").string()}}, 1, ""},
      {{"--configure-notification-shortcut", "--start-in-tray"}, {}, 1, ""},
      {{}, {{"KEL_DO_DIAGNOSTICS_DIR", (home.dir.path() / "not-a-folder" / "logs").string()}}, 1,
       "Unable to create local diagnostics: "},
      {{}, {{"DISPLAY", ":999"}}, 1, "Diagnostica locale attiva.\nDesktop runtime failed. Consulta la diagnostica locale.\n"},
  };
  for (const auto& c : cases) {
    auto env = home.env(display, c.env);
    DesktopProcess program(kProgram, c.args, env, home.output());
    auto status = program.wait_exit(60s);
    // An empty status means the 60 s ran out; stopping here keeps the next line from reading it.
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(program.standard_error().starts_with(c.standard_error)) << program.standard_error();
    test::X11Probe probe(display.display());
    EXPECT_FALSE(probe.find(test::kMainTitle));
  }
  // No log was opened by the shortcut cases; the failed start logged why the runtime failed.
  auto events = test::log_events(home.logs());
  // All cases share one home, and the unreachable display runs last, so the newest event is its
  // failure. A case added after it that logs to the same folder would change what back() returns.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(test::text_of(events.back(), "event"), "failure");
  EXPECT_EQ(test::text_of(events.back(), "phase"), "desktop_runtime");
}

TEST(DesktopStart, AnUnusableDiagnosticsFolderGivesTheRedactedReason) {
  test::DesktopHome home;
  // A folder that reads as one under a user's home folder and cannot be made (a file is in the way): the
  // reason names it, and the redaction hides it.
  DesktopProcess program(kProgram, {},
                         {{"KEL_DO_DATA_ROOT", home.data().string()},
                          {"KEL_DO_DIAGNOSTICS_DIR", "/home/../proc/version/logs"},
                          {"DISPLAY", std::nullopt}},
                         home.output());
  // The path begins with /home/ as text but resolves to /proc/version/logs, and /proc/version is a
  // file. A timeout fails here too, since an empty optional never equals 1.
  ASSERT_EQ(program.wait_exit(60s), 1);
  std::string err = program.standard_error();
  EXPECT_TRUE(err.starts_with("Unable to create local diagnostics: ")) << err;
  EXPECT_NE(err.find("<redacted-path>"), std::string::npos) << err;
  EXPECT_EQ(err.find("proc/version"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  // A start whose log did open prints this line first, as the unreachable display case above
  // shows.
  EXPECT_EQ(err.find("Diagnostica locale attiva."), std::string::npos);
}

namespace {

// Starts kel-do-desktop under openbox and waits until the window named by the title is in the wanted state.
struct RunningDesktop {
  // Declared first so it is destroyed last: the probe and the program go before the display they
  // use.
  HeadlessDisplay display{test::HeadlessOptions{.window_manager = true}};
  test::DesktopHome home;
  std::unique_ptr<DesktopProcess> program;
  std::unique_ptr<test::X11Probe> probe;

  // Must run before main_window(), as the probe is null until then. Files the program should find
  // at startup have to be in home before this call.
  void start(std::vector<std::string> args = {}) {
    ASSERT_EQ(display.error(), "");
    program = std::make_unique<DesktopProcess>(kProgram, args, home.env(display), home.output());
    probe = std::make_unique<test::X11Probe>(display.display());
  }
  std::optional<test::X11Window> main_window() { return probe->find(test::kMainTitle); }
  // Rereads the log on each call, so it can be polled while the program is still writing.
  bool logged(const std::string& phase) {
    auto phases = test::logged_phases(home.logs());
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
  }
};

}  // namespace

TEST(DesktopStart, ANormalStartMapsTheMainWindowMaximizedWithItsIdentity) {
  RunningDesktop desktop;
  desktop.start();
  std::optional<test::X11Window> main;
  ASSERT_TRUE(test::wait_until(
      [&] {
        main = desktop.main_window();
        return main && main->viewable && main->maximized;
      },
      60s))
      << desktop.program->standard_error();
  EXPECT_EQ(main->title, "Kel-Do \xC2\xB7 Cineteca");
  // Counts bytes, not characters: 6 for "Kel-Do", 1 space, 2 for the UTF-8 middle dot, 1 space and
  // 8 for "Cineteca".
  EXPECT_EQ(main->title.size(), 18u);
  EXPECT_EQ(main->res_name, "local.keldo.desk.vx");
  EXPECT_EQ(main->res_class, "local.keldo.desk.vx");
  EXPECT_EQ(main->min_width, 720);
  EXPECT_EQ(main->min_height, 560);

  auto events = test::log_events(desktop.home.logs());
  std::vector<base::json::Value> phases;
  for (auto& e : events)
    if (test::text_of(e, "event") == "phase") phases.push_back(e);
  // Guards the indexing below and pins the number of phases: a further phase event logged by this
  // point fails the test.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(test::text_of(phases[0], "phase"), "initialize_desktop");
  EXPECT_EQ(test::text_of(phases[0], "outcome"), "started");
  EXPECT_EQ(base::json::write_compact(*phases[0].find("details")),
            R"({"network":"not_used","ui":"embedded_local_html"})");
  EXPECT_EQ(test::text_of(phases[1], "phase"), "initial_window");
  EXPECT_EQ(base::json::write_compact(*phases[1].find("details")), R"({"saved_choice":false,"work_area_known":true})");
  // Its own line comes first; the tray libraries may add their warnings about the missing session bus.
  EXPECT_TRUE(desktop.program->standard_error().starts_with("Diagnostica locale attiva.\n"));
}

TEST(DesktopStart, ASoleStartInTrayKeepsTheWindowUnmapped) {
  RunningDesktop desktop;
  desktop.start({"--start-in-tray"});
  // An unmapped window proves nothing until the start has got as far as its window step, so the
  // log is awaited first.
  ASSERT_TRUE(test::wait_until([&] { return desktop.logged("initial_window"); }, 60s));
  // The window exists, placed but unmapped; it was never shown.
  std::optional<test::X11Window> main;
  ASSERT_TRUE(test::wait_until([&] { return (main = desktop.main_window()).has_value(); }, 10s));
  EXPECT_FALSE(main->viewable);
  EXPECT_FALSE(main->maximized);
}

TEST(DesktopStart, AStartInTrayAmongOtherArgumentsIsANormalStart) {
  RunningDesktop desktop;
  // The probe watches the display given in the environment, so finding the window there also shows
  // that ":5" did not redirect the program.
  desktop.start({"--display", ":5", "--start-in-tray"});
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto main = desktop.main_window();
        return main && main->viewable && main->maximized;
      },
      60s));
}

TEST(DesktopStart, ASavedSizeIsWhatARestoreReturnsTo) {
  RunningDesktop desktop;
  std::filesystem::create_directories(desktop.home.data());
  // Written before the start so it is there to be read. Although it says maximized false, the
  // window still opens maximized; the saved 1100 by 700 appears only once it is restored.
  std::ofstream(desktop.home.data() / "window.json") << R"({"version":1,"width":1100.0,"height":700.0,"maximized":false})";
  desktop.start();
  std::optional<test::X11Window> main;
  ASSERT_TRUE(test::wait_until([&] { return (main = desktop.main_window()) && main->viewable && main->maximized; }, 60s));
  desktop.probe->set_maximized(main->id, false);
  ASSERT_TRUE(test::wait_until(
      [&] {
        main = desktop.main_window();
        return main && !main->maximized && main->width == 1100 && main->height == 700;
      },
      20s))
      << main->width << "x" << main->height;
  // Later start steps log after it: the window's own event is the one to read.
  const base::json::Value* initial = nullptr;
  auto events = test::log_events(desktop.home.logs());
  for (auto& e : events)
    if (test::text_of(e, "phase") == "initial_window") initial = &e;
  // The pointer refers into events, so that vector must outlive it.
  ASSERT_NE(initial, nullptr);
  // saved_choice is true because window.json existed; the normal start above, without one, logs
  // false.
  EXPECT_EQ(base::json::write_compact(*initial->find("details")), R"({"saved_choice":true,"work_area_known":true})");
}

TEST(DesktopStart, ACloseWithoutATrayKeepsTheWindowAndTheLastNormalSize) {
  RunningDesktop desktop;
  desktop.start();
  std::optional<test::X11Window> main;
  ASSERT_TRUE(test::wait_until([&] { return (main = desktop.main_window()) && main->viewable && main->maximized; }, 60s));
  desktop.probe->request_close(main->id);
  // The file's appearance is the sign that the close request was handled.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(desktop.home.data() / "window.json"); }, 20s));
  // The window was maximized throughout, yet 1280 by 800 is stored: the size is the one a restore
  // returns to, and the maximized state is kept separately.
  EXPECT_EQ(*platform::read_file(desktop.home.data() / "window.json"),
            R"({"version":1,"width":1280.0,"height":800.0,"maximized":true})");
  // No notification area on this display: the window stays and the program runs on.
  EXPECT_FALSE(desktop.program->wait_exit(2s));
  // Looked up again because the earlier value is a snapshot from before the close.
  main = desktop.main_window();
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->viewable);
}
