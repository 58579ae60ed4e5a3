// page_host: the desktop page served as kel-do-desktop serves it, for the browser tests.
//
//   page_host [--dispatch [--follow] [--player [--vlc-arg ARG]... [--program-dir DIR] [--start-in-tray]
//             [--no-tray-icon]]]
//
// The embedded ui/ answers through the shell's own asset handler (same rows, policy, digests and style nonces)
// over plain HTTP on 127.0.0.1 at a port the kernel picks. Prints "page_host <port> <token>" once it listens and
// runs until its standard input closes, so a test that dies takes the host with it.
//
// With --dispatch page commands run through the program's own `invoke_command` with the managed states
// kel-do-desktop registers, on an event loop of the host's own, after the shell's grants for the calling window's
// label, over the data root and network settings of its environment (none of the desktop's set-up: no tray or
// follow scheduler, unless --follow starts the follower as the desktop's set-up does).
//
// With --player the player and the tray are wired as the desktop's set-up wires them (the real player host, libVLC
// on dummy outputs with no window, the tray coordinator over the library's gate), so tokens and generations are the
// program's. The video surface is the host's: it logs every placement, pointer state and focus request under the
// window "surface", and input fed to it leaves as the desktop surface's own `player-surface` events. The tray icon
// is the host's too: present, or absent from the notification area when the test says so. --vlc-arg appends a
// libVLC option; --program-dir names the folder the player looks for its bundled runtime in. --start-in-tray starts
// as the desktop's `--start-in-tray` does (the gate closed first, then the hand-off of the window to the tray);
// --no-tray-icon leaves the icon out of the notification area from the start.
//
// The windows are the host's (on a 1920 × 1080 monitor; fullscreen covers it). With --player the fullscreen
// overlay's three view windows ("fs-top", "fs-bottom", "fs-panel", owned by "main", on player-fullscreen.html) are
// made, placed, focused and destroyed as the player asks, each step logged under the window; the test's browser
// does what the requests path tells it: opens a view's page under its label, closes it, brings it to the front and
// sizes it to where the window was laid. A window's pages go with it.
//
// Paths under /__host/ are the host's own and need the token as the "token" query parameter; the rest are the
// page's files. The host's paths (answers are JSON unless said otherwise):
//   GET  open?label=L[&window=W]    a page of window L: {"page": P}; P names the label in the calls below.
//                                   With W, the page of the window with handle W that the program made: 404
//                                   when that window is gone
//   GET  requests?after=N           waits (up to 20 s) for what the windows ask of the browser from the N-th
//                                   on: {"next": M, "requests": [{"op": "open"|"close"|"focus"|"place", "label",
//                                   "window", ...}]} ("open" names the "page" and its "width" and "height",
//                                   "place" the window's "x", "y", "width" and "height")
//   POST invoke?page=P[&order=N]  {"name","args"}   one call from page P: {"ok": V} or {"err": T}; the call
//                                   numbered N (from 0) is handed on only after the page's calls before it.
//                                   Without P the body's "label" names the window (default "main").
//   GET  scripts?page=P&after=N     waits (up to 20 s) for scripts the program evaluates in P's window, events
//                                   included: {"next": M, "scripts": [...]}
//   POST hold?command=C             the next call of C runs, but its answer waits for a release: {"hold": H}
//   GET  reached?hold=H             waits (up to 20 s) until the held call arrived: {"seq": S, "args": A}, else 408
//   POST release?hold=H[&fail=T]    answers the held call with its own answer, or fails it with T
//   POST dispatch?label=L&event=E  {detail}   the program dispatches the DOM event E into L's page
//   POST emit?event=E[&label=L]  {payload}     the shell emits E to the pages (of window L) listening to it
//   GET  log                        {"invocations": [...], "replies": [...], "windows": [...], "events": [...]}
//                                   (events: every emission {"event","payload","label"}, in order)
//   POST replay?event=N             emits the N-th recorded emission (from 0) again, as it went out
//   POST surface  {kind, detail, shift}   input on the video surface (--player)
//   POST close                      the main window's close button, as the desktop handles it (--player)
//   POST size?label=L&width=W&height=H   the window system gives window L that inner size (the browser's
//                                   page of it is sized along, through the requests path)
//   POST tray?present=0|1           the notification area shows the icon, or not (--player)
//   POST tray-menu?id=I             a choice in the icon's menu ("kel-do-open", "kel-do-exit") (--player)
//   GET  access?label=L&command=C   the shell's grants alone: 204, or 403 with the refusal text
//
// Files are opened with the default application of the environment's XDG folders, as the desktop opens them.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/personal.hpp"
#include "commands/states.hpp"
#include "desktop/embedded_ui.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "player/fullscreen_commands.hpp"
#include "player/program_wiring.hpp"
#include "player/video_surface.hpp"
#include "shell/assets.hpp"
#include "shell/commands.hpp"
#include "shell/library_jobs.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"
#include "task_loop.hpp"
#include "test_http_server.hpp"

