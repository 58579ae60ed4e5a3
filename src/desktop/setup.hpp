// The desktop program's setup hook, its window-event handler and its command handler, as the shell calls them
// on the event loop.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "platform/single_instance.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::desktop {

// Runs once when the event loop is ready and "main" exists (hidden): brings up the background parts in their
// order and places the main window; the download coordinator, the follower and the update's health check start
// on a thread of their own once it is placed. An error is fatal (status 101).
base::Result<void> desktop_setup(shell::Shell& shell, const storage::DiagnosticOperation& startup, bool start_in_tray,
                                 std::shared_ptr<platform::InstanceGuard> instance = nullptr);

// Sizes and centres "main" from window.json and the work area, maximizes and shows it unless the start is in
// the tray, and logs "initial_window".
void place_main_window(shell::Shell& shell, const storage::DiagnosticOperation& startup, bool start_in_tray);

void on_main_window_event(shell::Shell& shell, shell::Window& window, const shell::WindowEvent& event);

}  // namespace keldo::desktop
