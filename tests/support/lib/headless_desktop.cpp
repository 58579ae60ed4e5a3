/*
 * Runs desktop programs on a virtual X display and lets a test watch and steer their windows.
 * `HeadlessDisplay` starts Xvfb, and openbox when asked, and hands out the environment that points
 * a program at that display. `DesktopProcess` runs a program with its output in files, and
 * `X11Probe` opens its own X connection to read windows and send requests. Processes started
 * through `spawn_with` lead their own groups, which is how their children are stopped with them.
 * Window changes take effect some time after a request, so tests poll for them with `wait_until`.
 */
#include "headless_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <thread>

namespace keldo::test {

namespace {

// Returns the process id, or -1 when the program cannot be started. A negative `out_fd` or
// `err_fd` sends that stream to /dev/null.
pid_t spawn_with(const std::string& program, std::vector<std::string> args, const std::vector<EnvChange>& env,
                 int out_fd, int err_fd, int keep_fd = -1) {
  args.insert(args.begin(), program);
  std::vector<std::string> env_strings = child_environment(env);
  // The arrays point into `args` and `env_strings`, so both have to be complete by now and stay
  // unchanged until the spawn.
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  (void)keep_fd;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a test that stops it also stops what it started (the web processes).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group with the child's own id, so kill(-pid) reaches the child and its
  // descendants that stayed in the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Kills the group and the process itself, then reaps it. The second kill is needed for Xvfb, which
// is started without a group of its own, so that no group has its id.
void stop_group(pid_t& pid) {
  // Without this check a -1 would turn into signals to process 1 and to every process within
  // reach, and a 0 into one to the test's own group.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call do nothing.
  pid = -1;
}

// The whole file as bytes; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Does not throw for a display that fails to start: `error_` holds the reason, and the destructor
// stops whatever did start.
HeadlessDisplay::HeadlessDisplay(HeadlessOptions options) {
  if (scratch_.path().empty()) {
    error_ = "no temporary folder";
    return;
  }
  // XDG_RUNTIME_DIR has to be accessible to its owner alone, hence the mode 0700 set on the new
  // folder.
  runtime_dir_ = scratch_.path() / "runtime";
  std::filesystem::create_directories(runtime_dir_);
  ::chmod(runtime_dir_.c_str(), 0700);

  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The write end goes to Xvfb as descriptor 3 (it lives on in the child: no close-on-exec).
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
  std::vector<std::string> env_strings = child_environment({});
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The read end first: it may itself be descriptor 3.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  if (posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, args.data(), envp.data()) != 0) xvfb_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (xvfb_ <= 0) {
    ::close(fds[0]);
    error_ = "Xvfb cannot start";
    return;
  }
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Xvfb picks a free display itself and writes its number with a newline, so tests running side
  // by side do not collide.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent's write end is closed, so an Xvfb that died shows up here as end of file instead
    // of costing the full 20 seconds.
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A number without its newline may be cut short, a "1" of "10" for example, so it is not used.
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not name its display";
    return;
  }
  // "99" and a newline become ":99". `environment` and the probe below need this value.
  display_ = ":" + number.substr(0, number.find('\n'));