namespace {

using namespace keldo;
namespace json = base::json;
using namespace std::chrono_literals;

constexpr auto kLongWait = 20s;

std::string random_token() {
  // The style nonce is already 128 random bits; its base64 letters are made safe for a query string.
  std::string token = shell::make_style_nonce();
  for (char& c : token)
    if (c == '+' || c == '/' || c == '=') c = 'x';
  return token;
}

// What the host saw, for the tests to read back.
class Journal {
 public:
  std::uint64_t invocation(const std::string& name, const json::Value& args, const std::string& label) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = ++seq_;
    json::Object entry;
    entry.push_back("seq", seq);
    entry.push_back("name", name);
    entry.push_back("args", args);
    entry.push_back("label", label);
    invocations_.push_back(std::move(entry));
    return seq;
  }
  void reply(std::uint64_t seq, const std::string& name, const json::Value& answer) {
    std::lock_guard lock(mutex_);
    json::Object entry;
    entry.push_back("seq", seq);
    entry.push_back("name", name);
    for (const auto& [key, value] : *answer.as_object()) entry.push_back(key, value);
    replies_.push_back(std::move(entry));
  }
  void window(const std::string& label, const std::string& op, json::Value detail = nullptr) {
    std::lock_guard lock(mutex_);
    json::Object entry;
    entry.push_back("window", label);
    entry.push_back("op", op);
    if (!detail.is_null()) entry.push_back("detail", std::move(detail));
    windows_.push_back(std::move(entry));
  }
  void event(std::string_view name, const json::Value& payload, const std::optional<std::string>& target) {
    std::lock_guard lock(mutex_);
    json::Object entry;
    entry.push_back("event", std::string(name));
    entry.push_back("payload", payload);
    entry.push_back("label", target ? json::Value(*target) : json::Value());
    events_.push_back(std::move(entry));
  }
  // The N-th emission: its name, payload and target.
  std::optional<std::tuple<std::string, json::Value, std::optional<std::string>>> recorded(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (index >= events_.size()) return std::nullopt;
    const json::Value& entry = events_[index];
    std::optional<std::string> target;
    if (const json::Value* label = entry.find("label"); label && label->is_string()) target = *label->as_string();
    return std::tuple{*entry.find("event")->as_string(), *entry.find("payload"), target};
  }
  std::string write() {
    std::lock_guard lock(mutex_);
    json::Object all;
    all.push_back("invocations", invocations_);
    all.push_back("replies", replies_);
    all.push_back("windows", windows_);
    all.push_back("events", events_);
    return json::write_compact(all);
  }

 private:
  std::mutex mutex_;
  std::uint64_t seq_ = 0;
  json::Array invocations_;
  json::Array replies_;
  json::Array windows_;
  json::Array events_;
};

Journal g_journal;

// The screen the windows stand on: a full-HD monitor whose work area leaves a 40 pixel panel at the bottom.
constexpr double kMonitorWidth = 1920;
constexpr double kMonitorHeight = 1080;
constexpr double kPanelHeight = 40;

// Told, on the event loop, when the window system moved or resized a window.
std::function<void(const std::string& label)> g_window_moved;

// A window as the native side knows it: its state is what the operations made of it, each one logged. Its handle
// is the id the window system gave it, never reused.
class HostWindow final : public shell::Window {
 public:
  struct Rect {
    double x = 0, y = 0, width = 1280, height = 800;
  };
  explicit HostWindow(std::string label, bool visible = true) : label_(std::move(label)), visible_(visible) {}
  const std::string& label() const override { return label_; }

  base::Result<void> set_inner_size(double width, double height) override {
    rect_.width = width;
    rect_.height = height;
    return moved("set_inner_size", json::Array{width, height});
  }
  base::Result<void> set_position(double x, double y) override {
    rect_.x = x;
    rect_.y = y;
    return moved("set_position", json::Array{x, y});
  }
  base::Result<void> maximize() override {
    maximized_ = true;
    return log("maximize");
  }
  base::Result<void> show() override {
    visible_ = true;
    return log("show");
  }
  base::Result<void> hide() override {
    visible_ = false;
    return log("hide");
  }
  base::Result<void> unminimize() override {
    minimized_ = false;
    return log("unminimize");
  }
  base::Result<void> set_focus() override { return log("set_focus"); }
  // Fullscreen covers the monitor; leaving it gives the window its place back.
  base::Result<void> set_fullscreen(bool on) override {
    if (on == fullscreen_) return log("set_fullscreen", on);
    if (on) {
      windowed_ = rect_;
      rect_ = Rect{0, 0, kMonitorWidth, kMonitorHeight};
    } else {
      rect_ = windowed_;
    }
    fullscreen_ = on;
    return moved("set_fullscreen", on);
  }
  base::Result<bool> is_visible() override { return visible_; }
  base::Result<bool> is_maximized() override { return maximized_; }
  base::Result<bool> is_minimized() override { return minimized_; }
  base::Result<bool> is_fullscreen() override { return fullscreen_; }
  base::Result<std::pair<double, double>> inner_size_physical() override {
    return std::pair{rect_.width, rect_.height};
  }
  base::Result<double> scale_factor() override { return 1.0; }
  std::optional<shell::WorkArea> current_monitor_work_area() override { return work_area(); }
  std::optional<shell::WorkArea> primary_monitor_work_area() override { return work_area(); }

  std::uint64_t handle() const { return handle_; }
  const Rect& rect() const { return rect_; }
  // The window this one is transient for (0: none).
  std::uint64_t owner = 0;
  // Where the window system laid the window, in logical pixels, and whether it shows.
  void place(const Rect& rect, bool visible) {
    rect_ = rect;
    visible_ = visible;
    json::Object detail;
    detail.push_back("x", rect.x);
    detail.push_back("y", rect.y);
    detail.push_back("w", rect.width);
    detail.push_back("h", rect.height);
    detail.push_back("visible", visible);
    (void)log("place", json::Value(std::move(detail)));
  }

 private:
  static shell::WorkArea work_area() { return shell::WorkArea{0, 0, kMonitorWidth, kMonitorHeight - kPanelHeight}; }
  base::Result<void> log(const char* op, json::Value detail = nullptr) {
    g_journal.window(label_, op, std::move(detail));
    return {};
  }
  base::Result<void> moved(const char* op, json::Value detail) {
    (void)log(op, std::move(detail));
    if (g_window_moved) g_window_moved(label_);
    return {};
  }
  static inline std::atomic<std::uint64_t> next_handle_{0x400001};
  std::string label_;
  std::uint64_t handle_ = next_handle_++;
  bool visible_;
  bool maximized_ = false;
  bool minimized_ = false;
  bool fullscreen_ = false;
  Rect rect_;
  Rect windowed_;
};

// One page the test has open: the window it belongs to, the events it listens to and the scripts waiting for it.
struct HostPage {
  std::string label;
  std::set<std::string> listened;
  std::vector<std::string> scripts;
  std::uint64_t dispatched = 0;  // calls of this page handed on so far, in the page's order
};

