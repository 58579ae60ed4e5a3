#include "desktop/desktop_main.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "commands/dispatch.hpp"
#include "commands/states.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/setup.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "platform/process.hpp"
#include "platform/notification_shortcut.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_context.hpp"
#include "storage/data_root.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::desktop {

namespace {

std::atomic<bool> g_start_in_tray{false};

struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<shell::AppContext> context;
  bool panicked = false;
};

void* run_context_creation(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = shell::build_app_context(*job->assets);
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

// The generated configuration is built on a thread of its own with an 8 MiB stack, never on the main thread's.
std::optional<shell::AppContext> build_context_on_thread(const shell::AssetTable& assets, bool& panicked) {
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, &run_context_creation, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "kel-do-desktop: the configuration thread cannot start\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  panicked = job.panicked;
  return std::move(job.context);
}

}  // namespace

Switches read_switches(const std::vector<std::string>& arguments) {
  Switches switches;
  if (!arguments.empty() && arguments.front() == "--configure-notification-shortcut") {
    switches.configure_notification_shortcut = true;
    switches.extra_arguments = arguments.size() > 1;
    return switches;
  }
  switches.start_in_tray = arguments.size() == 1 && arguments.front() == "--start-in-tray";
  return switches;
}

bool start_in_tray() { return g_start_in_tray.load(std::memory_order_acquire); }

int desktop_main(int argc, char** argv, const shell::AssetTable& assets) {
  // A maintenance helper that ends before reading its request must fail the write, not end the program; and
  // nothing this process inherited reaches the helpers it starts.
  platform::harden_console_process();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Switches switches = read_switches(arguments);
  if (switches.configure_notification_shortcut) {
    // The switch works alone; its failure text is not shown, the status says it all.
    if (switches.extra_arguments) return 1;
    return platform::configure_notification_shortcut() ? 0 : 1;
  }
  g_start_in_tray.store(switches.start_in_tray, std::memory_order_release);
  prepare_toolkit(shell::kAppIdentifier);

  auto claim = platform::claim_single_instance(switches.start_in_tray);
  if (!claim) {
    // The claim's own text is not shown: the log is not open yet and the user can only retry.
    show_error_message("Istanza Kel-Do non raggiungibile. Riprova.");
    return 1;
  }
  if (std::holds_alternative<platform::AnotherCopyRuns>(*claim)) return 0;
  auto guard = std::get<std::shared_ptr<platform::InstanceGuard>>(*claim);

  auto startup = storage::open_diagnostics("desktop", "desktop_startup");
  if (!startup) {
    std::string reason = storage::redact_text(startup.error().text());
    std::fprintf(stderr, "Unable to create local diagnostics: %s\n", reason.c_str());
    return 1;
  }
  std::fprintf(stderr, "Diagnostica locale attiva.\n");
  base::json::Object details;
  details.push_back("network", "not_used");
  details.push_back("ui", "embedded_local_html");
  storage::log_diagnostic_phase(*startup, "initialize_desktop", "started", std::move(details));

  bool panicked = false;
  auto context = build_context_on_thread(assets, panicked);
  if (panicked || !context) {
    std::fprintf(stderr, "kel-do-desktop: the generated application configuration failed during its creation\n");
    return 101;
  }
  // The context lives as long as the process: the shell keeps referring to it.
  static std::optional<shell::AppContext> app_context;
  app_context = std::move(*context);

  auto states = commands::desktop_state_registrations(*startup, platform::open_with_default_app);

  ShellCallbacks callbacks;
  // The shell hands the command handler no reference to itself; setup, which runs before any command, keeps it.
  static std::atomic<shell::Shell*> the_shell{nullptr};
  callbacks.setup = [op = *startup, guard](shell::Shell& shell) {
    the_shell.store(&shell, std::memory_order_release);
    return desktop_setup(shell, op, start_in_tray(), guard);
  };
  callbacks.on_window_event = on_main_window_event;
  callbacks.on_command = [](shell::Invocation invocation) {
    shell::Shell* shell = the_shell.load(std::memory_order_acquire);
    if (shell == nullptr || !commands::invoke_command(*shell, invocation))
      invocation.responder.reject(commands::command_not_found_text(invocation.name));
  };

  ShellOptions options;
  if (auto root = storage::data_root()) {
    options.web_data_dir = *root / "webview";
    options.web_cache_dir = *root / "webview-cache";
  }
  auto ran = run_shell(*app_context, std::move(callbacks), std::move(options), std::move(states));
  // Only a shell that could not start comes back here.
  guard->stop_listener();
  storage::log_diagnostic_failure(*startup, "desktop_runtime", ran.error());
  std::fprintf(stderr, "Desktop runtime failed. Consulta la diagnostica locale.\n");
  return 1;
}

}  // namespace keldo::desktop
