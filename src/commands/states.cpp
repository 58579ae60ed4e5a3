/*
 * Builds the list of steps that each put one shared state object into the ManagedStates they are
 * given. Nothing is created while the list is built; the objects come into being when the caller
 * runs the steps. The command handlers later look these states up by type, and fail the call when
 * one is absent, so a new state needs a step here.
 */
#include "commands/states.hpp"

#include "commands/external_playback.hpp"
#include "metadata/account_sync.hpp"
#include "metadata/synopsis_refresh.hpp"
#include "shell/library_jobs.hpp"
#include "shell/states.hpp"

namespace keldo::commands {

std::vector<std::function<void(shell::ManagedStates&)>> desktop_state_registrations(
    const storage::DiagnosticOperation& startup, library::FileOpener opener) {
  std::vector<std::function<void(shell::ManagedStates&)>> states;
  states.push_back([op = startup](shell::ManagedStates& s) {
    s.manage(std::make_shared<shell::GuiDiagnostics>(shell::GuiDiagnostics{op}));
  });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<shell::LibraryJobs>()); });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<shell::VideoState>()); });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<metadata::SynopsisScope>()); });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<metadata::FixtureSyncState>()); });
  // The opener is moved into the step but copied out of it, so running the same step again still
  // finds an opener to give.
  states.push_back([opener = std::move(opener)](shell::ManagedStates& s) {
    s.manage(std::make_shared<ExternalPlaybackState>(ExternalPlaybackState{opener}));
  });
  return states;
}

}  // namespace keldo::commands
