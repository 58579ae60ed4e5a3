// The fullscreen overlay: three small web views ("fs-top", "fs-bottom", "fs-panel") laid over the main window
// while it shows only the video, and the rules that bind every message between them and the main page to one
// session.
//
// Three numbers say what a message belongs to: the background gate's generation (the window went to the tray
// and back), the client handed out by `initialize` (the main page was loaded again) with a revision that never
// decreases, and the epoch of one session handed out by "start". A message that carries an old number is refused
// with a text and changes nothing.
//
// Locks: `lifecycle_lock` is taken first and held for a whole blocking part; `views_lock` may be taken while it is
// held, never the other way round. The data mutexes are each held alone for one read or update. No lock is held
// while waiting for the event loop, and code that runs on the event loop never waits for it. A lock whose holder
// failed inside it makes every later operation answer "Stato fullscreen non disponibile" ("Fullscreen non
// disponibile" for the lifecycle lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/breakable_mutex.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "player/fullscreen_layout.hpp"
#include "shell/background_gate.hpp"

namespace keldo::player {

// A native window (an X11 window id); 0 is none.
using NativeHandle = std::uint64_t;

// The page every view window shows.
inline constexpr const char* kOverlayPage = "player-fullscreen.html";

// The window that sent a command, as the native side knows it: never taken from the page.
struct FullscreenCaller {
  std::string label;
  base::Result<NativeHandle> handle = NativeHandle{0};
};

// What the overlay needs of the window system. The first group may be called from any thread; the second only
// from closures handed to `post`, which run on the event-loop thread.
class FullscreenWindows {
 public:
  virtual ~FullscreenWindows() = default;

  // Whether a window is registered under the label and not destroyed.
  virtual bool exists(std::string_view label) = 0;
  virtual base::Result<NativeHandle> native_handle(std::string_view label) = 0;
  // The window a native window is owned by (transient for).
  virtual base::Result<NativeHandle> window_owner(NativeHandle window) = 0;
  // The main window's state.
  virtual base::Result<bool> main_fullscreen() = 0;
  virtual base::Result<bool> main_visible() = 0;
  virtual base::Result<bool> main_minimised() = 0;
  virtual base::Result<OwnerGeometry> main_geometry() = 0;
  // A view window with that label over "player-fullscreen.html", owned by `owner`, 640 × 100 at first, hidden.
  virtual base::Result<void> create_view(std::string_view label, NativeHandle owner) = 0;
  // Destroys the window without a close request.
  virtual base::Result<void> destroy_view(std::string_view label) = 0;
  virtual base::Result<void> evaluate_script(std::string_view label, const std::string& script) = 0;
  // Emits a page event to the window labelled "main" alone.
  virtual base::Result<void> emit_to_main(std::string_view event, const base::json::Value& payload) = 0;
  // Shows or hides the pointer over the video surface; epoch 0 is outside every session.
  virtual void set_surface_pointer_state(std::uint64_t epoch, bool hidden) = 0;
  // Gives the keyboard focus to the calling window's web page; the outcome does not matter.
  virtual void focus_player_interface(std::string_view label) = 0;
  // Hands the step to the event-loop thread; false when it will not run there.
  virtual bool post(std::function<void()> step) = 0;

  // Event-loop thread only.
  virtual base::Result<void> set_window_pos(NativeHandle window, const ViewRect& device, double scale) = 0;
  virtual bool is_window(NativeHandle window) = 0;
  virtual NativeHandle foreground_window() = 0;
  virtual void set_focus(NativeHandle window) = 0;
  virtual NativeHandle focused_window() = 0;
  virtual bool is_child(NativeHandle parent, NativeHandle child) = 0;
  // The video surface's window, 0 while there is none.
  virtual NativeHandle surface_window() = 0;
};

struct FullscreenSession {
  bool active = false;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::map<ViewRole, std::uint64_t> last_sequence;
  std::uint64_t epoch_counter = 0;
};

struct FullscreenInterface {
  std::uint64_t client = 0;
  std::uint64_t revision = 0;
};

struct ViewReadiness {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::set<ViewRole> connected;
};

struct FullscreenOptions {
  // The longest wait for a step on the event loop (placing, focusing, each round of checking the close).
  std::chrono::nanoseconds event_loop_wait = std::chrono::seconds(3);
  // How long closed views may take to disappear, and the pause between two checks.
  std::chrono::nanoseconds close_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds close_poll = std::chrono::milliseconds(20);
  // How long `ready` waits for the three views to connect.
  std::chrono::nanoseconds ready_wait = std::chrono::seconds(5);
  const base::Clock* clock = &base::system_clock();
};

// Ends a session: inactive, no recorded intent sequence; the epoch counter rises (it stays at its largest value).
void reset_view_sequences(FullscreenSession& session);
// Begins one: the new (generation, epoch), or none when the epochs ran out.
std::optional<std::pair<std::uint64_t, std::uint64_t>> begin_view_epoch(FullscreenSession& session,
                                                                          std::uint64_t generation);
// Whether a view in that role may send an intent of that kind.
bool intent_kind_allowed(ViewRole role, std::string_view kind);
// The decimal text of a generation, client or epoch: digits with one optional leading "+", within 64 bits;
// "Generazione non valida" otherwise.
base::Result<std::uint64_t> parse_generation(const base::json::Value* text);

// The managed state, made once by the desktop program and kept until it ends. Every member is thread-safe.
class Views {
 public:
  Views(FullscreenWindows& windows, std::shared_ptr<shell::BackgroundGate> gate, FullscreenOptions options = {});

