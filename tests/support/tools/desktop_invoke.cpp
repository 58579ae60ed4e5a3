// desktop_invoke: the desktop program's page commands without a window. Each stdin line is one invocation,
// [NAME, ARGS] or {"command": NAME, "args": ARGS, "window": LABEL}, run through the program's own
// invoke_command with the managed states kel-do-desktop registers (none of its set-up: no tray, instance
// lock, window or follow scheduler). Each answer is one stdout line, {"seq":N,"ok":V}, {"seq":N,"err":"T"} or
// {"seq":N,"unhandled":true}, N being the input line (from 1); each event the commands emit is a line
// {"event":NAME,"payload":P}. --exiting starts with the exit begun. It ends when its input ends and every
// answer is out. The environment is read as the programs read it (data root, diagnostics folder, ...).
//
// The player host runs as in the program. --window opens the main window "main" (no page) on $DISPLAY, with the
// video surface over it, and runs the commands on its event loop; without it the player has no surface.
// --vlc-arg ARG appends one libVLC option (tests: --aout=dummy); --program-dir DIR is the folder the player looks
// for its bundled runtime in.
//
// With --window the fullscreen overlay runs as in the program: its views are real windows over the pages the
// tool was packed with (desktop_invoke_overlay carries test pages; desktop_invoke none). What those pages
// invoke is answered by the same handler, and each answer is also a line {"page":LABEL,"command":NAME,"ok":V}
// or {"page":LABEL,"command":NAME,"err":"T"}. `tray_exit` runs the exit path's player step alone (the
// fullscreen session ended and its views closed through the tray's player link) and answers null or the
// failure, without ending the tool. A line {"gate":"close"} or {"gate":"reopen"} moves the background gate as
// the tray would and answers the new generation. --ready-wait-ms N shortens the overlay's wait for its views;
// --refuse-view LABEL makes the window system refuse to create that view. A line
// {"pointer": {"epoch": N, "hidden": B}} sets the video surface's pointer tracking as the fullscreen views do,
// and is answered {"seq":N,"ok":null} once the surface has it.
//
// Faults on demand, for the failure paths on the real window: a line {"surface": "refuse"} makes every later
// placement of the video surface fail in the window system (the surface stays where it is) until a line
// {"surface": "accept"}; both are answered {"seq":N,"ok":null}. --pause-throws N loads libVLC in the tool and
// makes the player's first N pause calls into it throw on the host thread.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/exiting.hpp"
#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/states.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "desktop/fullscreen_views_gtk.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/video_surface_gtk.hpp"
#include "loop_shell.hpp"
#include "player/libvlc_api.hpp"
#include "player/program_wiring.hpp"
#include "shell/library_jobs.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"
#ifdef KELDO_INVOKE_OVERLAY_PAGES
#include "desktop/embedded_ui.hpp"
#endif

