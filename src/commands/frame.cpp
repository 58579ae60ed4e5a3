/*
 * Wraps the work of a library command so that success, failure and a thrown exception each end in
 * a single answer. A step first needs the diagnostics state and a program that is not exiting,
 * then opens its operation, resolves the data root and runs the caller's function on the current
 * thread. An empty result means the caller must stop: either the failure is already answered, or
 * the reply will answer when it is dropped.
 */
#include "commands/frame.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/exiting.hpp"
#include "commands/args.hpp"
#include "shell/states.hpp"
#include "shell/user_errors.hpp"
#include "storage/data_root.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format("state not managed for command `{}`; the program did not register it", command);
}

// Text that does not parse gives a default Value instead of an error, so a bad record does not
// fail the command.
base::json::Value reply_value(std::string_view compact_json) {
  auto parsed = base::json::parse(compact_json);
  return parsed ? std::move(*parsed) : base::json::Value();
}

std::optional<base::json::Value> run_library_step(Call& call, const LibraryOperation& operation,
                                                  std::string_view operation_name) {
  auto diagnostics = call.shell.states().get<shell::GuiDiagnostics>();
  if (!diagnostics) {
    call.reply.fail(state_not_managed_text(call.name));
    return std::nullopt;
  }
  if (base::is_exiting()) {
    call.reply.fail(std::string(shell::kExitingText));
    return std::nullopt;
  }

  // With no name given, `library_settings` is logged as `desktop_library_settings`.
  std::string name = operation_name.empty() ? "desktop_" + call.name : std::string(operation_name);
  storage::DiagnosticOperation op = storage::begin_diagnostic_operation(diagnostics->startup, name);
  // Armed before the operation runs, because a throw below leaves the reply unanswered and its
  // destructor then needs this operation to log to. A command with two steps arms it again, so a
  // lost task is logged under the latest step.
  call.reply.arm_lost_logging(op);

  base::Result<base::json::Value> outcome = std::unexpected(base::Error{"no outcome", std::nullopt});
  try {
    auto root = storage::data_root();
    outcome = root ? operation(*root) : base::Result<base::json::Value>(std::unexpected(root.error()));
  } catch (...) {
    return std::nullopt;  // the reply, dropped unanswered with the call, logs and answers the lost task
  }
  if (outcome) {
    storage::log_diagnostic_complete(op, name);
    return std::move(*outcome);
  }
  storage::log_diagnostic_failure(op, name, outcome.error());
  call.reply.fail(shell::user_error_text(outcome.error().text()));
  return std::nullopt;
}

void run_library_command(Call& call, LibraryOperation operation, std::string_view operation_name) {
  if (auto value = run_library_step(call, operation, operation_name)) call.reply.ok(std::move(*value));
}

}  // namespace keldo::commands
