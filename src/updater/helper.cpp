#include "updater/helper.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "autostart/reconcile.hpp"
#include "base/json.hpp"
#include "platform/ask.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/data_root.hpp"
#include "storage/diagnostics.hpp"
#include "updater/actions.hpp"
#include "updater/capsules.hpp"
#include "updater/release.hpp"
#include "updater/protocol.hpp"
#include "updater/state_files.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

// Where a launched installer is logged: the protocol request's operation while one runs, else the run's.
const storage::DiagnosticOperation* launch_log = nullptr;

// A launched installer may replace this program at once: log the launch and end without a response line.
[[noreturn]] void end_after_launch(const UpdateResponse& prepared) {
  if (launch_log != nullptr) {
    base::json::Object details;
    details.push_back("phase", base::json::Value(update_phase_name(prepared.phase)));
    storage::log_diagnostic_phase(*launch_log, "installer_launch", "success", std::move(details));
    if (launch_log->operation == "helper_action") storage::log_diagnostic_complete(*launch_log, "helper_action");
  }
  std::fflush(stdout);
  std::exit(0);
}

struct RunState {
  const storage::DiagnosticOperation& startup;
  const fs::path& root;
  const HelperContext& context;
  const std::vector<std::string>& arguments;
};

UpdateResponse plain_response(UpdatePhase phase, std::string message) {
  UpdateResponse response;
  response.phase = phase;
  response.message = std::move(message);
  return response;
}

base::Result<void> respond(base::Result<UpdateResponse> response) {
  if (!response) return std::unexpected(response.error());
  return write_event_line(HelperEvent(std::move(*response)));
}

// One protocol request: one line from standard input, at most the protocol's limit, then the action.
base::Result<void> json_lines_request(const RunState& run) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error("Could not read", "standard input", errno));
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t end = chunk.find('\n');
    line.append(chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1));
    // The limit counts the line feed, so the check can stop reading as soon as the line is too long.
    if (line.size() > kRequestLineLimit) return base::fail("maintenance request exceeds the protocol limit");
    if (end != std::string_view::npos) break;
  }
  if (!base::json::is_valid_utf8(line)) return base::fail("stream did not contain valid UTF-8");
  auto request = parse_helper_request(line);
  if (!request) return std::unexpected(request.error());
  if (request->protocol != kProtocolVersion) return base::fail("unsupported maintenance protocol");

  const storage::DiagnosticOperation action = storage::begin_diagnostic_operation(run.startup, "helper_action");
  launch_log = &action;
  auto response = run_helper_action(run.context, run.root, request->action, on_download_progress);
  if (!response) {
    storage::log_diagnostic_failure(action, "helper_action", response.error());
    return std::unexpected(response.error());
  }
  if (auto written = write_event_line(HelperEvent(std::move(*response))); !written) return written;
  storage::log_diagnostic_complete(action, "helper_action");
  return {};
}

base::Result<void> status_option(const RunState& run) {
  return respond(run_helper_action(run.context, run.root, HelperAction::status, [](const UpdateProgress&) {}));
}

base::Result<void> mark_installed_option(const RunState& run) {
  auto record = mark_installed(run.root, run.arguments[1]);
  if (!record) return std::unexpected(record.error());
  UpdateResponse response = plain_response(UpdatePhase::installed,
                                           "Setup registrato come installato; la salute richiede un nuovo avvio.");
  response.transaction_id = record->id;
  response.version = record->version;
  response.notes = record->notes;
  return respond(response);
}

base::Result<void> register_installation_option(const RunState& run) {
  const auto profile = parse_installation_profile(run.arguments[1]);
  if (!profile) {
    return base::fail("installation profile must be cli or gui (both is accepted only for legacy compatibility)");
  }
  // "both" is an older installer's word for the desktop installation.
  auto record = register_installation(run.root, *profile != InstallationProfile::cli);
  if (!record) return std::unexpected(record.error());
  return respond(plain_response(UpdatePhase::idle, "Installazione locale registrata per il profilo " +
                                                       std::string(installation_profile_name(record->profile)) + "."));
}

// The restore replaces the installed programs, so it is asked for in person: on the terminal, else in a dialog.
base::Result<void> restore_option(const RunState& run) {
  if (!platform::ask_yes_no("Kel-Do · Ripristino",
                            "Ripristinare la versione locale già verificata? I dati non verranno sostituiti.")) {
    return respond(plain_response(UpdatePhase::idle, "Ripristino annullato dall'utente."));
  }
  return respond(
      run_helper_action(run.context, run.root, HelperAction::restore_confirmed, [](const UpdateProgress&) {}));
}