// The event loop is a thread of its own; pages and windows are read there, and under the lock by the HTTP side.
class HostShell final : public shell::Shell {
 public:
  bool on_event_loop() const override { return loop_.on_loop(); }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  shell::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  base::Result<shell::Window*> create_window(const shell::WindowOptions& options) override {
    if (windows_.contains(options.label)) return base::fail("window label taken: " + options.label);
    json::Object detail;
    detail.push_back("page", options.page);
    detail.push_back("title", options.title);
    detail.push_back("visible", options.visible);
    g_journal.window(options.label, "create", std::move(detail));
    auto& made = windows_[options.label];
    made = std::make_unique<HostWindow>(options.label, options.visible);
    {
      std::lock_guard lock(mutex_);
      made_.insert(options.label);
    }
    return made.get();
  }
  // The window's pages go with it: nothing more reaches them, and nothing they send is handed on.
  void destroy_window(std::string_view label) override {
    if (windows_.erase(std::string(label)) == 0) return;
    g_journal.window(std::string(label), "destroy");
    std::lock_guard lock(mutex_);
    made_.erase(std::string(label));
    std::erase_if(pages_, [&](const auto& entry) { return entry.second.label == label; });
    wake_.notify_all();
  }
  void emit(std::string_view event, const json::Value& payload, std::optional<std::string> target) override {
    g_journal.event(event, payload, target);
    const std::string script = shell::event_dispatch_script(event, payload);
    std::lock_guard lock(mutex_);
    for (auto& [token, page] : pages_) {
      if (target && *target != page.label) continue;
      if (!page.listened.contains(std::string(event))) continue;
      page.scripts.push_back(script);
    }
    wake_.notify_all();
  }
  base::Result<void> eval(std::string_view label, std::string script) override {
    std::lock_guard lock(mutex_);
    bool reached = false;
    for (auto& [token, page] : pages_) {
      if (page.label != label) continue;
      page.scripts.push_back(shell::script_without_value(script));
      reached = true;
    }
    // A window the program made whose page the test has not opened yet is still loading it: nothing runs.
    if (!reached && !made_.contains(std::string(label))) return base::fail("no page in window " + std::string(label));
    wake_.notify_all();
    return {};
  }
  shell::ManagedStates& states() override { return states_; }
  shell::BlockingPool& blocking_pool() override { return pool_; }
  void exit(int status) override {
    g_journal.window(std::string(shell::kMainWindowLabel), "exit", status);
  }

  // A page for window `label`; the window appears (shown) the first time one of its pages opens. With `handle`
  // the page is that window's, which the program made: none when it is gone or another one holds the label.
  std::optional<std::string> open_page(const std::string& label, std::optional<std::uint64_t> handle = std::nullopt) {
    std::string token = random_token();
    bool opened = false;
    run_on_loop([&] {
      auto it = windows_.find(label);
      if (handle) {
        if (it == windows_.end() || it->second->handle() != *handle) return;
      } else if (it == windows_.end()) {
        windows_[label] = std::make_unique<HostWindow>(label);
      }
      // Registered on the loop, so a destruction that follows takes this page with it.
      std::lock_guard lock(mutex_);
      pages_[token].label = label;
      opened = true;
    });
    if (!opened) return std::nullopt;
    g_journal.window(label, "open");
    return token;
  }
  // What the window stand-in asks of the test's browser, in order: {"op": "open"|"close"|"focus"|"place", ...}.
  void request(json::Value what) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(what));
    wake_.notify_all();
  }
  std::pair<std::size_t, std::vector<json::Value>> requests(std::size_t after) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kLongWait, [&] { return stopping_ || requests_.size() > after; });
    std::vector<json::Value> out;
    for (std::size_t i = after; i < requests_.size(); ++i) out.push_back(requests_[i]);
    return {requests_.size(), out};
  }
  std::optional<std::string> page_label(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(token);
    if (it == pages_.end()) return std::nullopt;
    return it->second.label;
  }
  void subscribe(const std::string& token, const std::string& event, bool on) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(token);
    if (it == pages_.end()) return;
    if (on) it->second.listened.insert(event);
  }
  // The shell hands a page's calls on in the order the page made them; each HTTP request says its place. A page
  // whose window went waits no more.
  void wait_turn(const std::string& token, std::uint64_t order) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kLongWait, [&] {
      auto it = pages_.find(token);
      return stopping_ || it == pages_.end() || it->second.dispatched >= order;
    });
  }
  void end_turn(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (auto it = pages_.find(token); it != pages_.end()) ++it->second.dispatched;
    wake_.notify_all();
  }
  // The scripts for the page from index `after` on, waiting a while for the first one; none once the page went.
  std::pair<std::size_t, std::vector<std::string>> scripts(const std::string& token, std::size_t after) {
    std::unique_lock lock(mutex_);
    auto it = pages_.find(token);
    if (it == pages_.end()) return {after, {}};
    wake_.wait_for(lock, kLongWait, [&] {
      it = pages_.find(token);
      return stopping_ || it == pages_.end() || it->second.scripts.size() > after;
    });
    if (it == pages_.end()) return {after, {}};
    const auto& all = it->second.scripts;
    std::vector<std::string> out;
    for (std::size_t i = after; i < all.size(); ++i) out.push_back(all[i]);
    return {all.size(), out};
  }

  void run_on_loop(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    while (finished.wait_for(200ms) != std::future_status::ready)
      if (stopping()) return;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
    }
    loop_.stop();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<HostWindow>> windows_;  // event loop only
  std::map<std::string, HostPage> pages_;
  std::set<std::string> made_;  // labels of the windows the program made
  std::vector<json::Value> requests_;
  shell::ManagedStates states_;
  shell::BlockingPool pool_;
  test::TaskLoop loop_;  // last: it starts once everything above exists
};

