#include "shell/background_tray.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "diagnostic_events.hpp"
#include "fake_shell.hpp"
#include "temp_dir.hpp"

using namespace keldo;
using namespace std::chrono;
namespace json = base::json;

namespace keldo::test {
// Waits (bounded) for work done on other threads of the unit under test.
inline bool wait_until_count(const std::function<bool()>& condition) {
  // These are real milliseconds, not the manual clock's, so a failing condition costs at least
  // five seconds. The last check after the loop catches a change made during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}
}  // namespace keldo::test

namespace {

class FakeIcon final : public shell::TrayIconHandle {};

// Stands for the system's notification area. The atomic switches can be flipped by a test while
// another thread reads them, and on_menu keeps the tray's handler so that a test can play a menu
// choice by calling it.
class FakeTray final : public shell::TrayPlatform {
 public:
  base::Result<std::shared_ptr<shell::TrayIconHandle>> create(std::function<void(std::string_view)> handler) override {
    // Counts attempts, failed ones included. A failed attempt leaves any earlier handler and icon
    // in place.
    ++created;
    if (!can_create) return base::fail("no tray");
    on_menu = std::move(handler);
    icon = std::make_shared<FakeIcon>();
    return std::shared_ptr<shell::TrayIconHandle>(icon);
  }
  std::shared_ptr<shell::TrayIconHandle> find(std::string_view id) override {
    // With present off the icon is not found even though it was created, as if it had vanished
    // from the area.
    return present && id == shell::kTrayIconId ? icon : nullptr;
  }
  shell::TrayConfirmation confirm_shown(shell::TrayIconHandle&) override {
    return confirmed.load() ? shell::TrayConfirmation::shown : shell::TrayConfirmation::absent;
  }

  std::atomic<bool> can_create{true}, present{true}, confirmed{true};
  std::atomic<int> created{0};
  std::shared_ptr<FakeIcon> icon;
  std::function<void(std::string_view)> on_menu;
};

// A player host whose answers a test scripts; `hold` makes the next pause or close wait until released.
class ScriptedPlayer final : public shell::PlayerLink {
 public:
  base::Result<bool> pause_for_close(std::uint64_t) override {
    wait_if_held();
    if (pause_error) return base::fail_user("pausa rifiutata");
    return true;
  }
  base::Result<void> hide_surface(std::uint64_t) override { return {}; }
  base::Result<bool> close() override {
    wait_if_held();
    return closed;
  }
  base::Result<void> close_fullscreen_views() override {
    // Held only on request, so that hold() normally lets the views close and stops the exit at
    // close() instead.
    if (views_block) wait_if_held();
    return {};
  }
  void hold() {
    std::lock_guard lock(m);
    held = true;
  }
  void release() {
    std::lock_guard lock(m);
    held = false;
    cv.notify_all();
  }
  bool waiting() {
    // A true answer means that a call is really stuck. Unheld calls raise and lower waiters under
    // one lock and are never seen here, while a held one gives up the lock as it sleeps.
    std::lock_guard lock(m);
    return waiters > 0;
  }

  bool pause_error = false;
  bool closed = true;
  bool views_block = false;

 private:
  void wait_if_held() {
    std::unique_lock lock(m);
    ++waiters;
    cv.wait(lock, [&] { return !held; });
    --waiters;
  }
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  int waiters = 0;
};

// Builds a tray with a visible main window, a started coordinator and an icon. The player, page
// and platform can be changed by a test after construction, before it closes the window.
struct TrayRig {
  test::TempDir logs;
  base::ManualClock clock;
  test::FakeShell shell;
  std::shared_ptr<shell::Control> control = std::make_shared<shell::Control>();
  std::shared_ptr<shell::BackgroundGate> gate = std::make_shared<shell::BackgroundGate>(clock);
  std::shared_ptr<FakeTray> platform = std::make_shared<FakeTray>();
  std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
  // -1 means that force_exit was not called; the codes it receives are 0 or above in these tests.
  std::atomic<int> forced_exit{-1};
  std::atomic<bool> page_acks{true};
  std::unique_ptr<shell::BackgroundTray> tray;
  test::FakeWindow* main = nullptr;
  // The exit's calls to the background workers, with whether the application had ended by then.
  std::mutex steps_mutex;
  std::vector<std::string> worker_steps;
  void worker_step(const std::string& step) {
    std::lock_guard lock(steps_mutex);
    // The suffix records order: a step that comes once an exit status exists no longer equals the
    // plain text the tests expect.
    worker_steps.push_back(step + (shell.exit_statuses.empty() ? "" : " after the end"));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(steps_mutex);
    return worker_steps;
  }