namespace {

using namespace keldo;
namespace json = base::json;

std::mutex g_out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

using ToolShell = test::LoopShell;

// The real surface, whose placements the window system can be made to refuse.
class RefusingSurface final : public player::VideoSurface {
 public:
  explicit RefusingSurface(std::shared_ptr<player::VideoSurface> real) : real_(std::move(real)) {}
  base::Result<std::uint32_t> ensure(shell::Window& main) override { return real_->ensure(main); }
  base::Result<double> page_scale(shell::Window& main) override {
    if (refuse) return base::fail("the window system refused the placement");
    return real_->page_scale(main);
  }
  base::Result<std::pair<double, double>> page_size(shell::Window& main) override { return real_->page_size(main); }
  void place(const player::StagePlacement& placement) override { real_->place(placement); }
  void set_pointer_state(std::uint64_t epoch, bool hidden) override { real_->set_pointer_state(epoch, hidden); }
  void focus_main() override { real_->focus_main(); }

  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<player::VideoSurface> real_;
};
std::shared_ptr<RefusingSurface> g_surface;

// libVLC's pause, of which the first `g_pauses_to_throw` calls throw instead.
std::atomic<int> g_pauses_to_throw{0};
decltype(&::libvlc_media_player_set_pause) g_real_pause = nullptr;
void throwing_pause(libvlc_media_player_t* player, int pause) {
  if (g_pauses_to_throw.fetch_sub(1) > 0) throw std::runtime_error("pause refused by the test");
  g_real_pause(player, pause);
}

void print_event(std::string_view event, const json::Value& payload) {
  json::Object line;
  line.push_back("event", std::string(event));
  line.push_back("payload", payload);
  print_line(json::write_compact(line));
}

// The GTK shell with the tool's own event lines: every emitted event is also printed. Ends the program once
// input has ended and no answer is out.
class WindowShell final : public shell::Shell {
 public:
  explicit WindowShell(shell::Shell& inner) : inner_(inner) {}
  bool on_event_loop() const override { return inner_.on_event_loop(); }
  void post(std::function<void()> task) override { inner_.post(std::move(task)); }
  shell::Window* window(std::string_view label) override { return inner_.window(label); }
  base::Result<shell::Window*> create_window(const shell::WindowOptions& options) override {
    return inner_.create_window(options);
  }
  void destroy_window(std::string_view label) override { inner_.destroy_window(label); }
  void emit(std::string_view event, const json::Value& payload, std::optional<std::string> target) override {
    print_event(event, payload);
    inner_.emit(event, payload, std::move(target));
  }
  base::Result<void> eval(std::string_view label, std::string script) override {
    return inner_.eval(label, std::move(script));
  }
  shell::ManagedStates& states() override { return inner_.states(); }
  shell::BlockingPool& blocking_pool() override { return inner_.blocking_pool(); }
  void exit(int status) override { inner_.exit(status); }

  void begin_answer() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  void end_answer() {
    std::lock_guard lock(mutex_);
    --outstanding_;
    finish_when_done();
  }
  void end_input() {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    finish_when_done();
  }

 private:
  void finish_when_done() {
    if (!input_ended_ || outstanding_ != 0) return;
    inner_.post([this] {
      std::fflush(stdout);
      inner_.exit(0);
    });
  }
  shell::Shell& inner_;
  std::mutex mutex_;
  std::size_t outstanding_ = 0;
  bool input_ended_ = false;
};

template <class Tracker>
class LineSink final : public shell::ReplySink {
 public:
  LineSink(Tracker& shell, std::uint64_t seq) : shell_(shell), seq_(seq) { shell_.begin_answer(); }
  void resolve(json::Value value) override { answer("ok", std::move(value)); }
  void reject(std::string text) override { answer("err", std::move(text)); }
  // For an invocation the handler did not take: its only line is the unhandled one.
  void mute() { answer({}, nullptr); }

