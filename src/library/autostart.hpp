// The desktop program's "start at login, in the tray" switch, as the settings page reads and changes it.
//
// The entry is the user's autostart file (see autostart/): it starts the running program with --start-in-tray.
// Every call reads the entry afresh; a change never overwrites an entry this program did not write. Callable from
// any thread; two changes at once are ordered by the entry's lock.
#pragma once

#include <string>

#include "autostart/autostart_change.hpp"
#include "base/result.hpp"

namespace keldo::library {

using autostart::AutostartStatus;

// The running program's path as text; "Percorso non rappresentabile" when it is not UTF-8, or the system's error
// when it cannot be had.
base::Result<std::string> autostart_command_line();

// The entry's state for the running program; `unknown` when the program's path or the entry cannot be read.
AutostartStatus autostart_status();

// Turns the entry on or off for the running program and returns the confirmed state, or the Italian failure text.
base::Result<AutostartStatus> autostart_set(bool enabled);

}  // namespace keldo::library