  TrayRig() {
    auto op = storage::open_diagnostic_log(logs.path(), "desktop", "desktop_startup", clock);
    EXPECT_TRUE(op);
    shell::BackgroundTrayOptions options;
    options.clock = &clock;
    options.raise_library_exit = [] {};
    options.force_exit = [this](int code) { forced_exit = code; };
    options.request_worker_stops = [this] { worker_step("stops requested"); };
    options.release_workers = [this] { worker_step("released"); };
    tray = std::make_unique<shell::BackgroundTray>(shell, control, gate, platform, player, *op, options);
    shell.windows["main"] = std::make_unique<test::FakeWindow>("main");
    main = shell.windows["main"].get();
    // A close of a hidden window does nothing, so the rig has to start with a visible one.
    main->visible = true;
    // The page: answers a suspend with its token unless told not to.
    shell.on_eval = [this](const std::string&, const std::string& script) {
      auto at = script.find("{detail:{token:'");
      if (at == std::string::npos || !page_acks) return;
      // 16 is the length of the text searched for, so start is the first character of the token.
      // In {detail:{token:'0',generation:'1'}} the next quote ends it, giving 0. Resume and error
      // scripts lack this text and are left unanswered.
      auto start = at + 16;
      std::string token = script.substr(start, script.find('\'', start) - start);
      (void)tray->renderer_ack(token);
    };
    EXPECT_TRUE(tray->start_coordinator());
    on_loop([&] { tray->create_tray_icon(); });
  }
  ~TrayRig() {
    // A call still held in the player has to be let go before the tray is destroyed. The tray is
    // then reset here, not left to member order, because its callbacks use steps_mutex and
    // worker_steps, which are declared after it and would be destroyed first.
    player->release();
    tray.reset();
  }

  void on_loop(std::function<void()> task) {
    // The hour is real time on the steady clock, so advancing the manual clock cannot expire it.
    ASSERT_TRUE(shell.post_and_wait(std::move(task), std::chrono::steady_clock::now() + 1h));
  }
  void close_window() {
    on_loop([&] { tray->on_close_request(); });
  }
  std::vector<std::string> scripts() { return shell.evaluated_scripts(); }
  // The window's calls as the event loop, their only writer, sees them: a copy taken on the test's own thread
  // could meet a call being recorded.
  std::vector<std::string> main_calls() {
    std::vector<std::string> out;
    on_loop([&] { out = main->calls; });
    return out;
  }
  bool wait_scripts(std::size_t n) {
    return test::wait_until_count([&] { return scripts().size() >= n; });
  }
};

}  // namespace


namespace {
// Expected entries carry the window's label before the script. They are built with the same
// functions the tray uses, so the exact bytes are pinned separately in TrayScripts.
std::string suspend(std::string token, std::uint64_t g) { return "main: " + shell::tray_suspend_script(token, g); }
std::string resume(std::uint64_t g) { return "main: " + shell::tray_resume_script(g); }
std::string error(std::string_view text) { return "main: " + shell::tray_error_script(text); }
}  // namespace

TEST(TrayScripts, AreWrittenByteForByte) {
  EXPECT_EQ(shell::tray_suspend_script("0", 1),
            "window.dispatchEvent(new CustomEvent('kel-do-tray-suspend',{detail:{token:'0',generation:'1'}}))");
  EXPECT_EQ(shell::tray_resume_script(2), "window.dispatchEvent(new CustomEvent('kel-do-tray-resume',{detail:'2'}))");
  // Quotes, backslashes and control characters are escaped, while other UTF-8 text passes
  // unchanged. The literals are split after \x01 and \x99 because the letters b and a are hex
  // digits and would otherwise join the escape.
  struct Case {
    std::string message, literal;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\x01" "b", R"("a\u0001b")"},
      {"citt\xC3\xA0", "\"citt\xC3\xA0\""},
      {"l\xE2\x80\x99" "area", "\"l\xE2\x80\x99" "area\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::tray_error_script(c.message),
              "window.dispatchEvent(new CustomEvent('kel-do-tray-error',{detail:" + c.literal + "}))");
}

TEST(TrayTransition, FirstSuspendIsTokenZeroGenerationOneAndAReopenResumesWithTwo) {
  TrayRig rig;
  rig.close_window();
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.main->visible; }));
  EXPECT_EQ(rig.scripts(), std::vector<std::string>{suspend("0", 1)});
  EXPECT_EQ(rig.gate->generation(), 1u);
  rig.tray->request_show_main();
  ASSERT_TRUE(rig.wait_scripts(2));
  // The resume script alone does not prove that the reopening is over; the test waits until focus
  // is the window's last call.
  ASSERT_TRUE(test::wait_until_count([&] {
    auto calls = rig.main_calls();
    return !calls.empty() && calls.back() == "focus";
  }));
  EXPECT_TRUE(rig.main->visible);
  EXPECT_EQ(rig.scripts(), (std::vector<std::string>{suspend("0", 1), resume(2)}));
  // A second close draws the next token.
  rig.close_window();
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.main->visible; }));
  // Tokens count suspends, generations count steps both ways: close 1, reopen 2, close 3. So the
  // second suspend carries token 1 with generation 3.
  EXPECT_EQ(rig.scripts().back(), suspend("1", 3));
}