// The player's video surface without a window: libVLC gets none (its output is the dummy one), and every step the
// player asks of the surface is logged as the window "surface". Event loop only, as the desktop's.
class HostSurface final : public player::VideoSurface {
 public:
  explicit HostSurface(shell::Shell& emitter) : emitter_(emitter) {}
  base::Result<std::uint32_t> ensure(shell::Window&) override { return std::uint32_t{0}; }
  base::Result<double> page_scale(shell::Window&) override { return 1.0; }
  base::Result<std::pair<double, double>> page_size(shell::Window& main) override { return main.inner_size_physical(); }
  void place(const player::StagePlacement& placement) override {
    json::Object detail;
    detail.push_back("visible", placement.visible);
    detail.push_back("x", placement.x);
    detail.push_back("y", placement.y);
    detail.push_back("w", placement.w);
    detail.push_back("h", placement.h);
    g_journal.window("surface", "place", json::Value(std::move(detail)));
  }
  void set_pointer_state(std::uint64_t epoch, bool hidden) override {
    json::Object detail;
    detail.push_back("epoch", epoch);
    detail.push_back("hidden", hidden);
    g_journal.window("surface", "pointer", json::Value(std::move(detail)));
  }
  void focus_main() override { g_journal.window("surface", "focus_main"); }
  // Input on the surface: the event the desktop's surface emits for it.
  void input(json::Value payload) {
    g_journal.window("surface", "input", payload);
    emitter_.emit("player-surface", payload, std::nullopt);
  }

 private:
  shell::Shell& emitter_;
};

// The fullscreen overlay's windows as the player asks them of the window system, over the host's windows: a view
// is a window the host makes under its label, showing the overlay page, which the test's browser opens when the
// host asks for it (and closes, focuses and sizes likewise). What counts as the foreground is the window the last
// focus went to, "main" at first; the video surface is a child of "main" with a handle of its own.
class HostOverlayWindows final : public player::FullscreenWindows {
 public:
  HostOverlayWindows(HostShell& shell, std::shared_ptr<player::PlayerState> player)
      : shell_(shell), player_(std::move(player)) {}