// The installer registers the version it installed from the release files beside it, checked as strictly as a
// download: the release must be this helper's own version, signed by the release key.
base::Result<void> bootstrap_initial_option(const RunState& run) {
  const fs::path dir = run.arguments[1];
  if (!dir.is_absolute()) return base::fail("bootstrap directory must be absolute");
  auto installer = platform::read_file(dir / "setup.exe");
  if (!installer) return std::unexpected(installer.error());
  auto signature = platform::read_file(dir / "setup.exe.sig");
  if (!signature) return std::unexpected(signature.error());
  auto release_text = platform::read_file(dir / "release.json");
  if (!release_text) return std::unexpected(release_text.error());
  auto release = base::json::parse(*release_text);
  if (!release) return std::unexpected(release.error());
  auto saved = saved_release_update(run.context, run.root, *release,
                                    ReleaseRule::same_as_running(run.context.configuration.version_text), std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  if (auto sidecar = check_signature_sidecar(saved->update, *signature); !sidecar) return sidecar;
  if (auto verified = saved->updater.verify(saved->update, *installer); !verified) return verified;
  auto record = bootstrap_initial(run.root, CapsuleContent{saved->update.version, saved->update.notes, *release,
                                                           std::move(*signature), std::move(*installer),
                                                           run.context.executable});
  if (!record) return std::unexpected(record.error());
  UpdateResponse response =
      plain_response(UpdatePhase::healthy, "Capsule iniziale verificata e registrata come last-good.");
  response.transaction_id = record->id;
  response.version = record->version;
  response.notes = record->notes;
  return respond(response);
}

struct HelperOption {
  std::string_view word;
  std::size_t argument_count;  // the option's own word included
  base::Result<void> (*run)(const RunState&);
};

// The options, chosen by their exact first word and their count of words.
constexpr HelperOption kHelperOptions[] = {
    {"--json-lines", 1, json_lines_request},
    {"status", 1, status_option},
    {"--restore", 1, restore_option},
    {"--mark-installed", 2, mark_installed_option},
    {"--bootstrap-initial", 2, bootstrap_initial_option},
    {"--register-installation", 2, register_installation_option},
};

struct ConfigurationJob {
  const HelperBuildSettings* settings;
  std::optional<base::Result<HelperConfiguration>> result;
};

void* build_configuration(void* raw) {
  auto* job = static_cast<ConfigurationJob*>(raw);
  try {
    job->result = generate_helper_context(*job->settings);
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack; a build that cannot produce it is a
// broken program, which ends at once with status 101.
base::Result<HelperConfiguration> configuration_on_large_stack(const HelperBuildSettings& settings) {
  ConfigurationJob job{&settings, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, build_configuration, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return base::fail("unable to create thread with 8MiB stack");
  ::pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fputs("the generated application configuration panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(**job.result);
}

}  // namespace

base::Result<void> run_helper(const std::vector<std::string>& arguments, const HelperBuildSettings& settings) {
  auto startup = storage::open_diagnostics("maintenance_helper", "helper_startup");
  if (!startup) return std::unexpected(startup.error());
  auto root = storage::data_root();
  if (!root) return std::unexpected(root.error());
  auto configuration = configuration_on_large_stack(settings);
  if (!configuration) return std::unexpected(configuration.error());
  auto executable = platform::current_executable_path();
  if (!executable) return std::unexpected(executable.error());
  const HelperContext context{std::move(*configuration), std::move(*executable), {}, end_after_launch};
  launch_log = &*startup;

  // Arguments that are not text cannot name an option.
  for (const auto& argument : arguments) {
    if (!base::json::is_valid_utf8(argument)) return base::fail(kHelperUsage);
  }
  if (arguments.empty()) return base::fail(kHelperUsage);
  for (const HelperOption& option : kHelperOptions) {
    if (arguments.front() == option.word && arguments.size() == option.argument_count) {
      return option.run(RunState{*startup, *root, context, arguments});
    }
  }
  return base::fail(kHelperUsage);
}

int helper_main(int argc, char** argv, const HelperBuildSettings& settings) {
  // The raw first argument, before any conversion: this path builds nothing and writes nothing.
  if (auto status = autostart::reconcile_autostart_option(argc, argv)) std::_Exit(*status);
  // A closed output must fail a write, not kill a download; nothing inherited may reach the installer.
  platform::harden_console_process();

  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = run_helper(arguments, settings);
  if (outcome) return 0;
  if (auto failure = storage::open_diagnostics("maintenance_helper", "helper_failure")) {
    storage::log_diagnostic_failure(*failure, "helper", outcome.error());
  }
  std::fputs(kHelperFailureLine, stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace keldo::updater