TEST(TrayTransition, APageThatNeverAcknowledgesGetsTheResumeThenTheMessage) {
  TrayRig rig;
  rig.page_acks = false;
  rig.close_window();
  ASSERT_TRUE(rig.wait_scripts(1));
  // The suspend must be asleep on the clock before the ten seconds pass, or its wait would start
  // after them.
  rig.clock.wait_for_waiters(1);
  rig.clock.advance(10s);
  ASSERT_TRUE(rig.wait_scripts(3));
  EXPECT_EQ(rig.scripts(), (std::vector<std::string>{suspend("0", 1), resume(2),
                                                     error("Impossibile confermare la sospensione. La finestra resta aperta.")}));
  // The window is hidden only after the page has answered, so a missing answer leaves it on screen
  // and the gate goes from 1 back to 2.
  EXPECT_TRUE(rig.main->visible);
  EXPECT_EQ(rig.gate->generation(), 2u);
}

TEST(TrayTransition, AReopenDuringTheHandshakeEndsTheSuspendSilently) {
  TrayRig rig;
  rig.page_acks = false;
  rig.close_window();
  ASSERT_TRUE(rig.wait_scripts(1));
  rig.tray->request_show_main();
  // The page answers late; the suspend sees it was superseded, reopens and stays silent; then the reopen runs.
  EXPECT_TRUE(rig.tray->renderer_ack("0"));
  ASSERT_TRUE(rig.wait_scripts(3));
  ASSERT_TRUE(test::wait_until_count([&] {
    auto calls = rig.main_calls();
    return !calls.empty() && calls.back() == "focus";
  }));
  // The first resume comes from the superseded suspend, which moves the gate from 1 to 2. The
  // second comes from the requested reopening, which finds the gate open and gets 2 again.
  EXPECT_EQ(rig.scripts(), (std::vector<std::string>{suspend("0", 1), resume(2), resume(2)}));
  EXPECT_TRUE(rig.main->visible);
}

TEST(TrayTransition, AnExitDuringThePauseSendsNoResume) {
  TrayRig rig;
  rig.player->hold();
  rig.close_window();
  ASSERT_TRUE(test::wait_until_count([&] { return rig.player->waiting(); }));
  rig.on_loop([&] { rig.tray->begin_exit(); });
  // One release serves both sides: the suspend gets its answer to the pause, and the exit's
  // close() can pass.
  rig.player->release();
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.shell.exit_statuses.empty(); }));
  EXPECT_EQ(rig.shell.exit_statuses, std::vector<int>{0});
  // The suspend finds the exit under way, so it neither hides the window nor tells the page to
  // resume.
  EXPECT_EQ(rig.scripts(), std::vector<std::string>{suspend("0", 1)});
  EXPECT_TRUE(rig.main->visible);
}