  if (options.window_manager) {
    window_manager_ = spawn_with("openbox", {"--sm-disable"}, environment(), -1, -1);
    X11Probe probe(display_);
    // A started process is not enough: the window manager counts as running once it has announced
    // itself on the root window. If it does not, `error_` is set although `display_` already has
    // its value.
    if (window_manager_ <= 0 || !probe.connected() ||
        !wait_until([&] { return probe.window_manager_running(); }, std::chrono::seconds(20)))
      error_ = "openbox did not start";
  }
}

HeadlessDisplay::~HeadlessDisplay() {
  stop_group(window_manager_);
  stop_group(xvfb_);
}

std::vector<EnvChange> HeadlessDisplay::environment(std::vector<EnvChange> extra) const {
  // No session bus and no accessibility bus unless the test brings one: both addresses name sockets that do not
  // exist, so GLib never autolaunches a session bus for the display and WebKit never starts an accessibility bus
  // launcher, neither of which would end with the test.
  std::vector<EnvChange> env = {{"DISPLAY", display_},
                                {"XDG_RUNTIME_DIR", runtime_dir_.string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_dir_ / "no-session-bus").string()},
                                {"AT_SPI_BUS_ADDRESS", "unix:path=" + (runtime_dir_ / "no-accessibility-bus").string()},
                                {"WAYLAND_DISPLAY", std::nullopt},
                                {"GDK_BACKEND", std::nullopt},
                                {"NO_AT_BRIDGE", "1"}};
  // The caller's changes go behind the fixed ones, so a test that brings a session bus passes its
  // address here.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the program at once. The counter is shared by all instances, so several programs can use
// one output folder: the first writes process-1.out and process-1.err.
DesktopProcess::DesktopProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::vector<EnvChange>& env, const std::filesystem::path& output_dir) {
  std::filesystem::create_directories(output_dir);
  static int serial = 0;
  std::string stem = "process-" + std::to_string(++serial);
  out_ = output_dir / (stem + ".out");
  err_ = output_dir / (stem + ".err");
  // Close-on-exec keeps these descriptors out of the child, which gets copies as its streams 1 and
  // 2. If a file cannot be opened, the -1 makes `spawn_with` use /dev/null.
  int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn_with(program.string(), args, env, out, err);
  ::close(out);
  ::close(err);
}

DesktopProcess::~DesktopProcess() {
  // A program that `wait_exit` has already reaped must not be waited for again, so then only the
  // rest of its group is killed.
  if (pid_ > 0 && !status_) stop_group(pid_);
  else if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Polls every 20 ms and returns nothing on a timeout, after which it may be called again. Once the
// program has ended, the stored status is returned at once.
std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // A program ended by a signal gets 128 plus its number, as in a shell: SIGTERM, 15, gives
      // 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the program left behind (web processes) goes with it.
      ::kill(-pid_, SIGKILL);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Asks the program alone, not its group, and does not wait; `wait_exit` does that. After the
// program was reaped nothing is sent, since its id may belong to another process by then.
void DesktopProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

// Read from the file at each call, so it also works while the program is running.
std::string DesktopProcess::standard_output() const { return read_text(out_); }
std::string DesktopProcess::standard_error() const { return read_text(err_); }

// The condition comes before the deadline check, so it is tested at least once, even with a zero
// timeout, and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {
Display* as_display(void* d) { return static_cast<Display*>(d); }

// Nothing when the property is not set. The length is counted in 4-byte units, so text beyond
// 262144 bytes is cut off.
std::optional<std::string> text_property(Display* display, Window window, const char* name, Atom type) {
  Atom property = XInternAtom(display, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr)
    return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

std::vector<Atom> atom_list(Display* display, Window window, const char* name) {
  Atom property = XInternAtom(display, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_ATOM, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib returns 32-bit items as an array of long, whatever the size of long, and Atom is an
    // unsigned long, so the cast fits.
    auto* atoms = reinterpret_cast<Atom*>(data);
    out.assign(atoms, atoms + count);
    XFree(data);
  }
  return out;
}

// Xlib's default handler ends the process. A window can close between being listed and being read,
// and that must not take the test down; the failed read then leaves default values.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Walks down from `window` and stops at the first one on each branch that has a WM_CLASS.
// Application windows are thus found inside the frames a window manager puts around them, and
// their inner windows are not listed.
void collect(Display* display, Window window, std::vector<Window>& out, int depth) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    out.push_back(window);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return;
  }
  // The root is depth 0, so windows are looked at down to depth 4.
  if (depth > 3) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) collect(display, children[i], out, depth + 1);
  if (children) XFree(children);
}
}  // namespace

// When the display cannot be opened, `display_` stays null and the other methods return empty
// results or do nothing.
X11Probe::X11Probe(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  // The handler is one per process, not per connection.
  if (display_) XSetErrorHandler(&ignore_errors);
}

