#include "commands/states.hpp"

#include "shell/library_jobs.hpp"
#include "shell/states.hpp"

namespace keldo::commands {

std::vector<std::function<void(shell::ManagedStates&)>> desktop_state_registrations(
    const storage::DiagnosticOperation& startup) {
  std::vector<std::function<void(shell::ManagedStates&)>> states;
  states.push_back([op = startup](shell::ManagedStates& s) {
    s.manage(std::make_shared<shell::GuiDiagnostics>(shell::GuiDiagnostics{op}));
  });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<shell::LibraryJobs>()); });
  states.push_back([](shell::ManagedStates& s) { s.manage(std::make_shared<shell::VideoState>()); });
  return states;
}

}  // namespace keldo::commands