TEST(TrayTransition, FailuresKeepTheWindowAndSayWhy) {
  // The expected scripts show where each close stopped. An error alone means the page had been
  // told nothing yet; resume(2) means generation 1 had been taken and given back.
  struct Case {
    std::string name;
    std::function<void(TrayRig&)> arrange;
    std::vector<std::string> expected;
  } cases[] = {
      {"tray does not confirm", [](TrayRig& r) { r.platform->confirmed = false; },
       {error("Area di notifica non confermata. La finestra resta aperta; riprova o esci.")}},
      {"player refuses the pause", [](TrayRig& r) { r.player->pause_error = true; },
       {suspend("0", 1), resume(2), error("Pausa non confermata. La finestra resta aperta.")}},
      {"barrier lock broken",
       [](TrayRig& r) {
         // This is the lock around the pending token, not the gate's own. The gate can therefore
         // still reopen as 2, but without a stored token no suspend script goes out.
         auto guard = r.control->renderer_barrier.lock();
         guard->break_lock();
       },
       {resume(2), error("Barriera non disponibile. La finestra resta aperta.")}},
      {"no icon can be made",
       [](TrayRig& r) {
         // Both switches are needed: with the icon merely missing, a new one could still be
         // created.
         r.platform->present = false;
         r.platform->can_create = false;
       },
       {error("Area di notifica non disponibile. La finestra resta aperta; puoi riprovare o uscire.")}},
  };
  for (auto& c : cases) {
    TrayRig rig;
    c.arrange(rig);
    rig.close_window();
    ASSERT_TRUE(rig.wait_scripts(c.expected.size())) << c.name;
    // Reaching the expected count does not rule out one script too many; draining the loop first
    // lets a surplus one show up in the comparison.
    rig.shell.drain();
    EXPECT_EQ(rig.scripts(), c.expected) << c.name;
    EXPECT_TRUE(rig.main->visible) << c.name;
  }
}

TEST(TrayTransition, ACloseWhileHiddenDoesNothing) {
  TrayRig rig;
  rig.main->visible = false;
  rig.close_window();
  rig.tray->request_show_main();  // the reopen after it proves the suspend finished
  ASSERT_TRUE(rig.wait_scripts(1));
  // Generation 0 shows that the gate never closed: had the suspend gone ahead, the reopening would
  // have carried 2.
  EXPECT_EQ(rig.scripts(), std::vector<std::string>{resume(0)});
}

TEST(TrayAcknowledgement, OnlyThePendingTokenOnceAnswers) {
  TrayRig rig;
  EXPECT_EQ(rig.tray->renderer_ack("0").error().text(), "Barriera non più corrente");
  auto ack = std::make_shared<base::Channel<bool>>();
  {
    // The pending token is planted by hand, with no close running. The braces free the lock before
    // renderer_ack needs it.
    auto barrier = rig.control->renderer_barrier.lock();
    **barrier = shell::RendererBarrier{"7", ack};
  }
  EXPECT_EQ(rig.tray->renderer_ack("8").error().text(), "Barriera non più corrente");
  // Tokens are compared whole: a trailing blank is not trimmed away.
  EXPECT_EQ(rig.tray->renderer_ack("7 ").error().text(), "Barriera non più corrente");
  EXPECT_EQ(ack->size(), 0u);  // the pending handshake is not disturbed
  EXPECT_TRUE(rig.tray->renderer_ack("7"));
  EXPECT_EQ(ack->size(), 1u);
  // The first match used up the pending token, so a repeat is refused and cannot put a second
  // answer in the channel.
  EXPECT_EQ(rig.tray->renderer_ack("7").error().text(), "Barriera non più corrente");
  rig.control->renderer_barrier.lock()->break_lock();
  EXPECT_EQ(rig.tray->renderer_ack("7").error().text(), "Barriera non disponibile");
}

