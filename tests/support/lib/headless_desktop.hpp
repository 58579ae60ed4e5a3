// The headless desktop kit: what every test of a windowed program needs to run under CI (as root, no display).
//
// `HeadlessDisplay` starts a private Xvfb (it picks a free display itself and names it through -displayfd),
// optionally openbox on it, and makes a fresh 0700 XDG_RUNTIME_DIR; `environment()` gives the child those and
// removes any session bus, so nothing reaches the developer's desktop. `DesktopProcess` runs a program in the
// background with its output kept in files, and `X11Probe` reads what the window system holds about the
// program's windows. Waits poll the outside world against a deadline; none of them stands in for a time-out
// of the code under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace keldo::test {

struct HeadlessOptions {
  bool window_manager = false;  // openbox
  int width = 1920;
  int height = 1080;
};

class HeadlessDisplay {
 public:
  explicit HeadlessDisplay(HeadlessOptions options = {});
  ~HeadlessDisplay();
  HeadlessDisplay(const HeadlessDisplay&) = delete;
  HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

  // Empty when the display (and the window manager, when asked) is ready; else what failed.
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // DISPLAY, XDG_RUNTIME_DIR, no session or accessibility bus, no Wayland, plus the caller's own changes.
  std::vector<EnvChange> environment(std::vector<EnvChange> extra = {}) const;

 private:
  TempDir scratch_;
  std::filesystem::path runtime_dir_;
  std::string display_;
  std::string error_;
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
};

class DesktopProcess {
 public:
  DesktopProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::vector<EnvChange>& env, const std::filesystem::path& output_dir);
  ~DesktopProcess();  // SIGKILL and reap when still running
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once it ended (128 + signal for a signal), or nothing when still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM
  std::string standard_output() const;
  std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

struct X11Window {
  unsigned long id = 0;
  std::string title;
  std::string res_name;
  std::string res_class;
  bool viewable = false;
  bool maximized = false;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// A connection to the display; reads the top-level client windows (those that carry WM_CLASS).
class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  bool connected() const { return display_ != nullptr; }

  std::vector<X11Window> windows();
  // The first window whose title is `title` exactly.
  std::optional<X11Window> find(const std::string& title);
  // Whether a window manager announced itself on the root window.
  bool window_manager_running();
  // Asks the window manager to maximize or restore the window, as its title-bar button would.
  void set_maximized(unsigned long window, bool maximized);
  // Asks the window manager to minimize the window.
  void minimize(unsigned long window);
  // Asks the window to close as its close button would (WM_DELETE_WINDOW).
  void request_close(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace keldo::test
