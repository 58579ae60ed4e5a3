// The managed states kel-do-desktop registers before its event loop runs, in their order. desktop_invoke
// registers the same list, so the commands meet the states they meet in the program.
#pragma once

#include <functional>
#include <vector>

#include "library/episode_files.hpp"
#include "shell/managed_states.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

// `opener` is the system player of `library_play_episode` (the desktop's default application).
std::vector<std::function<void(shell::ManagedStates&)>> desktop_state_registrations(
    const storage::DiagnosticOperation& startup, library::FileOpener opener = {});

}  // namespace keldo::commands
