// The entry of kel-do-update-helper: one option or one protocol request per process, then exit.
//
//   --reconcile-autostart cli|gui   handled first; reports only through the exit status (0 or 1)
//   status | --json-lines | --register-installation cli|gui|both | --mark-installed TXN
//   --bootstrap-initial ABSOLUTE_DIR | --restore
//
// Every other run opens the diagnostics log (interface "maintenance_helper"), builds the configuration on a
// thread with an 8 MiB stack, runs its one option and writes one response line on standard output. A failure is
// logged under "helper_failure", leaves the fixed Italian line on standard error and exits 1; a configuration that
// cannot be built exits 101. Options are rows of one table (`helper_options` in helper.cpp): a new option is a
// new row. Single-threaded apart from the configuration thread, which is joined before anything else happens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/configuration.hpp"

namespace keldo::updater {

inline constexpr const char* kHelperFailureLine =
    "Operazione di manutenzione non riuscita. Consulta la diagnostica locale.\n";
inline constexpr const char* kHelperUsage =
    "usage: kel-do-update-helper status | --json-lines | --register-installation cli|gui | --mark-installed TXN | "
    "--bootstrap-initial ABSOLUTE_DIR | --restore";

// The process entry; returns the exit status (or ends the process itself for 101).
int helper_main(int argc, char** argv, const HelperBuildSettings& settings);

// Everything after the `--reconcile-autostart` check. `arguments` are the words after the program name.
base::Result<void> run_helper(const std::vector<std::string>& arguments, const HelperBuildSettings& settings);

}  // namespace keldo::updater
