/*
 * Runs one exchange with the updater's helper program for each page command and turns the outcome
 * into a reply. A command body reaches call_desktop_updater, which opens a log operation if
 * diagnostics are registered, lets exchange find and run the helper, and closes the operation as
 * complete or failed. Progress records leave through emit_update_progress while the exchange is
 * still running. Only after the reply is sent may update_command queue the program's exit.
 */
#include "commands/updates.hpp"

#include <optional>

#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "shell/background_tray.hpp"
#include "shell/states.hpp"
#include "updater/helper_client.hpp"

namespace keldo::commands {

namespace {

constexpr std::string_view kOperation = "desktop_updater";

using updater::HelperAction;
using updater::UpdatePhase;

// Both ways to fail before a response, no helper found and a run that could not be made, return
// their own error; judge_helper_run alone decides whether a finished run counts as a success.
base::Result<updater::UpdateResponse> exchange(shell::Shell& shell, HelperAction action) {
  std::optional<std::filesystem::path> folder;
  if (auto place = shell.states().get<UpdateHelperFolder>()) folder = place->folder;
  auto helper = updater::helper_executable_path(folder);
  if (!helper) return std::unexpected(helper.error());
  auto run = updater::run_helper_exchange(
      *helper, action, [&shell](const updater::UpdateProgress& progress) { emit_update_progress(shell, progress); });
  if (!run) return std::unexpected(run.error());
  return updater::judge_helper_run(action, *run);
}

// After a dispatch the tray's exit path runs on the event loop, behind the answer posted just before it.
void leave_for_the_setup(shell::Shell& shell) {
  shell.post([&shell] {
    if (auto tray = shell.states().get<shell::BackgroundTray>()) {
      tray->begin_exit(0);
    } else {
      shell.exit(0);
    }
  });
}

void update_command(Call& call, HelperAction action) {
  auto response = call_desktop_updater(call.shell, action);
  if (!response) return call.reply.fail(response.error().text());
  // Action and phase must match for the program to leave: a plain status call that reports
  // installer_dispatching only answers the page, while install_confirmed with the same phase also
  // exits.
  const bool dispatched =
      (action == HelperAction::install_confirmed && response->phase == UpdatePhase::installer_dispatching) ||
      (action == HelperAction::restore_confirmed && response->phase == UpdatePhase::restore_dispatching);
  call.reply.ok(serialize_update_reply(*response));
  if (dispatched) leave_for_the_setup(call.shell);
}

}  // namespace

base::Result<updater::UpdateResponse> call_desktop_updater(shell::Shell& shell, HelperAction action) {
  std::optional<storage::DiagnosticOperation> operation;
  if (auto diagnostics = shell.states().get<shell::GuiDiagnostics>())
    operation = storage::begin_diagnostic_operation(diagnostics->startup, kOperation);
  // Starts as a failure so that an exception thrown in exchange leaves a result that can be logged
  // and returned.
  base::Result<updater::UpdateResponse> outcome = base::fail("updater helper worker unavailable");
  try {
    outcome = exchange(shell, action);
  } catch (...) {
    // A worker that broke down counts as a failed exchange; the page still gets its answer.
  }
  if (outcome) {
    if (operation) storage::log_diagnostic_complete(*operation, kOperation);
    return outcome;
  }
  if (operation) storage::log_diagnostic_failure(*operation, kOperation, outcome.error());
  return base::fail_user(std::string(kUpdatesUnavailableText), outcome.error().internal);
}

base::json::Value serialize_update_reply(const updater::UpdateResponse& response) { return record_reply(response); }

void emit_update_progress(shell::Shell& shell, const updater::UpdateProgress& progress) {
  // An exception from building or sending the record stops here, so it cannot unwind into the
  // running exchange and end it.
  try {
    shell.emit(kUpdateProgressEvent, record_reply(progress));
  } catch (...) {
  }
}

void install_update_bodies(const AddBody& add) {
  const std::pair<std::string_view, HelperAction> commands[] = {
      {"update_status", HelperAction::status},
      {"update_check", HelperAction::check},
      {"update_download", HelperAction::download},
      {"update_install_confirmed", HelperAction::install_confirmed},
      {"update_restore_confirmed", HelperAction::restore_confirmed},
  };
  // The action is captured by value because the table is local and gone by the time a command
  // runs.
  for (const auto& [name, action] : commands) add(name, [action](Call& call) { update_command(call, action); });
}

}  // namespace keldo::commands
