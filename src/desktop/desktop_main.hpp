// kel-do-desktop's entry: its two switches, the diagnostics log, the managed states and the shell.
//
// `desktop_main` runs on the process's main thread, which becomes the event loop; once the loop runs it never
// returns (the process ends inside the shell). It returns a status only for the starts that end before the
// loop: the switch "--configure-notification-shortcut", an unopenable log, a shell that cannot be built.
#pragma once

#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace keldo::desktop {

struct Switches {
  bool configure_notification_shortcut = false;
  bool extra_arguments = false;  // further arguments after "--configure-notification-shortcut"
  bool start_in_tray = false;
};

// The switch rules over the arguments after the program path, read before the toolkit sees any of them.
Switches read_switches(const std::vector<std::string>& arguments);

// Process-wide: true only when "--start-in-tray" was the sole argument. Set once before any thread starts.
bool start_in_tray();

int desktop_main(int argc, char** argv, const shell::AssetTable& assets);

}  // namespace keldo::desktop