TEST(TrayMenu, OnlyTheTwoIdsByteForByteAct) {
  TrayRig rig;
  // Near misses: a missing last letter, a trailing blank, a capital and an empty id must all be
  // ignored.
  for (std::string id : {"kel-do-ope", "kel-do-open ", "Kel-do-open", "kel-do-exi", ""}) rig.platform->on_menu(id);
  rig.shell.drain();
  EXPECT_TRUE(rig.scripts().empty());
  EXPECT_FALSE(rig.tray->exiting());
  rig.on_loop([&] { rig.platform->on_menu("kel-do-open"); });
  ASSERT_TRUE(rig.wait_scripts(1));
  EXPECT_EQ(rig.scripts(), std::vector<std::string>{resume(0)});
}

TEST(TrayExit, EsciAndTrayExitTogetherExitOnceWithAConfirmedClose) {
  TrayRig rig;
  // Both requests go into one loop task, so the test cannot see an exit status between them.
  rig.on_loop([&] {
    rig.platform->on_menu("kel-do-exit");
    rig.tray->begin_exit();
  });
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.shell.exit_statuses.empty(); }));
  EXPECT_EQ(rig.shell.exit_statuses, std::vector<int>{0});
  auto phases = test::phase_events(rig.logs.path());
  // One started and one requested event; a second exit running in full would have logged its own
  // pair.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(test::text_of(phases[0], "outcome"), "started");
  EXPECT_EQ(json::write_compact(*phases[0].find("details")), R"({"deadline_seconds":20,"workers":"stop_requested"})");
  EXPECT_EQ(test::text_of(phases[1], "outcome"), "requested");
  EXPECT_EQ(json::write_compact(*phases[1].find("details")),
            R"({"fullscreen_views_closed":true,"player_close_observed":true,"workers":"stop_requested"})");
  EXPECT_TRUE(rig.gate->exiting());
  // After the exit began nothing reopens the window.
  rig.tray->request_show_main();
  rig.shell.drain();
  EXPECT_TRUE(rig.scripts().empty());
}

TEST(TrayExit, WorkersAreAskedToStopAtOnceAndWaitedForOnceThePlayerClosed) {
  TrayRig rig;
  rig.player->hold();
  rig.on_loop([&] { rig.tray->begin_exit(); });
  ASSERT_TRUE(test::wait_until_count([&] { return rig.player->waiting(); }));
  // The player is still held here, so the stop request does not wait for it, while the release of
  // the workers does.
  EXPECT_EQ(rig.steps(), std::vector<std::string>{"stops requested"});
  rig.player->release();
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.shell.exit_statuses.empty(); }));
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{"stops requested", "released"}));
}

TEST(TrayExit, ASilentPlayerEndsWithOneAfterItsWait) {
  TrayRig rig;
  rig.player->hold();
  rig.on_loop([&] { rig.tray->begin_exit(); });
  ASSERT_TRUE(test::wait_until_count([&] { return rig.player->waiting(); }));
  // Two sleep on the clock: the watchdog (20 s) and the wait for the player (8 s).
  rig.clock.wait_for_waiters(2);
  rig.clock.advance(8s);
  ASSERT_TRUE(test::wait_until_count([&] { return !rig.shell.exit_statuses.empty(); }));
  EXPECT_EQ(rig.shell.exit_statuses, std::vector<int>{1});
  auto phases = test::phase_events(rig.logs.path());
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(test::text_of(phases[1], "outcome"), "player_or_views_unknown");
  // 8 s is short of the watchdog's 20 s, so the exit ends by the ordinary route, with status 1
  // because the player's close was not confirmed.
  EXPECT_EQ(rig.forced_exit, -1);
}

TEST(TrayExit, TheWatchdogEndsABlockedExit) {
  TrayRig rig;
  rig.player->views_block = true;
  rig.player->hold();
  rig.on_loop([&] { rig.tray->begin_exit(); });
  ASSERT_TRUE(test::wait_until_count([&] { return rig.player->waiting(); }));
  // One sleeper is enough here, the watchdog. The held views keep the exit from its ordinary end,
  // so exit_statuses stays empty and only force_exit, with code 1, finishes it.
  rig.clock.wait_for_waiters(1);
  rig.clock.advance(20s);
  ASSERT_TRUE(test::wait_until_count([&] { return rig.forced_exit == 1; }));
  EXPECT_TRUE(rig.shell.exit_statuses.empty());
}