 private:
  void answer(std::string_view key, json::Value value) {
    if (done_.exchange(true)) return;
    if (key.empty()) return shell_.end_answer();
    json::Object line;
    line.push_back("seq", seq_);
    line.push_back(std::string(key), std::move(value));
    print_line(json::write_compact(line));
    shell_.end_answer();
  }
  Tracker& shell_;
  std::uint64_t seq_;
  std::atomic<bool> done_{false};
};

void answer_now(std::uint64_t seq, std::string_view key, json::Value value) {
  json::Object line;
  line.push_back("seq", seq);
  line.push_back(std::string(key), std::move(value));
  print_line(json::write_compact(line));
}

template <class Tracker>
void handle_line(Tracker& shell, std::uint64_t seq, const std::string& text) {
  auto parsed = json::parse(text);
  shell::Invocation invocation;
  invocation.label = std::string(shell::kMainWindowLabel);
  if (!parsed) return answer_now(seq, "err", "invalid input line: " + parsed.error().text());
  if (const auto* pointer = parsed->find("pointer")) {
    auto state = shell.states().template get<player::PlayerState>();
    const auto* epoch = pointer->find("epoch");
    const auto* hidden = pointer->find("hidden");
    if (!state || !epoch || !epoch->as_u64() || !hidden || !hidden->as_bool())
      return answer_now(seq, "err", "pointer: expected {\"epoch\": N, \"hidden\": B} and a player");
    player::set_surface_pointer_state(*state, *epoch->as_u64(), *hidden->as_bool());
    // Posted after the surface's own step, so the answer follows it.
    shell.begin_answer();
    shell.post([&shell, seq] {
      answer_now(seq, "ok", nullptr);
      shell.end_answer();
    });
    return;
  }
  if (const auto* surface = parsed->find("surface"); surface && surface->is_string()) {
    const bool refuse = *surface->as_string() == "refuse";
    if (!g_surface || (!refuse && *surface->as_string() != "accept"))
      return answer_now(seq, "err", "surface: expected \"refuse\" or \"accept\" and a window");
    g_surface->refuse = refuse;
    return answer_now(seq, "ok", nullptr);
  }
  if (const auto* array = parsed->as_array(); array && !array->empty() && array->size() <= 2 && (*array)[0].is_string()) {
    invocation.name = *(*array)[0].as_string();
    if (array->size() == 2) invocation.args = (*array)[1];
  } else if (const auto* gate = parsed->find("gate"); gate && gate->is_string()) {
    auto jobs = shell.states().template get<shell::LibraryJobs>();
    if (!jobs) return answer_now(seq, "err", "no gate");
    auto moved = *gate->as_string() == "close" ? jobs->gate->close(std::chrono::seconds(1)) : jobs->gate->reopen();
    if (!moved) return answer_now(seq, "err", moved.error().text());
    return answer_now(seq, "ok", std::to_string(*moved));
  } else if (const auto* command = parsed->find("command"); command && command->is_string()) {
    invocation.name = *command->as_string();
    if (const auto* args = parsed->find("args")) invocation.args = *args;
    if (const auto* window = parsed->find("window"); window && window->is_string()) invocation.label = *window->as_string();
  } else {
    return answer_now(seq, "err", "invalid input line: expected [NAME, ARGS] or {\"command\": NAME, ...}");
  }
  auto sink = std::make_shared<LineSink<Tracker>>(shell, seq);
  invocation.responder = shell::Responder(sink);
  if (!commands::invoke_command(shell, invocation)) {
    sink->mute();
    answer_now(seq, "unhandled", true);
  }
}

struct ToolOptions {
  bool window = false;
  player::PlayerHostOptions player;
  player::FullscreenOptions overlay;
  std::string refused_view;
};

// The real windows, except that one view cannot be created.
class RefusingWindows final : public player::FullscreenWindows {
 public:
  RefusingWindows(std::shared_ptr<player::FullscreenWindows> real, std::string label)
      : real_(std::move(real)), label_(std::move(label)) {}
  bool exists(std::string_view label) override { return real_->exists(label); }
  base::Result<player::NativeHandle> native_handle(std::string_view label) override {
    return real_->native_handle(label);
  }
  base::Result<player::NativeHandle> window_owner(player::NativeHandle window) override {
    return real_->window_owner(window);
  }
  base::Result<bool> main_fullscreen() override { return real_->main_fullscreen(); }
  base::Result<bool> main_visible() override { return real_->main_visible(); }
  base::Result<bool> main_minimised() override { return real_->main_minimised(); }
  base::Result<player::OwnerGeometry> main_geometry() override { return real_->main_geometry(); }
  base::Result<void> create_view(std::string_view label, player::NativeHandle owner) override {
    if (label == label_) return base::fail("window creation refused");
    return real_->create_view(label, owner);
  }
  base::Result<void> destroy_view(std::string_view label) override { return real_->destroy_view(label); }
  base::Result<void> evaluate_script(std::string_view label, const std::string& script) override {
    return real_->evaluate_script(label, script);
  }
  base::Result<void> emit_to_main(std::string_view event, const json::Value& payload) override {
    return real_->emit_to_main(event, payload);
  }
  void set_surface_pointer_state(std::uint64_t epoch, bool hidden) override {
    real_->set_surface_pointer_state(epoch, hidden);
  }
  void focus_player_interface(std::string_view label) override { real_->focus_player_interface(label); }
  bool post(std::function<void()> step) override { return real_->post(std::move(step)); }
  base::Result<void> set_window_pos(player::NativeHandle window, const player::ViewRect& device,
                                    double scale) override {
    return real_->set_window_pos(window, device, scale);
  }
  bool is_window(player::NativeHandle window) override { return real_->is_window(window); }
  player::NativeHandle foreground_window() override { return real_->foreground_window(); }
  void set_focus(player::NativeHandle window) override { real_->set_focus(window); }
  player::NativeHandle focused_window() override { return real_->focused_window(); }
  bool is_child(player::NativeHandle parent, player::NativeHandle child) override {
    return real_->is_child(parent, child);
  }
  player::NativeHandle surface_window() override { return real_->surface_window(); }

