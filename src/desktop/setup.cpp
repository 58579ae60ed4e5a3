#include "desktop/setup.hpp"

#include <cstdlib>
#include <cstring>

#include "keldo/version.hpp"
#include "desktop/tray_icon.hpp"
#include "shell/background_tray.hpp"
#include "shell/library_jobs.hpp"
#include "shell/saved_window.hpp"

namespace keldo::desktop {

void place_main_window(shell::Shell& shell, const storage::DiagnosticOperation& startup, bool start_in_tray) {
  shell::Window* main = shell.window(shell::kMainWindowLabel);
  if (!main) return;
  std::optional<shell::SavedWindow> saved;
  if (auto path = shell::saved_window_path()) saved = shell::read_saved_window(*path);
  std::optional<shell::WorkArea> area = main->current_monitor_work_area();
  if (!area) area = main->primary_monitor_work_area();

  auto [width, height] = shell::initial_window_size(saved, area);
  // Window-system errors are not fatal here: the window still opens, at whatever the shell gave it.
  (void)main->set_inner_size(width, height);
  if (area) {
    auto [x, y] = shell::centred_position(*area, width, height);
    (void)main->set_position(x, y);
  }
  // The size above is set first, so it is the size a restore returns to.
  if (!start_in_tray) (void)main->maximize();

  base::json::Object details;
  details.push_back("saved_choice", saved.has_value());
  details.push_back("work_area_known", area.has_value());
  storage::log_diagnostic_phase(startup, "initial_window", "success", std::move(details));
  if (!start_in_tray) (void)main->show();
}

namespace {
// The tray the commands reach; set once by the setup, on the event loop, and read there.
std::weak_ptr<shell::BackgroundTray> g_tray;
storage::DiagnosticOperation g_startup;
}  // namespace

base::Result<void> desktop_setup(shell::Shell& shell, const storage::DiagnosticOperation& startup, bool start_in_tray,
                                 std::shared_ptr<platform::InstanceGuard> instance) {
  g_startup = startup;
  auto jobs = shell.states().get<shell::LibraryJobs>();
  if (!jobs) jobs = std::make_shared<shell::LibraryJobs>();
  // A start in the tray closes the gate before anything else; the hand-off or the first reopen opens it.
  if (start_in_tray) {
    if (auto closed = jobs->gate->close(std::chrono::seconds(1)); !closed) return std::unexpected(closed.error());
  }

  auto control = std::make_shared<shell::Control>();
  shell.states().manage(control);
  control = shell.states().get<shell::Control>();
  // Nothing plays in this build: the player link answers as a build without a player truly is.
  auto tray = std::make_shared<shell::BackgroundTray>(shell, control, jobs->gate, make_ayatana_tray(),
                                                      shell::no_player(), startup);
  shell.states().manage(tray);
  g_tray = tray;
  if (tray->start_coordinator()) tray->create_tray_icon();
  // A later start asks for the window; the tray coordinator brings it back (never while exiting).
  if (instance) {
    std::weak_ptr<shell::BackgroundTray> weak = tray;
    auto listening = instance->start_listener([weak] {
      if (auto t = weak.lock(); t && !t->exiting()) t->request_show_main();
    });
    if (!listening) return base::fail_user("Istanza non disponibile", listening.error().internal);
  }
  if (start_in_tray && !tray->start_initial_handoff()) tray->show_main_as_fallback();

  place_main_window(shell, startup, start_in_tray);

  const char* hidden = std::getenv("KEL_DO_VX_HIDDEN");
  if (hidden != nullptr && std::strcmp(hidden, "1") == 0 && !start_in_tray) {
    if (shell::Window* main = shell.window(shell::kMainWindowLabel)) {
      if (auto shown = main->show(); !shown) return std::unexpected(shown.error());
    }
  }
  return {};
}

namespace {

void save_main_geometry(shell::Window& window) {
  auto path = shell::saved_window_path();
  auto size = window.inner_size_physical();
  auto scale = window.scale_factor();
  if (!path || !size || !scale || *scale <= 0) return;
  shell::WindowSnapshot snapshot{size->first / *scale, size->second / *scale, window.is_maximized().value_or(false),
                                 window.is_minimized().value_or(false), window.is_fullscreen().value_or(false)};
  if (auto record = shell::merge_saved_window(snapshot, shell::read_saved_window(*path)))
    (void)shell::write_saved_window(*path, *record);
}

}  // namespace

void on_main_window_event(shell::Shell& shell, shell::Window& window, const shell::WindowEvent& event) {
  if (window.label() != shell::kMainWindowLabel) return;
  switch (event.kind) {
    case shell::WindowEventKind::resized:
    case shell::WindowEventKind::moved:
    case shell::WindowEventKind::scale_factor_changed:
      shell.emit("fullscreen-owner-geometry", nullptr, std::string(shell::kMainWindowLabel));
      break;
    case shell::WindowEventKind::close_requested:
      // Never a destroy: the geometry is kept and the window goes to the tray, or stays with a notice.
      save_main_geometry(window);
      if (auto tray = g_tray.lock()) {
        tray->on_close_request();
      } else {
        (void)shell.eval(shell::kMainWindowLabel,
                         shell::tray_error_script(
                             "Area di notifica non disponibile. La finestra resta aperta; puoi riprovare o uscire."));
      }
      break;
    default:
      break;
  }
}

shell::CommandRouter& command_router() {
  static shell::CommandRouter* router = [] {
    auto* r = new shell::CommandRouter();
    r->route("startup_info", [](shell::Invocation invocation) {
      base::json::Object info;
      info.push_back("version", base::kProgramVersion);
      invocation.responder.resolve(std::move(info));
    });
    // The page reports that it loaded; a page that loads after a fallback show gets the tray notices again.
    r->route("startup_ready", [](shell::Invocation invocation) {
      auto operation = storage::begin_diagnostic_operation(g_startup, "desktop_readiness");
      if (auto tray = g_tray.lock()) tray->notify_tray_fallback();
      storage::log_diagnostic_complete(operation, "desktop_readiness");
      invocation.responder.resolve(nullptr);
    });
    // The tray's two commands; the command table of the library takes the others.
    r->route("tray_renderer_ack", [](shell::Invocation invocation) {
      const base::json::Value* token = invocation.args.find("token");
      auto tray = g_tray.lock();
      if (!token || !token->is_string()) {
        invocation.responder.reject("tray_renderer_ack: missing string argument token");
      } else if (!tray) {
        invocation.responder.reject("Barriera non disponibile");
      } else if (auto acked = tray->renderer_ack(*token->as_string()); !acked) {
        invocation.responder.reject(acked.error().text());
      } else {
        invocation.responder.resolve(nullptr);
      }
    });
    r->route("tray_exit", [](shell::Invocation invocation) {
      if (auto tray = g_tray.lock()) tray->begin_exit();
      invocation.responder.resolve(nullptr);
    });
    return r;
  }();
  return *router;
}

void invoke_command(shell::Invocation invocation) { command_router().dispatch(std::move(invocation)); }

}  // namespace keldo::desktop
