// The kel-do process: one run opens its diagnostics log, reads the terminal settings once, checks the argument
// vector against the command table and runs exactly one command.
//
// Standard output carries only the JSON report or the guide; everything for a person goes to standard error.
// An error's own text goes only to the diagnostics log: the console shows fixed failure lines. Single-threaded
// apart from what a command's services start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/terminal.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::cli {

// One run's view of its arguments and storage.
struct CliInvocation {
  std::vector<std::string> arguments;  // after `--db PATH` was taken off; the command word first
  std::optional<std::string> explicit_database;
  std::filesystem::path data_root;
  std::filesystem::path database_path;  // the explicit database, or the protected one
  bool explicit_flag = false;
};

// Runs one command under the `cli_command` operation. `arguments` excludes the program name.
base::Result<void> run_cli(const storage::DiagnosticOperation& operation, const TerminalSettings& settings,
                           std::vector<std::string> arguments);

// The process entry: returns 0, or ends the process with status 1 after a failure.
int cli_main(int argc, char** argv);

// The guide as written for `settings`: the plain text without a console, the laid-out and styled form on one.
std::string render_guide(const TerminalSettings& settings);

}  // namespace keldo::cli
