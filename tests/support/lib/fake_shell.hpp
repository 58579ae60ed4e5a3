// A shell without a window system, for unit tests of code that runs against the shell interface: windows are
// scripted records, the "event loop" is a thread the fake owns, events and evaluated scripts are recorded.
// Header-only, so the support library itself needs no shell layer.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "task_loop.hpp"

namespace keldo::test {

// Stands in for a real window system in unit tests: windows are plain records that note the
// operations asked of them, and the shell notes emitted events, evaluated scripts and exit codes
// for the test to read back. Code under test reaches a window through the shell's map, which owns
// it, and the test scripts the answers through the window's public fields. Posted tasks run on the
// loop thread, so a test calls `drain` before it checks what they did. One mutex covers the
// recorded events and scripts; the test's page callback runs after it is released.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  base::Result<void> set_inner_size(double w, double h) override { return record("size", w, h); }
  base::Result<void> set_position(double x, double y) override { return record("position", x, y); }
  base::Result<void> maximize() override { maximized = true; return record("maximize"); }
  base::Result<void> show() override { visible = true; return record("show"); }
  base::Result<void> hide() override { visible = false; return record("hide"); }
  base::Result<void> unminimize() override { minimized = false; return record("unminimize"); }
  base::Result<void> set_focus() override { return record("focus"); }
  base::Result<void> set_fullscreen(bool on) override { fullscreen = on; return record(on ? "fullscreen" : "windowed"); }
  base::Result<bool> is_visible() override { return visible; }
  base::Result<bool> is_maximized() override { return maximized; }
  base::Result<bool> is_minimized() override { return minimized; }
  base::Result<bool> is_fullscreen() override { return fullscreen; }
  // Worked out from the scripted fields, which `set_inner_size` leaves alone: the default 1000 by
  // 720 with `scale` set to 1.5 reports 1500 by 1080.
  base::Result<std::pair<double, double>> inner_size_physical() override {
    return std::pair<double, double>{width * scale, height * scale};
  }
  base::Result<double> scale_factor() override { return scale; }
  std::optional<shell::WorkArea> current_monitor_work_area() override { return current_area; }
  std::optional<shell::WorkArea> primary_monitor_work_area() override { return primary_area; }

  std::vector<std::string> calls;
  bool visible = false, maximized = false, minimized = false, fullscreen = false;
  double width = 1000, height = 720, scale = 1;
  std::optional<shell::WorkArea> current_area, primary_area;
  std::optional<std::string> fail_next;  // the next operation fails with this text

 private:
  // Notes the operation first and fails it afterwards, so a failed call is in `calls` too. The two
  // operations with numbers get them in std::to_string's six decimals: set_inner_size(800, 600) is
  // noted as "size 800.000000 600.000000".
  base::Result<void> record(std::string what, double a = 0, double b = 0) {
    if (what == "size" || what == "position") what += " " + std::to_string(a) + " " + std::to_string(b);
    calls.push_back(what);
    if (fail_next) {
      auto text = std::move(*fail_next);
      // Cleared here, so one setting fails one operation.
      fail_next.reset();
      return base::fail(text);
    }
    return {};
  }
  std::string label_;
};

// Pointers handed out by `window` and `create_window` stay owned by the map: they are valid until
// `destroy_window` erases that label or the shell goes.
class FakeShell final : public shell::Shell {
 public:
  explicit FakeShell(std::size_t pool_workers = 8) : pool_(pool_workers) {}
  ~FakeShell() override { loop_.stop(); }

  bool on_event_loop() const override { return loop_.on_loop(); }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  shell::Window* window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  base::Result<shell::Window*> create_window(const shell::WindowOptions& options) override {
    // The lookup adds an empty slot for a new label; a filled slot means the label is in use, and
    // the window in it is left as it was.
    auto& slot = windows[options.label];
    if (slot) return base::fail("label taken");
    slot = std::make_unique<FakeWindow>(options.label);
    return slot.get();
  }
  void destroy_window(std::string_view label) override { windows.erase(std::string(label)); }
  void emit(std::string_view event, const base::json::Value& payload, std::optional<std::string> target) override {
    std::lock_guard lock(mutex_);
    emitted.push_back(std::string(event) + " " + base::json::write_compact(payload) + (target ? " to " + *target : ""));
  }
  base::Result<void> eval(std::string_view label, std::string script) override {
    {
      std::lock_guard lock(mutex_);
      // The call fails before anything is recorded, and `on_eval` is not called either.
      if (unreachable_pages) return base::fail("no page");
      evaluated.push_back(std::string(label) + ": " + script);
    }
    // The lock is gone by now because the callback may use the shell itself: `emit` or
    // `evaluated_scripts` would take the same non-recursive mutex again.
    if (on_eval) on_eval(std::string(label), script);
    return {};
  }
  // The page's side, scripted by a test: called with every evaluated script, outside the fake's lock.
  std::function<void(const std::string& label, const std::string& script)> on_eval;
  shell::ManagedStates& states() override { return states_; }
  shell::BlockingPool& blocking_pool() override { return pool_; }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_statuses.push_back(status);
  }

  // Stops running posted tasks (they queue) until `resume_loop`.
  void pause_loop() { loop_.pause(); }
  void resume_loop() { loop_.resume(); }
  // Waits until every task posted so far has run.
  void drain() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The marker holds references to this frame's locals, so the frame must stay until it has run.
    // Notifying under the lock keeps the waiter from returning, and `cv` from being destroyed, in
    // the middle of the call.
    post([&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  std::vector<std::string> emitted_events() {
    std::lock_guard lock(mutex_);
    return emitted;
  }
  std::vector<std::string> evaluated_scripts() {
    std::lock_guard lock(mutex_);
    return evaluated;
  }

  std::map<std::string, std::unique_ptr<FakeWindow>> windows;
  std::vector<int> exit_statuses;
  bool unreachable_pages = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> emitted;
  std::vector<std::string> evaluated;
  shell::ManagedStates states_;
  // Members go in reverse order: after `loop_`, the pool goes while the managed states, the
  // recorded lists and the mutex still exist.
  shell::BlockingPool pool_;
  TaskLoop loop_;  // last: it stops before the rest goes
};

}  // namespace keldo::test
