// The bodies of the kel-do commands: what each checked command does over the library, and the report it prints.
//
// A body runs after the command table's checks passed; it prints its JSON report on standard output and returns
// success, or returns the error that the entry logs. Bodies never write failure texts to the console.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/arguments.hpp"
#include "cli/terminal.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::cli {

struct CliInvocation;

struct CommandContext {
  const CliInvocation& invocation;
  const CheckedCommand& checked;
  const TerminalSettings& settings;
  const storage::DiagnosticOperation& operation;
};

base::Result<void> run_command(const CommandContext& context);

// Writes a whole report (or the guide) and one line feed to standard output; a failed write is an error, since
// the report is the command's result.
base::Result<void> print_stdout(std::string_view text);

}  // namespace keldo::cli
