#include "desktop/setup.hpp"

#include <cstdlib>
#include <cstring>

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "commands/library_view.hpp"
#include "commands/personal.hpp"
#include "commands/startup.hpp"
#include "desktop/folder_picker.hpp"
#include "desktop/fullscreen_views_gtk.hpp"
#include "desktop/tray_icon.hpp"
#include "desktop/video_surface_gtk.hpp"
#include "desktop/update_health.hpp"
#include "downloads/gio/desktop_notification_sink.hpp"
#include "platform/gio/notifier.hpp"
#include "player/program_wiring.hpp"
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
// The start's bound on the health confirmation; KEL_DO_HEALTH_ANSWER_MS shortens it for tests of a hung helper.
std::chrono::milliseconds health_answer_bound() {
  const char* text = std::getenv("KEL_DO_HEALTH_ANSWER_MS");
  if (text == nullptr || *text == '\0') return kHealthAnswerBound;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0) return kHealthAnswerBound;
  return std::chrono::milliseconds(value);
}

}  // namespace

base::Result<void> desktop_setup(shell::Shell& shell, const storage::DiagnosticOperation& startup, bool start_in_tray,
                                 std::shared_ptr<platform::InstanceGuard> instance) {
  auto jobs = shell.states().get<shell::LibraryJobs>();
  if (!jobs) {
    // The player and the tray find the gate among the managed states.
    shell.states().manage(std::make_shared<shell::LibraryJobs>());
    jobs = shell.states().get<shell::LibraryJobs>();
  }
  // A start in the tray closes the gate before anything else; the hand-off or the first reopen opens it.
  if (start_in_tray) {
    if (auto closed = jobs->gate->close(std::chrono::seconds(1)); !closed) return std::unexpected(closed.error());
  }

  // The download coordinator and the follower: without either (no data root, the queue held by another program)
  // the program runs without a follower, and a download command opens the coordinator when it can.
  const storage::DiagnosticOperation downloads_log = storage::begin_diagnostic_operation(startup, "desktop_downloads");
  jobs->start_coordinator = [downloads_log](const std::filesystem::path& root)
      -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> {
    downloads::CoordinatorOptions options;
    options.log = downloads_log;
    auto made = downloads::start_download_coordinator(root, std::move(options));
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<downloads::DownloadCoordinator>(std::move(*made));
  };
  jobs->notification_sink = [downloads_log] {
    return downloads::desktop_notification_sink(std::make_shared<platform::Notifier>(), downloads_log);
  };
  commands::set_follow_runtime_probe([weak = std::weak_ptr<shell::LibraryJobs>(jobs)]() -> std::optional<bool> {
    auto held = weak.lock();
    return held ? shell::follow_runtime_running(*held) : std::optional<bool>(false);
  });

  // The page's first read of the library is done while its web process starts; the first to open the database
  // migrates it, this read or the coordinator's start.
  commands::prefetch_library_snapshot(shell);

  shell::BackgroundTrayOptions tray_options;
  tray_options.request_worker_stops = [jobs, instance] {
    // From here on a later start is no longer answered with "shown" by a copy that will not show anything: it
    // waits for this one to end and starts anew.
    if (instance) instance->stop_accepting();
    shell::request_library_jobs_stop(*jobs);
  };
  tray_options.release_workers = [jobs] { shell::stop_library_jobs(*jobs); };
  auto player = player::start_managed_player(shell, startup, {}, make_gtk_video_surface(shell));
  auto views = install_fullscreen_views(shell, player, jobs->gate);
  install_folder_picker();
  auto tray = player::start_managed_tray(shell, make_ayatana_tray(), startup, std::move(tray_options), views);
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

  // The coordinator, the follower and the update's health confirmation each open the library database, the
  // follower reconciles every source and the confirmation waits for the helper: they run off the event loop,
  // once the window is placed, so that the page's first requests are served meanwhile. Commands that need the
  // coordinator wait for it.
  auto confirm_health = [startup, bound = health_answer_bound()] { confirm_update_health(startup, bound); };
  if (!shell::begin_following(*jobs, confirm_health)) {
    shell::start_following(*jobs);
    confirm_health();
  }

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
      if (auto tray = player::managed_tray()) {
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

}  // namespace keldo::desktop
