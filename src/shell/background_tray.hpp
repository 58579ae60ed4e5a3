// Close to the tray and back, and the program's exit: the notification-area icon's menu, the one thread
// "kel-do-tray-transition" that performs suspends, reopens and the final close one at a time, the page
// handshake, and the ordered exit with its watchdog.
//
// Closing the main window is never a plain hide: under one deadline (10 s) the tray must confirm the icon, the
// gate closes, the page acknowledges the suspend with its token, external openings drain, the player pauses and
// hides its surface, the icon is confirmed once more and only then the window hides on the event loop. Any
// failure leaves the window open, reopens the gate, tells the page the window is live again and shows an Italian
// message there. Every request advances the transition generation, so an older transition in progress gives up at
// its next check.
//
// Works against the shell interface, a tray platform and a player link only (no GTK here); the desktop program
// and the browser-test host both run it. Lock order while hiding the window: the transition lock, then the gate's
// lock, then the tray registry. Every wait is bounded by its deadline on the injected clock, except the wait for
// the next command and the visibility query, which waits for the event loop. Thread-safe; the object must outlive
// the threads it starts (the program keeps it for the whole run).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/breakable_mutex.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "shell/background_gate.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::shell {

inline constexpr std::string_view kTrayIconId = "kel-do-tray";
inline constexpr std::string_view kTrayOpenId = "kel-do-open";
inline constexpr std::string_view kTrayExitId = "kel-do-exit";

class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
};

// What the notification area says of the icon: shown, not settled yet (an icon still registering), or absent.
enum class TrayConfirmation { shown, pending, absent };

// The notification-area icon as the platform gives it.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // Event loop only: the icon "kel-do-tray" with the entries "Apri Kel-Do" and "Esci"; `on_menu` receives the
  // id of a chosen entry on the event loop.
  virtual base::Result<std::shared_ptr<TrayIconHandle>> create(std::function<void(std::string_view id)> on_menu) = 0;
  // Any thread, under the registry's lock: the icon with this id, or nothing.
  virtual std::shared_ptr<TrayIconHandle> find(std::string_view id) = 0;
  // Event loop only: whether the notification area confirms that it shows the icon now.
  virtual TrayConfirmation confirm_shown(TrayIconHandle& icon) = 0;
};

// What the tray and the exit need of the player. A build without a player uses `no_player()`.
class PlayerLink {
 public:
  virtual ~PlayerLink() = default;
  // Asks the player to pause for a close with the closing gate generation: true once paused, false while not
  // yet paused; waits for the player's answer.
  virtual base::Result<bool> pause_for_close(std::uint64_t gate_generation) = 0;
  virtual base::Result<void> hide_surface(std::uint64_t gate_generation) = 0;
  // Sends the close action; true when the player answered a closed snapshot without a progress error.
  virtual base::Result<bool> close() = 0;
  // Ends the fullscreen session (sequences reset, readiness and snapshot cleared, pointer shown) and closes the
  // overlay views.
  virtual base::Result<void> close_fullscreen_views() = 0;
};

// Nothing plays in a build without a player: pause answers paused, hide and the views close succeed, and close
// answers a closed snapshot.
std::shared_ptr<PlayerLink> no_player();

struct TrayTimings {
  std::chrono::nanoseconds transition = std::chrono::seconds(10);
  std::chrono::nanoseconds pause_poll = std::chrono::milliseconds(50);
  std::chrono::nanoseconds exit_deadline = std::chrono::seconds(20);
  std::chrono::nanoseconds player_close_wait = std::chrono::seconds(8);
  std::chrono::nanoseconds gate_rollback = std::chrono::seconds(1);
  // How often a probe asks again while the icon is still registering.
  std::chrono::nanoseconds probe_retry = std::chrono::milliseconds(100);
};

enum class TrayCommandCode { suspend = 0, reopen = 1, exit = 2 };
struct TrayCommand {
  TrayCommandCode code;
  std::uint64_t generation = 0;  // suspend only
};

struct TrayTransition {
  bool active = true;
  std::uint64_t generation = 0;
};

struct RendererBarrier {
  std::string token;
  std::shared_ptr<base::Channel<bool>> ack;
};

// The tray's managed state.
struct Control {
  std::shared_ptr<base::Channel<TrayCommand>> commands = std::make_shared<base::Channel<TrayCommand>>();
  base::BreakableMutex<std::optional<RendererBarrier>> renderer_barrier;
  std::atomic<std::uint64_t> token_counter{0};
  std::atomic<bool> tray_ready{false};
  base::BreakableMutex<TrayTransition> transition;
  base::BreakableMutex<std::shared_ptr<TrayIconHandle>> tray_icon;
};