  bool exists(std::string_view label) override {
    auto found = on_loop<bool>([&]() -> base::Result<bool> { return find(label) != nullptr; });
    return found && *found;
  }
  base::Result<player::NativeHandle> native_handle(std::string_view label) override {
    return on_loop<player::NativeHandle>([&]() -> base::Result<player::NativeHandle> {
      HostWindow* window = find(label);
      if (window == nullptr) return base::fail("window " + std::string(label) + " not found");
      return window->handle();
    });
  }
  base::Result<player::NativeHandle> window_owner(player::NativeHandle handle) override {
    return on_loop<player::NativeHandle>([&]() -> base::Result<player::NativeHandle> {
      HostWindow* window = by_handle(handle);
      if (window == nullptr) return base::fail("invalid window handle");
      if (window->owner == 0) return base::fail("the window has no owner");
      return window->owner;
    });
  }
  base::Result<bool> main_fullscreen() override {
    return on_main([](HostWindow& main) { return main.is_fullscreen(); });
  }
  base::Result<bool> main_visible() override {
    return on_main([](HostWindow& main) { return main.is_visible(); });
  }
  base::Result<bool> main_minimised() override {
    return on_main([](HostWindow& main) { return main.is_minimized(); });
  }
  base::Result<player::OwnerGeometry> main_geometry() override {
    return on_loop<player::OwnerGeometry>([&]() -> base::Result<player::OwnerGeometry> {
      HostWindow* main = find(shell::kMainWindowLabel);
      if (main == nullptr) return base::fail("main window not found");
      const HostWindow::Rect& rect = main->rect();
      player::OwnerGeometry geometry;
      geometry.x = static_cast<std::int32_t>(rect.x);
      geometry.y = static_cast<std::int32_t>(rect.y);
      geometry.width = static_cast<std::uint32_t>(std::max(0.0, rect.width));
      geometry.height = static_cast<std::uint32_t>(std::max(0.0, rect.height));
      geometry.scale = 1.0;
      return geometry;
    });
  }
  base::Result<void> create_view(std::string_view label, player::NativeHandle owner) override {
    auto made = on_loop<bool>([&]() -> base::Result<bool> {
      HostWindow* main = find(shell::kMainWindowLabel);
      if (main == nullptr) return base::fail("main window not found");
      if (main->handle() != owner) return base::fail("invalid owner window handle");
      const shell::WindowOptions options = player::fullscreen_view_window(label);
      auto window = shell_.create_window(options);
      if (!window) return std::unexpected(window.error());
      auto* view = static_cast<HostWindow*>(*window);
      view->owner = owner;
      view->place(HostWindow::Rect{0, 0, options.width, options.height}, false);
      json::Object open;
      open.push_back("op", "open");
      open.push_back("label", options.label);
      open.push_back("window", view->handle());
      open.push_back("page", options.page);
      open.push_back("width", options.width);
      open.push_back("height", options.height);
      shell_.request(json::Value(std::move(open)));
      return true;
    });
    if (!made) return std::unexpected(made.error());
    return {};
  }
  base::Result<void> destroy_view(std::string_view label) override {
    auto done = on_loop<bool>([&]() -> base::Result<bool> {
      if (!is_view(label)) return base::fail("not an overlay view");
      HostWindow* view = find(label);
      if (view == nullptr) return true;
      shell_.request(window_request("close", *view));
      shell_.destroy_window(label);
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }
  base::Result<void> evaluate_script(std::string_view label, const std::string& script) override {
    return shell_.eval(label, script);
  }
  base::Result<void> emit_to_main(std::string_view event, const json::Value& payload) override {
    shell_.emit(event, payload, std::string(shell::kMainWindowLabel));
    return {};
  }
  void set_surface_pointer_state(std::uint64_t epoch, bool hidden) override {
    if (player_) player::set_surface_pointer_state(*player_, epoch, hidden);
  }
  void focus_player_interface(std::string_view label) override {
    shell_.run_or_post([this, label = std::string(label)] {
      if (HostWindow* window = find(label)) set_focus(window->handle());
    });
  }
  bool post(std::function<void()> step) override {
    shell_.post(std::move(step));
    return true;
  }

  base::Result<void> set_window_pos(player::NativeHandle handle, const player::ViewRect& device,
                                    double scale) override {
    HostWindow* view = by_handle(handle);
    if (view == nullptr || view->label() == shell::kMainWindowLabel) return base::fail("invalid window handle");
    const player::ViewRect logical = player::to_logical(device, scale);
    view->place(HostWindow::Rect{static_cast<double>(logical.x), static_cast<double>(logical.y),
                                 static_cast<double>(std::max<std::uint32_t>(1, logical.width)),
                                 static_cast<double>(std::max<std::uint32_t>(1, logical.height))},
                logical.visible);
    shell_.request(window_request("place", *view));
    return {};
  }
  bool is_window(player::NativeHandle handle) override {
    return handle != 0 && (handle == kSurface || by_handle(handle) != nullptr);
  }
  player::NativeHandle foreground_window() override {
    if (!is_window(active_)) active_ = main_handle();
    return active_;
  }
  // A hidden window takes no focus; the surface's focus makes "main" the foreground.
  void set_focus(player::NativeHandle handle) override {
    HostWindow* top = handle == kSurface ? find(shell::kMainWindowLabel) : by_handle(handle);
    if (top == nullptr || !top->is_visible().value_or(false)) return;
    active_ = top->handle();
    focused_ = handle;
    g_journal.window(handle == kSurface ? "surface" : top->label(), "focus");
    shell_.request(window_request("focus", *top));
  }
  player::NativeHandle focused_window() override {
    if (!is_window(focused_)) focused_ = foreground_window();
    return focused_;
  }
  bool is_child(player::NativeHandle parent, player::NativeHandle child) override {
    return child == kSurface && parent != 0 && parent == main_handle();
  }
  player::NativeHandle surface_window() override { return kSurface; }

 private:
  // Below every handle a window gets.
  static constexpr player::NativeHandle kSurface = 0x400000;

  static bool is_view(std::string_view label) {
    return std::find(shell::kOverlayWindowLabels.begin(), shell::kOverlayWindowLabels.end(), label) !=
           shell::kOverlayWindowLabels.end();
  }
  static json::Value window_request(const char* op, const HostWindow& window) {
    json::Object out;
    out.push_back("op", op);
    out.push_back("label", window.label());
    out.push_back("window", window.handle());
    if (std::string_view(op) == "place") {
      const HostWindow::Rect& rect = window.rect();
      out.push_back("x", rect.x);
      out.push_back("y", rect.y);
      out.push_back("width", rect.width);
      out.push_back("height", rect.height);
    }
    return json::Value(std::move(out));
  }

  // Event loop only.
  HostWindow* find(std::string_view label) { return static_cast<HostWindow*>(shell_.window(label)); }
  HostWindow* by_handle(player::NativeHandle handle) {
    if (handle == 0) return nullptr;
    if (HostWindow* main = find(shell::kMainWindowLabel); main != nullptr && main->handle() == handle) return main;
    for (std::string_view label : shell::kOverlayWindowLabels) {
      HostWindow* window = find(label);
      if (window != nullptr && window->handle() == handle) return window;
    }
    return nullptr;
  }
  player::NativeHandle main_handle() {
    HostWindow* main = find(shell::kMainWindowLabel);
    return main == nullptr ? 0 : main->handle();
  }

  base::Result<bool> on_main(const std::function<base::Result<bool>(HostWindow&)>& ask) {
    return on_loop<bool>([&]() -> base::Result<bool> {
      HostWindow* main = find(shell::kMainWindowLabel);
      if (main == nullptr) return base::fail("main window not found");
      return ask(*main);
    });
  }
  template <class T>
  base::Result<T> on_loop(const std::function<base::Result<T>()>& step) {
    return player::on_shell_loop<T>(shell_, std::chrono::milliseconds(5000), step);
  }

  HostShell& shell_;
  std::shared_ptr<player::PlayerState> player_;
  player::NativeHandle active_ = 0;   // event loop only
  player::NativeHandle focused_ = 0;  // event loop only
};

// The notification area as the test sets it: the icon is made and shown, or the area does not confirm it.
class HostTray final : public shell::TrayPlatform {
 public:
  struct Icon final : shell::TrayIconHandle {};
  base::Result<std::shared_ptr<shell::TrayIconHandle>> create(std::function<void(std::string_view)>) override {
    std::lock_guard lock(mutex_);
    icon_ = std::make_shared<Icon>();
    return std::shared_ptr<shell::TrayIconHandle>(icon_);
  }
  std::shared_ptr<shell::TrayIconHandle> find(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return present_ && id == shell::kTrayIconId ? icon_ : nullptr;
  }
  shell::TrayConfirmation confirm_shown(shell::TrayIconHandle&) override {
    std::lock_guard lock(mutex_);
    return present_ ? shell::TrayConfirmation::shown : shell::TrayConfirmation::absent;
  }
  void set_present(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
  }

 private:
  std::mutex mutex_;
  bool present_ = true;
  std::shared_ptr<Icon> icon_;
};

// A call whose answer waits for the test: the real answer is kept until the release says what goes out.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint64_t> seq;
  json::Value args;
  std::optional<json::Value> real;  // {"ok": V} or {"err": T}
  std::optional<std::optional<std::string>> release;  // set once: a failure text, or nothing for the real answer
};

class Holds {
 public:
  std::uint64_t add(const std::string& command) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_;
    auto hold = std::make_shared<Hold>();
    all_[id] = hold;
    waiting_[command].push_back(hold);
    return id;
  }
  std::shared_ptr<Hold> take(const std::string& command) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(command);
    if (it == waiting_.end() || it->second.empty()) return nullptr;
    auto hold = it->second.front();
    it->second.pop_front();
    return hold;
  }
  std::shared_ptr<Hold> find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = all_.find(id);
    return it == all_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Hold>> all_;
  std::map<std::string, std::deque<std::shared_ptr<Hold>>> waiting_;
};

