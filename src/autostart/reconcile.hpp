// Keeping the start-at-login entry in line with an installation, for the installer (the update helper's
// `--reconcile-autostart cli|gui`).
//
// The rule is narrow: only an entry that still holds exactly the command of the previous installation's desktop
// program (the folder the installer recorded in InstallDir) is touched. With `gui` (keep) it is pointed at the
// desktop program of the installation that holds the running helper (its folder's parent); with `cli` it is
// removed. An absent entry, an entry for anything else, or one the user changed is left as it is, and no entry
// is ever created. Without an InstallDir nothing is read at all. The change goes through the store's
// replace-if-equal, so a switch flipped by the desktop program in the meantime is never overwritten, and the
// result is read back once more. Runs alone on the caller's thread; keeps no state; prints and logs nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "autostart/run_value_store.hpp"
#include "base/result.hpp"

namespace keldo::autostart {

// The world one reconcile reads: the entry, the recorded installation folder and the helper's own path.
struct ReconcileSources {
  RunValueStore& store;
  std::function<base::Result<RunValue>()> read_install_dir;
  std::function<base::Result<std::filesystem::path>()> own_executable_path;
};

// Moves (keep) or removes the previous installation's entry. True when the entry was changed, false when there
// was nothing to do, or the Italian failure text.
base::Result<bool> migrate_run_value(RunValueStore& store, std::string_view previous_path,
                                     std::string_view current_path, bool keep);

base::Result<bool> reconcile_autostart(const ReconcileSources& sources, bool keep);

// Over the user's entry file, the user's InstallDir and the running executable.
base::Result<bool> reconcile_autostart(bool keep);

// The recorded installation folder of the current user (none when nothing is recorded).
base::Result<RunValue> read_install_dir();

// The profile word after `--reconcile-autostart`: keep for "gui", remove for "cli"; anything else, or a count of
// arguments other than exactly the option and one word, is "Profilo non valido". `argv` is the whole command
// line, program name first.
base::Result<bool> parse_reconcile_profile(int argc, const char* const* argv);

// The helper's first step: when the first argument is exactly `--reconcile-autostart`, runs the reconcile and
// gives the process's exit status (0 changed or unchanged, 1 any failure, silently); otherwise nothing, and the
// helper goes on as usual. It opens no log and creates no data folder.
std::optional<int> reconcile_autostart_option(int argc, const char* const* argv);

}  // namespace keldo::autostart