 private:
  std::shared_ptr<player::FullscreenWindows> real_;
  std::string label_;
};

// The player as the program starts it: the host over the library's gate, its commands in the table; with a
// window, the fullscreen overlay too.
void start_player(shell::Shell& shell, const storage::DiagnosticOperation& startup, const ToolOptions& options,
                  std::shared_ptr<player::VideoSurface> surface) {
  auto state = player::start_managed_player(shell, startup, options.player, std::move(surface));
  if (!options.window) return;
  auto jobs = shell.states().get<shell::LibraryJobs>();
  desktop::WindowsWrapper wrap;
  if (!options.refused_view.empty()) {
    wrap = [label = options.refused_view](std::shared_ptr<player::FullscreenWindows> real) {
      return std::make_shared<RefusingWindows>(std::move(real), label);
    };
  }
  auto views = desktop::install_fullscreen_views(shell, state, jobs ? jobs->gate : nullptr, options.overlay, wrap);
  auto link = player::make_player_link(state, views);
  commands::route_command("tray_exit", [link](commands::Call& call) {
    // Off the loop, as the exit thread runs it: closing the views waits for the loop.
    auto reply = std::make_shared<commands::Reply>(std::move(call.reply));
    std::thread([link, reply] {
      if (auto closed = link->close_fullscreen_views(); !closed) return reply->fail(closed.error().text());
      reply->ok(nullptr);
    }).detach();
  });
}

// What a page of the tool's windows asks, answered by the same handler and shown as a line.
class PageLine final : public shell::ReplySink {
 public:
  PageLine(std::string label, std::string command, shell::Responder page)
      : label_(std::move(label)), command_(std::move(command)), page_(std::move(page)) {}
  void resolve(json::Value value) override {
    print("ok", value);
    page_.resolve(std::move(value));
  }
  void reject(std::string text) override {
    print("err", json::Value(text));
    page_.reject(std::move(text));
  }