// One call's answer, as the HTTP side waits for it.
class Answer final : public shell::ReplySink {
 public:
  void resolve(json::Value value) override { set("ok", std::move(value)); }
  void reject(std::string text) override { set("err", std::move(text)); }
  void set(const char* key, json::Value value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    json::Object answer;
    answer.push_back(key, std::move(value));
    value_ = json::Value(std::move(answer));
    ready_.notify_all();
  }
  // Waits until answered or the host stops.
  std::optional<json::Value> wait(const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    while (!value_ && !stopping()) ready_.wait_for(lock, 200ms);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<json::Value> value_;
};

HostShell* g_shell = nullptr;
Holds g_holds;

// `handed_on` runs once the call is refused or on the event loop's queue.
json::Value run_invocation(const std::string& label, const std::string& name, json::Value args,
                           const std::function<void()>& handed_on) {
  const std::uint64_t seq = g_journal.invocation(name, args, label);
  auto finish = [&](json::Value answer) {
    g_journal.reply(seq, name, answer);
    return answer;
  };
  auto text_answer = [&](const char* key, std::string text) {
    json::Object answer;
    answer.push_back(key, std::move(text));
    return finish(json::Value(std::move(answer)));
  };
  if (auto refusal = shell::check_command_access(name, label, true)) {
    handed_on();
    return text_answer("err", *refusal);
  }
  auto hold = g_holds.take(name);
  if (hold) {
    std::lock_guard lock(hold->mutex);
    hold->seq = seq;
    hold->args = args;
    hold->changed.notify_all();
  }
  auto answer = std::make_shared<Answer>();
  g_shell->post([name, args = std::move(args), label, answer] {
    shell::Invocation invocation{name, args, label, shell::Responder(answer)};
    if (!commands::invoke_command(*g_shell, invocation)) {
      invocation.responder = shell::Responder();
      answer->reject(commands::command_not_found_text(name));
    }
  });
  handed_on();
  auto stopping = [] { return g_shell->stopping(); };
  auto real = answer->wait(stopping);
  if (!real) return text_answer("err", "page_host stopped");
  if (!hold) return finish(*real);
  std::unique_lock lock(hold->mutex);
  hold->real = *real;
  hold->changed.notify_all();
  while (!hold->release && !stopping()) hold->changed.wait_for(lock, 200ms);
  if (!hold->release) return text_answer("err", "page_host stopped");
  if (*hold->release) return text_answer("err", **hold->release);
  return finish(*hold->real);
}

std::string dispatch_script(const std::string& event, const json::Value& detail) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  json::append_string(script, event);
  script += ",{detail:";
  json::append_compact(script, detail);
  script += "}))";
  return script;
}

