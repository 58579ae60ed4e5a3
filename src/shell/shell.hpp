// The desktop program's shell, as every layer above it sees it: windows by label, tasks posted to the event
// loop, events emitted to the pages, script evaluation, managed states, one blocking pool and the exit.
//
// The interface holds no GTK: src/desktop implements it over GTK 3 and WebKitGTK, the browser-test host over
// loopback HTTP, and unit tests over fakes. The player, the commands and the tray work only through it.
//
// Threading: `Window` objects belong to the event loop; look them up and call them only there (from another
// thread, `post` or `post_and_wait` a task that does). `post`, `post_and_wait`, `emit`, `eval`, `exit`,
// `states` and `blocking_pool` may be called from any thread. Ownership: the shell owns its windows, states
// and pool for the life of the process; a `Window*` stays valid only during the task that looked it up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "shell/blocking_pool.hpp"
#include "shell/managed_states.hpp"

namespace keldo::shell {

// A monitor's work area (the screen minus panels), in logical pixels.
struct WorkArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The events the shell reports for a window, in the order the window system gives them. A resize and a move
// that arrive together (one configure notification) are reported as one `resized` event.
enum class WindowEventKind { close_requested, resized, moved, scale_factor_changed, focus_changed, destroyed };

struct WindowEvent {
  WindowEventKind kind;
};

// Operations on one window. Errors carry the window system's text; every call runs on the event loop.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual base::Result<void> set_inner_size(double width, double height) = 0;  // logical pixels
  virtual base::Result<void> set_position(double x, double y) = 0;            // logical pixels
  virtual base::Result<void> maximize() = 0;
  virtual base::Result<void> show() = 0;
  virtual base::Result<void> hide() = 0;
  virtual base::Result<void> unminimize() = 0;
  virtual base::Result<void> set_focus() = 0;
  virtual base::Result<void> set_fullscreen(bool on) = 0;

  virtual base::Result<bool> is_visible() = 0;
  virtual base::Result<bool> is_maximized() = 0;
  virtual base::Result<bool> is_minimized() = 0;
  virtual base::Result<bool> is_fullscreen() = 0;
  // Client-area size in physical pixels, and the factor that turns logical pixels into physical ones.
  virtual base::Result<std::pair<double, double>> inner_size_physical() = 0;
  virtual base::Result<double> scale_factor() = 0;
  // The work area of the monitor the window is on, or of the primary monitor; nothing when unknown.
  virtual std::optional<WorkArea> current_monitor_work_area() = 0;
  virtual std::optional<WorkArea> primary_monitor_work_area() = 0;
};

// A window made at run time (the overlay views) or declared at start (the main window).
struct WindowOptions {
  std::string label;
  std::string page;  // a path of the embedded front end, such as "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool visible = false;
  bool skip_taskbar = false;
  bool always_on_top = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // True on the event-loop thread.
  virtual bool on_event_loop() const = 0;
  // Runs `task` on the event loop, soon; never runs it inline, from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` now when called on the event loop, else posts it.
  void run_or_post(std::function<void()> task);

  // Runs `task` on the event loop and waits until it has run or `deadline` passed on `clock`. After a
  // time-out the task is dropped if it has not started (it never runs late). On the loop itself the task
  // runs inline.
  base::Result<void> post_and_wait(std::function<void()> task, base::SteadyTime deadline,
                                   const base::Clock& clock = base::system_clock());

  // The window with this label, or nullptr. Event loop only.
  virtual Window* window(std::string_view label) = 0;
  // Makes a window showing a page of the program's origin; fails when the label is taken. Event loop only.
  virtual base::Result<Window*> create_window(const WindowOptions& options) = 0;
  // Destroys the window with this label, if any. Event loop only.
  virtual void destroy_window(std::string_view label) = 0;

  // Delivers `event` with `payload` to the listeners of the pages: those of the window `target` only, or of
  // every window when none is named. A page hears only events it subscribed to through the bridge.
  virtual void emit(std::string_view event, const base::json::Value& payload,
                    std::optional<std::string> target = std::nullopt) = 0;

  // Evaluates `script` in the page of the window `label`. Fails only when that page is unreachable (no such
  // window, or it shows no page); what the script does or yields is not reported.
  virtual base::Result<void> eval(std::string_view label, std::string script) = 0;

  virtual ManagedStates& states() = 0;
  virtual BlockingPool& blocking_pool() = 0;

  // Ends the application with `status`: the event loop stops, the windows go, the log is flushed and the
  // process ends without running static destructors beside live threads. Does not return on the loop.
  virtual void exit(int status) = 0;
};

// A script ending in the value `undefined`, so evaluating it never asks the page to serialise a promise.
std::string script_without_value(std::string_view script);

// The script that hands `event` with `payload` to the listeners the page's bridge keeps.
std::string event_dispatch_script(std::string_view event, const base::json::Value& payload);

}  // namespace keldo::shell