 private:
  void print(std::string_view key, const json::Value& value) {
    json::Object line;
    line.push_back("page", label_);
    line.push_back("command", command_);
    line.push_back(std::string(key), value);
    print_line(json::write_compact(line));
  }
  std::string label_;
  std::string command_;
  shell::Responder page_;
};

std::atomic<shell::Shell*> g_window_shell{nullptr};

void page_command(shell::Invocation invocation) {
  shell::Shell* shell = g_window_shell.load();
  auto line = std::make_shared<PageLine>(invocation.label, invocation.name, std::move(invocation.responder));
  invocation.responder = shell::Responder(line);
  if (shell == nullptr || !commands::invoke_command(*shell, invocation))
    invocation.responder.reject(commands::command_not_found_text(invocation.name));
}

// Each input line goes to the loop; input's end is told once every line was dispatched.
template <class Tracker>
std::thread read_lines(Tracker& shell) {
  return std::thread([&shell] {
    std::string line;
    std::uint64_t seq = 0;
    while (std::getline(std::cin, line)) {
      ++seq;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      shell.begin_answer();  // held until the line has been dispatched on the loop
      shell.post([&shell, seq, line] {
        handle_line(shell, seq, line);
        shell.end_answer();
      });
    }
    shell.end_input();
  });
}

int run_with_window(const storage::DiagnosticOperation& startup, const ToolOptions& options) {
  desktop::prepare_toolkit("desktop_invoke");
#ifdef KELDO_INVOKE_OVERLAY_PAGES
  static shell::AppContext context = shell::build_app_context(desktop::embedded_ui());
#else
  static shell::AppContext context = shell::build_app_context(shell::AssetTable{});
#endif
  context.main_window.page = "";
  context.main_window.visible = true;
  desktop::ShellCallbacks callbacks;
  callbacks.on_command = page_command;
  callbacks.setup = [startup, options](shell::Shell& inner) -> base::Result<void> {
    // Lives until the process ends inside the loop.
    auto* shell = new WindowShell(inner);
    g_window_shell.store(shell);
    g_surface = std::make_shared<RefusingSurface>(desktop::make_gtk_video_surface(*shell));
    start_player(*shell, startup, options, g_surface);
    read_lines(*shell).detach();
    return {};
  };
  auto ran = desktop::run_shell(context, std::move(callbacks), {}, commands::desktop_state_registrations(startup, platform::open_with_default_app));
  std::fprintf(stderr, "desktop_invoke: %s\n", ran.error().internal.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--exiting") {
      base::raise_exiting();
    } else if (arg == "--window") {
      options.window = true;
    } else if (arg == "--vlc-arg" && i + 1 < argc) {
      options.player.engine.libvlc_arguments.emplace_back(argv[++i]);
    } else if (arg == "--program-dir" && i + 1 < argc) {
      options.player.engine.program_dir = argv[++i];
    } else if (arg == "--ready-wait-ms" && i + 1 < argc) {
      options.overlay.ready_wait = std::chrono::milliseconds(std::stoll(argv[++i]));
    } else if (arg == "--refuse-view" && i + 1 < argc) {
      options.refused_view = argv[++i];
    } else if (arg == "--pause-throws" && i + 1 < argc) {
      g_pauses_to_throw = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: desktop_invoke [--exiting] [--window] [--vlc-arg ARG]... [--program-dir DIR] [--ready-wait-ms N] "
                   "[--refuse-view LABEL] [--pause-throws N] < invocations\n");
      return 2;
    }
  }
  auto startup = storage::open_diagnostics("desktop", "desktop_startup");
  if (!startup) {
    std::fprintf(stderr, "desktop_invoke: %s\n", storage::redact_text(startup.error().text()).c_str());
    return 1;
  }
  if (g_pauses_to_throw > 0) {
    // The runtime the player would choose itself, loaded here so that one entry can be swapped.
    std::filesystem::path dir = options.player.engine.program_dir;
    if (dir.empty()) dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const auto runtime = player::choose_libvlc_runtime(dir);
    auto api = player::load_libvlc(runtime);
    if (!api) {
      std::fprintf(stderr, "desktop_invoke: %s\n", api.error().internal.c_str());
      return 1;
    }
    g_real_pause = api->libvlc_media_player_set_pause;
    api->libvlc_media_player_set_pause = throwing_pause;
    options.player.engine.api = *api;
    options.player.engine.runtime = runtime;
  }
  if (options.window) return run_with_window(*startup, options);

  // Static: detached pool workers may still hold the shell while the process ends.
  static ToolShell shell;
  shell.on_emit = print_event;
  for (auto& registration : commands::desktop_state_registrations(*startup, platform::open_with_default_app))
    registration(shell.states());
  start_player(shell, *startup, options, nullptr);

  std::thread reader = read_lines(shell);
  int status = shell.run();
  reader.join();
  std::fflush(stdout);
  std::_Exit(status);
}
