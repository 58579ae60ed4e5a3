// The system commands: whether the program starts at login in the tray.
#include "autostart/autostart_change.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "library/autostart.hpp"

namespace keldo::commands {

namespace {

// The page offers a reload of the state whatever went wrong; the reason stays with the entry's own checks.
constexpr std::string_view kAutostartNotConfirmed = "Impossibile confermare l'avvio Windows. Aggiorna lo stato.";

void windows_autostart_status(Call& call) {
  call.reply.ok(std::string(autostart::autostart_status_text(library::autostart_status())));
}

void windows_autostart_set(Call& call) {
  ArgReader args(call);
  auto enabled = args.required<bool>("enabled");
  if (!args.ok()) return;
  auto status = library::autostart_set(*enabled);
  if (!status) return call.reply.fail(std::string(kAutostartNotConfirmed));
  call.reply.ok(std::string(autostart::autostart_status_text(*status)));
}

}  // namespace

void install_system_bodies(const AddBody& add) {
  add("windows_autostart_status", windows_autostart_status);
  add("windows_autostart_set", windows_autostart_set);
}

}  // namespace keldo::commands
