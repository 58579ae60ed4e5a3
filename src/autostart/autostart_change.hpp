// The start-at-login switch: what the entry says about this program, and turning it on or off.
//
// Only an entry that holds exactly the text this program would write counts as ours. Anything else is
// `foreign` and is never changed: the switch refuses rather than overwrite it. Every change re-reads the entry
// under the store's lock, and the result is confirmed by reading the entry once more. No state is kept.
#pragma once

#include <string_view>

#include "autostart/run_value_store.hpp"
#include "base/result.hpp"

namespace keldo::autostart {

// Wire order 0 to 4.
enum class AutostartStatus {
  on,           // the entry holds our command
  off,          // there is no entry
  unsupported,  // the entry holds our command, but the command is longer than the limit
  foreign,      // an entry that differs from our command
  unknown,      // the state cannot be read
};

// "on", "off", "unsupported", "foreign", "unknown".
std::string_view autostart_status_text(AutostartStatus status);

// The state of the entry for the program at `executable_path`.
AutostartStatus classify_run_value(RunValueStore& store, std::string_view executable_path);

// Turns the entry on or off, as the classification allows: on and off change only our own entry (or its
// absence); `unsupported` can only be removed; `foreign` and `unknown` are refused. Returns the confirmed status
// (`on` after enabling, `off` after disabling) or the Italian failure text.
base::Result<AutostartStatus> apply_autostart_change(RunValueStore& store, std::string_view executable_path,
                                                     bool enabled);

}  // namespace keldo::autostart