  // The main page's commands. Each runs its whole course on the calling thread, which must not be the event loop.
  // {"client"}
  base::Result<base::json::Value> initialize(const FullscreenCaller& caller, const base::json::Value& args);
  // "start", "stop", "show", "hide", "position" and the focus operations.
  base::Result<base::json::Value> lifecycle(const FullscreenCaller& caller, const base::json::Value& args);
  // Null once the three views of the session connected.
  base::Result<base::json::Value> ready(const FullscreenCaller& caller, const base::json::Value& args);

  // The event-loop commands.
  // A view's greeting: {"epoch", "playback", "snapshot"}.
  base::Result<base::json::Value> connect(const FullscreenCaller& caller);
  // A view's intent, forwarded to "main" as `fullscreen-intent`.
  base::Result<base::json::Value> intent(const FullscreenCaller& caller, const base::json::Value& args);
  // The main page's snapshot, dispatched into each view.
  base::Result<base::json::Value> snapshot(const FullscreenCaller& caller, const base::json::Value& args);
  // Gives the keyboard focus back to the caller's page while its generation is current.
  base::Result<base::json::Value> focus_interface(const FullscreenCaller& caller, const base::json::Value& args);

  // The exit path, from its own thread: ends the session at once, then closes the views.
  base::Result<void> end_for_exit();
  // Destroys the views that exist and waits until they are gone. Callers hold `lifecycle_lock`.
  base::Result<void> close_fullscreen_views();

  // Test hooks: mark a lock as a holder that failed inside it would leave it.
  enum class Lock { session, interface, readiness, last_snapshot, views, lifecycle };
  void break_lock(Lock which);
  std::uint64_t snapshot_sequence() const { return snapshot_sequence_.load(); }

 private:
  base::Result<void> gate_open(std::uint64_t generation) const;
  base::Result<void> check_interface(std::uint64_t client);
  base::Result<void> check_operation(std::uint64_t client, std::uint64_t revision);
  base::Result<void> check_playback(std::uint64_t generation, std::uint64_t epoch);
  base::Result<ViewRole> verify_view(const FullscreenCaller& caller);
  base::Result<ViewRole> verify_view_label(std::string_view label);
  // Ends the session and forgets its readiness and snapshot; the caller holds `views_lock`.
  base::Result<void> end_session();
  base::Result<base::json::Value> start(std::uint64_t client, std::uint64_t revision, std::uint64_t generation);
  base::Result<void> open_views(std::uint64_t client, std::uint64_t revision, std::uint64_t generation,
                                std::uint64_t epoch);
  base::Result<void> layout(std::uint64_t client, std::uint64_t revision, std::uint64_t generation,
                            std::uint64_t epoch, bool panel, bool visible, int pointer_mode);
  base::Result<void> route_focus(std::uint64_t generation, std::uint64_t epoch, std::string_view target, bool last);
  // Runs the step on the event loop and waits at most `wait` for its answer; none when it gave none in time.
  std::optional<base::Result<bool>> on_event_loop(std::function<base::Result<bool>()> step,
                                                  std::chrono::nanoseconds wait);

  FullscreenWindows& windows_;
  std::shared_ptr<shell::BackgroundGate> gate_;
  FullscreenOptions options_;

  base::BreakableMutex<FullscreenSession> session_;
  base::BreakableMutex<FullscreenInterface> interface_;
  std::atomic<std::uint64_t> snapshot_sequence_{0};
  base::BreakableMutex<std::optional<base::json::Value>> last_snapshot_;
  base::BreakableMutex<std::optional<ViewReadiness>> readiness_;
  std::condition_variable readiness_changed_;
  base::BreakableMutex<std::monostate> views_lock_;
  base::BreakableMutex<std::monostate> lifecycle_lock_;
};

}  // namespace keldo::player