// The page scripts of the handshake, byte for byte.
std::string tray_suspend_script(std::string_view token, std::uint64_t gate_generation);
std::string tray_resume_script(std::uint64_t gate_generation);
std::string tray_error_script(std::string_view message);

struct BackgroundTrayOptions {
  const base::Clock* clock = &base::system_clock();
  TrayTimings timings;
  // Raises the library's own exit flag (base's by default).
  std::function<void()> raise_library_exit;
  // Ends the process at once, the watchdog's way (`_exit` by default).
  std::function<void(int)> force_exit;
  // The background workers' part of the exit: asked to stop as it begins, waited for once the player closed.
  std::function<void()> request_worker_stops;
  std::function<void()> release_workers;
};

class BackgroundTray {
 public:
  BackgroundTray(Shell& shell, std::shared_ptr<Control> control, std::shared_ptr<BackgroundGate> gate,
                 std::shared_ptr<TrayPlatform> platform, std::shared_ptr<PlayerLink> player,
                 storage::DiagnosticOperation diagnostics, BackgroundTrayOptions options = {});
  ~BackgroundTray();
  BackgroundTray(const BackgroundTray&) = delete;
  BackgroundTray& operator=(const BackgroundTray&) = delete;

  Control& control() { return *control_; }
  BackgroundGate& gate() { return *gate_; }
  bool exiting() const { return exiting_.load(); }
  bool fallback_shown() const { return fallback_shown_.load(); }

  // Starts "kel-do-tray-transition"; false when the thread cannot start.
  bool start_coordinator();
  // Event loop: makes the icon and stores it; success shows as `tray_ready`.
  void create_tray_icon();
  // Event loop: the icon's menu handler (ids compared byte for byte).
  void on_menu(std::string_view id);
  std::shared_ptr<TrayIconHandle> find_tray_icon();
  // Any thread but the event loop: whether the tray confirms the icon for transition `g` before `deadline`.
  bool start_tray_shell_probe(std::uint64_t g, base::SteadyTime deadline);

  std::pair<bool, std::uint64_t> transition_advance();
  bool transition_is_current(std::uint64_t g);
  void request_show_main();

  // Event loop: the main window's close request after its geometry was saved.
  void on_close_request();

  void dispatch_tray_error(std::string_view message);
  base::Result<void> confirm_reopen();
  void show_main_as_fallback();
  void notify_tray_fallback();
  // Starts "kel-do-initial-tray" (start in the tray); false when it cannot start.
  bool start_initial_handoff();

  // The command `tray_renderer_ack`: null on success, "Barriera non disponibile" or "Barriera non più corrente".
  base::Result<void> renderer_ack(std::string_view token);
  // The exit path: from "Esci" and `tray_exit`, on the event loop; returns at once and runs once. It ends with 0
  // when the player and the views confirmed their close, else 1; `status` fixes the end status instead (an exit
  // for the update setup succeeded whatever the player could confirm). The watchdog still ends a hung exit with 1.
  void begin_exit(std::optional<int> status = std::nullopt);

 private:
  void coordinator(std::shared_ptr<base::Channel<TrayCommand>> commands);
  void suspend(std::uint64_t g);
  void reopen();
  void finish_exit();
  void initial_handoff();
  void restore();
  std::chrono::nanoseconds time_until(base::SteadyTime deadline) const;
  bool main_exists();
  // Runs `task` on the event loop and waits until `deadline`; false when it did not run in time.
  bool on_loop(std::function<void()> task, base::SteadyTime deadline);
  bool eval_main(const std::string& script);
  // For waits on the event loop that have no limit of their own.
  base::SteadyTime far_deadline() const;

  Shell& shell_;
  std::shared_ptr<Control> control_;
  std::shared_ptr<BackgroundGate> gate_;
  std::shared_ptr<TrayPlatform> platform_;
  std::shared_ptr<PlayerLink> player_;
  storage::DiagnosticOperation diagnostics_;
  const base::Clock& clock_;
  TrayTimings timings_;
  std::function<void()> raise_library_exit_;
  std::function<void()> request_worker_stops_;
  std::function<void()> release_workers_;
  std::function<void(int)> force_exit_;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> fallback_shown_{false};
  std::optional<int> exit_status_;  // set once by begin_exit, before the threads that read it start

  // The threads that use this object; joined (after being told to stop) when it goes.
  std::mutex threads_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread coordinator_thread_;
  std::thread handoff_thread_;
  std::thread watchdog_thread_;
  std::thread fallback_thread_;
};

}  // namespace keldo::shell
