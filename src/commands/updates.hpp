// The page's five update commands. Each runs one exchange with the installation's maintenance helper for one
// action, on the pool thread the async command already runs on, as one "desktop_updater" operation of the
// desktop's log, and answers the helper's response as it stands (all nine keys, absent values as null) or one
// fixed Italian sentence whatever the cause; the cause goes only to the log. Every progress line of the helper
// reaches the pages at once as "kel-do-update-progress", from the exchange's thread, in the helper's order.
//
// When the helper says it handed the installation (or the restore) to the setup, the page gets its answer first
// and then the program leaves through the tray's exit path: the player saves its last position and the download
// workers stop between chunks before the setup replaces the files. That exit ends with status 0 whatever it
// could confirm, since the update itself went as asked.
//
// The exchanges have no time-out: the helper bounds its own network work and the page shows that work runs.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "updater/protocol.hpp"

namespace keldo::commands {

inline constexpr std::string_view kUpdatesUnavailableText =
    "Aggiornamenti non disponibili. Consulta la diagnostica locale.";
inline constexpr std::string_view kUpdateProgressEvent = "kel-do-update-progress";

// A managed state naming the folder the helper is looked for in; without it, the running program's folder.
struct UpdateHelperFolder {
  std::filesystem::path folder;
};

// One exchange for `action` as one "desktop_updater" operation; the failure carries the page's sentence.
// Blocks the calling thread (a pool thread) for as long as the helper runs.
base::Result<updater::UpdateResponse> call_desktop_updater(shell::Shell& shell, updater::HelperAction action);

base::json::Value serialize_update_reply(const updater::UpdateResponse& response);

// Sends one progress record to every page that listens; a failure to deliver is not the exchange's concern.
void emit_update_progress(shell::Shell& shell, const updater::UpdateProgress& progress);

}  // namespace keldo::commands
