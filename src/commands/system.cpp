// The system commands: whether the program starts at login in the tray, and an episode opened with the
// desktop's default application for its file.
#include "autostart/autostart_change.hpp"
#include "base/exiting.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/external_playback.hpp"
#include "commands/frame.hpp"
#include "library/autostart.hpp"
#include "platform/gio/open_with_default_app.hpp"
#include "shell/library_jobs.hpp"
#include "shell/playback_generation.hpp"
#include "shell/states.hpp"
#include "shell/user_errors.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

namespace {


void windows_autostart_status(Call& call) {
  call.reply.ok(std::string(autostart::autostart_status_text(library::autostart_status())));
}

void windows_autostart_set(Call& call) {
  ArgReader args(call);
  auto enabled = args.required<bool>("enabled");
  if (!args.ok()) return;
  auto status = library::autostart_set(*enabled);
  if (!status) {
    // The entry's own refusal says what to do about it (an entry changed by hand, a command too long), so the
    // page shows it as it stands and the log keeps it with its cause; a failure of the system underneath has no
    // sentence for the user and gets the generic one.
    if (auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>()) {
      const std::string name = "desktop_" + call.name;
      storage::log_diagnostic_failure(storage::begin_diagnostic_operation(diagnostics->startup, name), name,
                                      status.error());
    }
    const auto& user = status.error().user;
    return call.reply.fail(user ? storage::redact_text(*user) : std::string(shell::kGenericFailureText));
  }
  call.reply.ok(std::string(autostart::autostart_status_text(*status)));
}

// Admitted through the background gate before anything else, so no application starts while the window closes
// to the tray or the program exits; the admission lasts until the opener has returned, and a close waits for
// it. The refusals before the frame reach the page as they stand and leave no trace in the log.
void library_play_episode(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto number = args.optional<std::string>("episodeNumber");
  auto key = args.optional<std::string>("episodeKey");
  if (!args.ok()) return;
  auto external = call.shell.states().get<ExternalPlaybackState>();
  auto jobs = call.shell.states().get<shell::LibraryJobs>();
  if (!external || !jobs || !call.shell.states().get<shell::GuiDiagnostics>())
    return call.reply.fail(state_not_managed_text(call.name));
  library::FileOpener opener = external->opener;
  const auto* generation_argument = call.args.is_object() ? call.args.find("playbackGeneration") : nullptr;
  auto generation = shell::parse_playback_generation(generation_argument);
  if (!generation) return call.reply.fail(generation.error().text());
  auto admitted = jobs->gate->admit_open(*generation);
  if (!admitted) return call.reply.fail(admitted.error().text());
  std::optional<shell::OpenPermit> permit(std::move(*admitted));
  // Refused by the exit before the operation runs: the admission goes before the answer does, so whoever reads
  // the answer never finds the gate still held.
  if (base::is_exiting()) {
    permit.reset();
    return call.reply.fail(std::string(shell::kExitingText));
  }

  run_library_command(call, [&](const std::filesystem::path& root) -> base::Result<base::json::Value> {
    const shell::OpenPermit held = std::move(*permit);  // released as the operation returns, whatever happened
    permit.reset();
    if (number.has_value() == key.has_value()) return base::fail_user("Identità episodio non valida");
    if (!opener) return base::fail_user(platform::kNoDefaultAppText, "no system opener was registered");
    auto opened = number ? library::open_episode_by_number(root, *url, *number, opener)
                         : library::open_episode_by_key(root, *url, *key, opener);
    if (!opened) return std::unexpected(opened.error());
    base::json::Object reply;
    reply.push_back("episode_number", opened->episode_key);
    reply.push_back("message", opened->message);
    return reply;
  });
}

}  // namespace

void install_system_bodies(const AddBody& add) {
  add("windows_autostart_status", windows_autostart_status);
  add("windows_autostart_set", windows_autostart_set);
  add("library_play_episode", library_play_episode);
}

}  // namespace keldo::commands