void json_reply(httplib::Response& response, const json::Value& value) {
  response.set_content(json::write_compact(value), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  bool dispatching = false;
  bool following = false;
  bool playing = false;
  bool start_in_tray = false;
  bool tray_icon = true;
  player::PlayerHostOptions player_options;
  // The player core's test outputs: nothing is drawn or heard.
  player_options.engine.libvlc_arguments = {"--vout=dummy", "--aout=dummy"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dispatch") {
      dispatching = true;
    } else if (arg == "--follow") {
      following = true;
    } else if (arg == "--player") {
      playing = true;
    } else if (arg == "--vlc-arg" && i + 1 < argc) {
      player_options.engine.libvlc_arguments.emplace_back(argv[++i]);
    } else if (arg == "--program-dir" && i + 1 < argc) {
      player_options.engine.program_dir = argv[++i];
    } else if (arg == "--start-in-tray") {
      start_in_tray = true;
    } else if (arg == "--no-tray-icon") {
      tray_icon = false;
    } else {
      std::fprintf(stderr,
                   "usage: page_host [--dispatch [--follow] [--player [--vlc-arg ARG]... [--program-dir DIR] "
                   "[--start-in-tray] [--no-tray-icon]]]\n");
      return 2;
    }
  }
  if (playing && !dispatching) {
    std::fprintf(stderr, "page_host: --player needs --dispatch\n");
    return 2;
  }
  if ((start_in_tray || !tray_icon) && !playing) {
    std::fprintf(stderr, "page_host: the tray options need --player\n");
    return 2;
  }
  std::shared_ptr<HostSurface> surface;
  std::shared_ptr<HostTray> tray_platform;
  std::shared_ptr<player::Views> views;
  // Static: detached pool workers may still hold the shell while the process ends.
  static HostShell host;
  g_shell = &host;
  if (dispatching) {
    auto startup = storage::open_diagnostics("desktop", "desktop_startup");
    if (!startup) {
      std::fprintf(stderr, "page_host: %s\n", storage::redact_text(startup.error().text()).c_str());
      return 1;
    }
    for (auto& registration : commands::desktop_state_registrations(*startup, &platform::open_with_default_app)) registration(host.states());
    // The follower as the desktop's set-up starts it, so the follow commands report a real runtime.
    if (following) {
      auto jobs = host.states().get<shell::LibraryJobs>();
      shell::start_following(*jobs);
      commands::set_follow_runtime_probe([weak = std::weak_ptr<shell::LibraryJobs>(jobs)]() -> std::optional<bool> {
        auto held = weak.lock();
        return held ? shell::follow_runtime_running(*held) : std::optional<bool>(false);
      });
    }
    if (playing) {
      // As the desktop's set-up: a start in the tray closes the gate before anything else.
      if (start_in_tray) {
        auto jobs = host.states().get<shell::LibraryJobs>();
        if (!jobs || !jobs->gate->close(std::chrono::seconds(1))) {
          std::fprintf(stderr, "page_host: the gate could not be closed for the start in the tray\n");
          return 1;
        }
      }
      surface = std::make_shared<HostSurface>(host);
      tray_platform = std::make_shared<HostTray>();
      tray_platform->set_present(tray_icon);
      auto player_state = player::start_managed_player(host, *startup, player_options, surface);
      // The overlay over the host's windows, on the library's gate as the desktop's set-up puts it.
      auto jobs = host.states().get<shell::LibraryJobs>();
      views = player::install_managed_views(host, std::make_shared<HostOverlayWindows>(host, player_state),
                                            jobs ? jobs->gate : nullptr);
      // The desktop tells the main page of every move or resize of its window.
      g_window_moved = [](const std::string& label) {
        if (label == shell::kMainWindowLabel) {
          g_shell->emit("fullscreen-owner-geometry", nullptr, std::string(shell::kMainWindowLabel));
        }
        if (auto* window = static_cast<HostWindow*>(g_shell->window(label))) {
          const HostWindow::Rect& rect = window->rect();
          json::Object place;
          place.push_back("op", "place");
          place.push_back("label", label);
          place.push_back("window", window->handle());
          place.push_back("x", rect.x);
          place.push_back("y", rect.y);
          place.push_back("width", rect.width);
          place.push_back("height", rect.height);
          g_shell->request(json::Value(std::move(place)));
        }
      };
      shell::BackgroundTrayOptions tray_options;
      // The exit's end is logged by the shell's exit; a hung one is logged too, and the host stays up.
      tray_options.force_exit = [](int status) { g_journal.window("main", "forced_exit", status); };
      if (auto jobs = host.states().get<shell::LibraryJobs>()) {
        tray_options.request_worker_stops = [jobs] { shell::request_library_jobs_stop(*jobs); };
        tray_options.release_workers = [jobs] { shell::stop_library_jobs(*jobs); };
      }
      const storage::DiagnosticOperation log = *startup;
      host.run_on_loop([&] {
        auto tray = player::start_managed_tray(host, tray_platform, log, std::move(tray_options), views);
        if (start_in_tray && !tray->start_initial_handoff()) tray->show_main_as_fallback();
      });
    }
  }

  const std::string token = random_token();
  test::TestHttpServer http(false, "page_host");
  httplib::Server* server = &http.server();
  // Held calls and waiting script readers each keep a worker.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  auto guarded = [&](auto body) {
    return [&token, body](const httplib::Request& request, httplib::Response& response) {
      if (request.get_param_value("token") != token) {
        response.status = 403;
        return;
      }
      body(request, response);
    };
  };
  auto page_of = [](const httplib::Request& request, httplib::Response& response) -> std::optional<std::string> {
    auto label = g_shell->page_label(request.get_param_value("page"));
    if (!label) response.status = 404;
    return label;
  };

  server->Get("/__host/ping", guarded([](const httplib::Request&, httplib::Response& response) {
                response.set_content("ok", "text/plain");
              }));
  server->Get("/__host/open", guarded([](const httplib::Request& request, httplib::Response& response) {
                const std::string label = request.get_param_value("label");
                if (label.empty()) {
                  response.status = 400;
                  return;
                }
                std::optional<std::uint64_t> handle;
                if (request.has_param("window")) handle = std::stoull("0" + request.get_param_value("window"));
                auto page = g_shell->open_page(label, handle);
                if (!page) {
                  response.status = 404;
                  return;
                }
                json::Object answer;
                answer.push_back("page", *page);
                json_reply(response, json::Value(std::move(answer)));
              }));
  server->Get("/__host/requests", guarded([](const httplib::Request& request, httplib::Response& response) {
                std::size_t after = 0;
                if (request.has_param("after")) after = std::stoul(request.get_param_value("after"));
                auto [next, list] = g_shell->requests(after);
                json::Object answer;
                answer.push_back("next", static_cast<std::uint64_t>(next));
                json::Array requests;
                for (auto& entry : list) requests.push_back(std::move(entry));
                answer.push_back("requests", std::move(requests));
                json_reply(response, json::Value(std::move(answer)));
              }));
  server->Post("/__host/emit", guarded([](const httplib::Request& request, httplib::Response& response) {
                 auto payload = request.body.empty() ? base::Result<json::Value>(json::Value()) : json::parse(request.body);
                 if (!payload) {
                   response.status = 400;
                   return;
                 }
                 std::optional<std::string> target;
                 if (request.has_param("label")) target = request.get_param_value("label");
                 g_shell->emit(request.get_param_value("event"), *payload, target);
                 response.status = 204;
               }));
  server->Post("/__host/invoke", guarded([&](const httplib::Request& request, httplib::Response& response) {
                 if (!dispatching) {
                   response.status = 404;
                   return;
                 }
                 auto body = json::parse(request.body);
                 const json::Value* name = body ? body->find("name") : nullptr;
                 if (!name || !name->is_string()) {
                   response.status = 400;
                   return;
                 }
                 std::optional<std::string> label = std::string(shell::kMainWindowLabel);
                 if (request.has_param("page")) {
                   label = page_of(request, response);
                   if (!label) return;
                 } else if (const json::Value* given = body->find("label"); given && given->is_string()) {
                   label = *given->as_string();
                 }
                 json::Value args;
                 if (const json::Value* given = body->find("args")) args = *given;
                 const std::string page = request.get_param_value("page");
                 // A call that says its place in the page's order waits for the calls before it.
                 const bool ordered = request.has_param("order");
                 if (ordered) g_shell->wait_turn(page, std::stoull("0" + request.get_param_value("order")));
                 auto handed_on = [&] {
                   if (ordered) g_shell->end_turn(page);
                 };
                 // The shell's bridge answers event subscriptions itself, after the grants.
                 if (*name->as_string() == shell::kEventListenCommand ||
                     *name->as_string() == shell::kEventUnlistenCommand) {
                   json::Object answer;
                   handed_on();
                   if (auto refusal = shell::check_command_access(*name->as_string(), *label, true)) {
                     answer.push_back("err", *refusal);
                   } else if (const json::Value* event = args.find("event"); !event || !event->is_string()) {
                     answer.push_back("err", "Invalid event name");
                   } else {
                     g_shell->subscribe(page, *event->as_string(),
                                        *name->as_string() == shell::kEventListenCommand);
                     answer.push_back("ok", nullptr);
                   }
                   return json_reply(response, json::Value(std::move(answer)));
                 }
                 json_reply(response, run_invocation(*label, *name->as_string(), std::move(args), handed_on));
               }));
  server->Get("/__host/scripts", guarded([&](const httplib::Request& request, httplib::Response& response) {
                if (!page_of(request, response)) return;
                std::size_t after = 0;
                if (request.has_param("after")) after = std::stoul(request.get_param_value("after"));
                auto [next, scripts] = g_shell->scripts(request.get_param_value("page"), after);
                json::Object answer;
                answer.push_back("next", static_cast<std::uint64_t>(next));
                json::Array list;
                for (auto& script : scripts) list.push_back(std::move(script));
                answer.push_back("scripts", std::move(list));
                json_reply(response, json::Value(std::move(answer)));
              }));
  server->Post("/__host/hold", guarded([](const httplib::Request& request, httplib::Response& response) {
                 json::Object answer;
                 answer.push_back("hold", g_holds.add(request.get_param_value("command")));
                 json_reply(response, json::Value(std::move(answer)));
               }));
  auto hold_of = [](const httplib::Request& request, httplib::Response& response) {
    auto hold = g_holds.find(std::stoull("0" + request.get_param_value("hold")));
    if (!hold) response.status = 404;
    return hold;
  };
  server->Get("/__host/reached", guarded([&](const httplib::Request& request, httplib::Response& response) {
                auto hold = hold_of(request, response);
                if (!hold) return;
                std::unique_lock lock(hold->mutex);
                if (!hold->changed.wait_for(lock, kLongWait, [&] { return hold->seq.has_value(); })) {
                  response.status = 408;
                  return;
                }
                json::Object answer;
                answer.push_back("seq", *hold->seq);
                answer.push_back("args", hold->args);
                json_reply(response, json::Value(std::move(answer)));
              }));
  server->Post("/__host/release", guarded([&](const httplib::Request& request, httplib::Response& response) {
                 auto hold = hold_of(request, response);
                 if (!hold) return;
                 std::lock_guard lock(hold->mutex);
                 if (hold->release) {
                   response.status = 409;
                   return;
                 }
                 hold->release = request.has_param("fail") ? std::optional(request.get_param_value("fail"))
                                                           : std::nullopt;
                 hold->changed.notify_all();
                 response.status = 204;
               }));
  server->Post("/__host/dispatch", guarded([](const httplib::Request& request, httplib::Response& response) {
                 json::Value detail;
                 if (!request.body.empty()) {
                   auto parsed = json::parse(request.body);
                   if (!parsed) {
                     response.status = 400;
                     return;
                   }
                   detail = *parsed;
                 }
                 const std::string label = request.get_param_value("label");
                 const std::string event = request.get_param_value("event");
                 g_journal.window(label, "dispatch", event);
                 if (auto sent = g_shell->eval(label, dispatch_script(event, detail)); !sent) {
                   response.status = 404;
                   response.set_content(sent.error().text(), "text/plain; charset=utf-8");
                   return;
                 }
                 response.status = 204;
               }));
  server->Post("/__host/replay", guarded([](const httplib::Request& request, httplib::Response& response) {
                 auto recorded = g_journal.recorded(std::stoul("0" + request.get_param_value("event")));
                 if (!recorded) {
                   response.status = 404;
                   return;
                 }
                 auto& [event, payload, target] = *recorded;
                 g_shell->emit(event, payload, target);
                 response.status = 204;
               }));
  server->Post("/__host/surface", guarded([&](const httplib::Request& request, httplib::Response& response) {
                 auto payload = json::parse(request.body);
                 if (!surface || !payload) {
                   response.status = surface ? 400 : 404;
                   return;
                 }
                 g_shell->run_on_loop([&] { surface->input(*payload); });
                 response.status = 204;
               }));
  server->Post("/__host/size", guarded([](const httplib::Request& request, httplib::Response& response) {
                 const std::string label = request.get_param_value("label");
                 const double width = std::strtod(request.get_param_value("width").c_str(), nullptr);
                 const double height = std::strtod(request.get_param_value("height").c_str(), nullptr);
                 bool found = false;
                 g_shell->run_on_loop([&] {
                   if (auto* window = g_shell->window(label)) found = !!window->set_inner_size(width, height);
                 });
                 response.status = found ? 204 : 404;
               }));
  server->Post("/__host/close", guarded([&](const httplib::Request&, httplib::Response& response) {
                 if (!tray_platform) {
                   response.status = 404;
                   return;
                 }
                 g_journal.window("main", "close_requested");
                 g_shell->run_on_loop([] {
                   if (auto tray = player::managed_tray()) tray->on_close_request();
                 });
                 response.status = 204;
               }));
  server->Post("/__host/tray", guarded([&](const httplib::Request& request, httplib::Response& response) {
                 if (!tray_platform) {
                   response.status = 404;
                   return;
                 }
                 tray_platform->set_present(request.get_param_value("present") != "0");
                 response.status = 204;
               }));
  server->Post("/__host/tray-menu", guarded([&](const httplib::Request& request, httplib::Response& response) {
                 if (!tray_platform) {
                   response.status = 404;
                   return;
                 }
                 const std::string id = request.get_param_value("id");
                 g_shell->run_on_loop([&] {
                   if (auto tray = player::managed_tray()) tray->on_menu(id);
                 });
                 response.status = 204;
               }));
  server->Get("/__host/log", guarded([](const httplib::Request&, httplib::Response& response) {
                response.set_content(g_journal.write(), "application/json");
              }));
  // The shell's own access check of one command from a window label: 204 when it may proceed, else 403 with the
  // refusal text the page would get.
  server->Get("/__host/access", guarded([](const httplib::Request& request, httplib::Response& response) {
                auto refusal = shell::check_command_access(request.get_param_value("command"),
                                                           request.get_param_value("label"), true);
                if (!refusal) {
                  response.status = 204;
                  return;
                }
                response.status = 403;
                response.set_content(*refusal, "text/plain; charset=utf-8");
              }));
  server->Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    auto answer = shell::serve_asset(desktop::embedded_ui(), request.path);
    if (!answer) {
      response.status = 500;
      response.set_content(answer.error().internal, "text/plain; charset=utf-8");
      return;
    }
    if (answer->content_security_policy) response.set_header("Content-Security-Policy", *answer->content_security_policy);
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(answer->body), answer->content_type);
  });
  http.start();
  std::cout << "page_host " << http.port() << ' ' << token << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  host.stop();
  http.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
