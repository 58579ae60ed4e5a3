#include "cli/update_command.hpp"

#include <optional>

#include "cli/cli_main.hpp"
#include "cli/reports.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "updater/state_files.hpp"

namespace keldo::cli {

namespace fs = std::filesystem;
using updater::HelperAction;

namespace {

std::string progress_text(const updater::UpdateProgress& progress) {
  std::string text = "AGGIORNAMENTO · IN CORSO · " + std::to_string(progress.downloaded_bytes);
  if (progress.total_bytes) text += " di " + std::to_string(*progress.total_bytes);
  return text + " byte";
}

HelperAction helper_action_of(UpdateAction action) {
  switch (action) {
    case UpdateAction::status: return HelperAction::status;
    case UpdateAction::check: return HelperAction::check;
    case UpdateAction::download: return HelperAction::download;
    case UpdateAction::install: return HelperAction::install_confirmed;
    case UpdateAction::restore: return HelperAction::restore_confirmed;
  }
  return HelperAction::status;
}

bool has_installed_candidate(const base::Result<updater::UpdateRegistry>& registry) {
  return registry && registry->candidate && registry->candidate->phase == updater::CapsulePhase::installed;
}

// Steps after the first read; every failure is the caller's one failure event.
base::Result<std::optional<std::string>> health_steps(const fs::path& data_root) {
  auto registry = updater::load_update_registry(data_root);
  if (!registry) return std::unexpected(registry.error());
  if (!has_installed_candidate(registry)) return std::optional<std::string>("cli_update_health_already_resolved");
  auto path = storage::database_path(data_root);
  if (!path) return std::unexpected(path.error());
  // The database stays open until the helper's answer has been judged: the health mark means "it opened".
  auto database = storage::open_database(*path, data_root);
  if (!database) return std::unexpected(database.error());
  auto helper = updater::helper_executable_path();
  if (!helper) return std::unexpected(helper.error());
  auto run = updater::run_helper_exchange(*helper, HelperAction::mark_healthy, {});
  if (!run) return std::unexpected(run.error());
  auto response = updater::judge_helper_run(HelperAction::mark_healthy, *run);
  if (!response) return std::unexpected(response.error());
  if (response->phase != updater::UpdatePhase::healthy) {
    return base::fail("maintenance helper did not confirm update health after database open");
  }
  return std::optional<std::string>("cli_update_health");
}

}  // namespace

base::Result<updater::UpdateResponse> helper_session(HelperAction action, const TerminalSettings& settings) {
  auto helper = updater::helper_executable_path();
  if (!helper) return std::unexpected(helper.error());
  auto show = [&](const updater::UpdateProgress& progress) {
    if (settings.console) write_status_line(settings, "attention", progress_text(progress));
  };
  auto run = updater::run_helper_exchange(*helper, action, show);
  if (!run) return std::unexpected(run.error());
  return updater::judge_helper_run(action, *run);
}

void confirm_update_health(const storage::DiagnosticOperation& operation, const fs::path& data_root) {
  if (!has_installed_candidate(updater::load_update_registry(data_root))) return;
  const storage::DiagnosticOperation health = storage::begin_diagnostic_operation(operation, "cli_update_health");
  auto outcome = health_steps(data_root);
  if (!outcome) {
    storage::log_diagnostic_failure(health, "cli_update_health", outcome.error());
    return;
  }
  storage::log_diagnostic_complete(health, **outcome);
}

base::Result<void> update_command(const CommandContext& context) {
  const UpdateAction action = context.checked.update_action.value_or(UpdateAction::status);
  if (action == UpdateAction::status && !context.invocation.explicit_flag) {
    confirm_update_health(context.operation, context.invocation.data_root);
  }
  auto response = helper_session(helper_action_of(action), context.settings);
  if (!response) return std::unexpected(response.error());
  return print_record(*response);
}

}  // namespace keldo::cli