X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(as_display(display_));
}

// Takes a new snapshot at each call. The fields are read one by one, so a window that closes
// meanwhile may still be listed, with defaults for the rest.
std::vector<X11Window> X11Probe::windows() {
  std::vector<X11Window> out;
  if (!display_) return out;
  Display* display = as_display(display_);
  std::vector<Window> found;
  collect(display, DefaultRootWindow(display), found, 0);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom max_v = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  Atom max_h = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  for (Window w : found) {
    X11Window info;
    info.id = w;
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint)) {
      info.res_name = hint.res_name ? hint.res_name : "";
      info.res_class = hint.res_class ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    info.title = text_property(display, w, "_NET_WM_NAME", utf8).value_or("");
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, w, &attributes)) {
      // Viewable means that the window and all its ancestors are mapped, so a mapped window inside
      // an unmapped frame does not count.
      info.viewable = attributes.map_state == IsViewable;
      info.width = attributes.width;
      info.height = attributes.height;
    }
    auto states = atom_list(display, w, "_NET_WM_STATE");
    // The window manager keeps one state per direction; a window stretched in just one of them is
    // not maximized.
    info.maximized = std::find(states.begin(), states.end(), max_v) != states.end() &&
                     std::find(states.begin(), states.end(), max_h) != states.end();
    XSizeHints hints{};
    long supplied = 0;
    // Hints may exist without a minimum size, so the flag decides whether these two fields mean
    // anything.
    if (XGetWMNormalHints(display, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The title has to match exactly; among equal titles the first in tree order is taken.
std::optional<X11Window> X11Probe::find(const std::string& title) {
  for (auto& w : windows())
    if (w.title == title) return w;
  return std::nullopt;
}

// A window manager that follows the EWMH convention puts the id of its check window in this root
// property. Without one the property is absent and `count` stays 0.
bool X11Probe::window_manager_running() {
  if (!display_) return false;
  Display* display = as_display(display_);
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool running = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &actual,
                                    &format, &count, &after, &data) == Success &&
                 count == 1;
  if (data) XFree(data);
  return running;
}

namespace {
// A client message of format 32 with up to four values after the first, sent to `target`.
void send_client_message(Display* display, Window target, Window window, const char* type, long mask,
                         std::initializer_list<long> values) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  int i = 0;
  // The message has room for five values, so `values` must not hold more.
  for (long v : values) event.xclient.data.l[i++] = v;
  XSendEvent(display, target, False, mask, &event);
  // Sending just queues the event in this connection's buffer; without the flush it could stay
  // there until the probe's next request.
  XFlush(display);
}
}  // namespace

// A request to the window manager, which carries it out later or not at all, so a test has to wait
// for `maximized` in a new snapshot.
void X11Probe::set_maximized(unsigned long window, bool maximized) {
  if (!display_) return;
  Display* display = as_display(display_);
  // Goes to the root window, where the window manager listens, and names the window concerned. The
  // first value adds (1) or removes (0) both directions in one step; the last one marks the sender
  // as a pager-like tool.
  send_client_message(display, DefaultRootWindow(display), window, "_NET_WM_STATE",
                      SubstructureRedirectMask | SubstructureNotifyMask,
                      {maximized ? 1L : 0L, static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                       static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2L});
}

// This too is a message to the window manager, so it has no effect when none is running.
void X11Probe::minimize(unsigned long window) {
  if (!display_) return;
  Display* display = as_display(display_);
  XIconifyWindow(display, window, DefaultScreen(display));
  XFlush(display);
}

// The message goes to the program's own window, and the program decides what to do: it may ask the
// user or stay open.
void X11Probe::request_close(unsigned long window) {
  if (!display_) return;
  Display* display = as_display(display_);
  // What a window manager sends when the user clicks the close button.
  send_client_message(display, window, window, "WM_PROTOCOLS", NoEventMask,
                      {static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False)), CurrentTime});
}

}  // namespace keldo::test
