/*
 * Runs one command from process start to exit status. cli_main opens the diagnostics, reads the
 * terminal settings and hands the arguments to run_cli, which splits off the database option,
 * settles the data root and database path, checks the command, and then prints the guide or calls
 * run_command. Errors travel back as results, and cli_main turns them into a log entry, error
 * lines and exit status 1.
 */
#include "cli/cli_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "cli/arguments.hpp"
#include "cli/commands.hpp"
#include "platform/process.hpp"
#include "storage/data_root.hpp"

namespace keldo::cli {
namespace {

namespace json = base::json;

constexpr std::string_view kLimitLine = "LIMITE EFFETTIVO · prevale sempre il cap per host o totale piu' basso.";

bool is_help_word(std::string_view word) { return word == "help" || word == "-h" || word == "--help"; }

}  // namespace

std::string render_guide(const TerminalSettings& settings) {
  const std::string& guide = guide_text();
  // Without a console the guide goes out as plain text, with no banner, colour or wrapping.
  if (!settings.console) return guide;
  const std::string text = ascii_fallback_text(settings, guide);
  std::string out;
  const std::string banner = select_banner(settings);
  if (!banner.empty()) out += write_colour(settings, "title", banner) + "\n";
  out += write_colour(settings, "navigation", "USO E COMANDI") + "\n";
  for (const auto& line : format_status_label(text, settings.width_class)) {
    out += write_colour(settings, "default", line) + "\n";
  }
  std::vector<std::string> limit = format_status_label(kLimitLine, settings.width_class);
  for (size_t i = 0; i < limit.size(); ++i) {
    out += write_colour(settings, "attention", limit[i]);
    if (i + 1 < limit.size()) out += "\n";
  }
  return out;
}

base::Result<void> run_cli(const storage::DiagnosticOperation& operation, const TerminalSettings& settings,
                           std::vector<std::string> arguments) {
  {
    json::Object details;
    // The count has to be read before arguments is moved from below. The words themselves are kept
    // out of this log entry.
    details.push_back("argument_count", json::Value(static_cast<std::uint64_t>(arguments.size())));
    details.push_back("raw_arguments", json::Value("not_recorded"));
    storage::log_diagnostic_phase(operation, "parse_arguments", "started", std::move(details));
  }

  auto split = split_database_option(std::move(arguments));
  if (!split) return std::unexpected(split.error());

  CliInvocation invocation;
  invocation.arguments = std::move(split->words);
  invocation.explicit_database = split->explicit_database;
  invocation.explicit_flag = split->explicit_database.has_value();

  // The data root is resolved even when --db names the database, so a failure here ends those
  // commands too.
  auto root = storage::data_root();
  if (!root) return std::unexpected(root.error());
  invocation.data_root = *root;
  if (invocation.explicit_flag) {
    invocation.database_path = *invocation.explicit_database;
  } else {
    auto protected_path = storage::database_path(invocation.data_root);
    if (!protected_path) return std::unexpected(protected_path.error());
    invocation.database_path = *protected_path;
  }

  // Must come before front(), which is undefined on an empty vector.
  if (invocation.arguments.empty()) invocation.arguments.emplace_back("help");
  const std::string& word = invocation.arguments.front();
  // The banner goes to stderr, which leaves stdout to the command's own output. Help is left out
  // because render_guide adds the banner itself.
  if (!is_help_word(word) && settings.console) write_banner(settings, stderr);

  {
    json::Object details;
    details.push_back("explicit_database_option", json::Value(invocation.explicit_flag));
    // An unknown word still ends this phase as a success, with known_command false; the refusal
    // follows from check_command.
    details.push_back("known_command", json::Value(is_known_command(word)));
    storage::log_diagnostic_phase(operation, "parse_arguments", "success", std::move(details));
  }

  auto checked = check_command(invocation.arguments, invocation.explicit_flag);
  if (!checked) return std::unexpected(checked.error());

  if (checked->command == Command::help) {
    // The whole guide is one write under the stream's lock, so nothing interleaves with it.
    flockfile(stdout);
    // The stream lock is counted per thread, so stdio calls made here while holding it do not
    // block. The result is kept so that the lock is released on failure as well.
    auto printed = print_stdout(render_guide(settings));
    funlockfile(stdout);
    return printed;
  }
  return run_command(CommandContext{invocation, *checked, settings, operation});
}

int cli_main(int argc, char** argv) {
  // A report piped into a closed reader ends as a failed write, not a killed process; inherited descriptors
  // must not leak into the helper processes a command starts.
  platform::harden_console_process();

  auto startup = storage::open_diagnostics("cli", "cli_startup");
  if (!startup) {
    std::string line = "Unable to create local diagnostics: " + startup.error().internal + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  std::fputs("Diagnostica locale attiva.\n", stderr);
  std::fflush(stderr);

  const storage::DiagnosticOperation command = storage::begin_diagnostic_operation(*startup, "cli_command");
  const TerminalSettings settings = read_terminal_settings();

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  auto outcome = run_cli(command, settings, std::move(arguments));
  if (outcome) {
    storage::log_diagnostic_complete(command, "command");
    if (settings.console) write_status_line(settings, "navigation", "COMPLETO · comando concluso.");
    return 0;
  }
  storage::log_diagnostic_failure(command, "command", outcome.error());
  render_error_lines(settings);
  std::fflush(stdout);
  // std::exit runs static destructors and flushes stdio, but does not destroy this function's
  // locals.
  std::exit(1);
}

}  // namespace keldo::cli
