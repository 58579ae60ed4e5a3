// The managed states kel-do-desktop registers before its event loop runs, in their order. desktop_invoke
// registers the same list, so the commands meet the states they meet in the program.
#pragma once

#include <functional>
#include <vector>

#include "shell/managed_states.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

std::vector<std::function<void(shell::ManagedStates&)>> desktop_state_registrations(
    const storage::DiagnosticOperation& startup);

}  // namespace keldo::commands
