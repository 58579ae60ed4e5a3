/*
 * Puts the player host and the tray coordinator among a shell's managed states and routes the
 * tray's commands. start_managed_tray looks up the player to build its link, so it must come after
 * start_managed_player or it is built with no player. Command handlers reach the tray through one
 * weak pointer, which does not keep it alive, and each has an answer for its absence.
 */
#include "player/program_wiring.hpp"

#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "commands/startup.hpp"
#include "player/player_commands.hpp"
#include "shell/library_jobs.hpp"

namespace keldo::player {

namespace {

// Set once by the wiring, on the event loop, and read there.
std::weak_ptr<shell::BackgroundTray> g_tray;

// Null when the shell manages no LibraryJobs: the player host is then given the null gate, while
// the tray makes one of its own.
std::shared_ptr<shell::BackgroundGate> library_gate(shell::Shell& shell) {
  auto jobs = shell.states().get<shell::LibraryJobs>();
  return jobs ? jobs->gate : nullptr;
}

// The handlers look up g_tray when they run, not when they are routed, so a tray that has since
// ended is noticed on each call.
void route_tray_commands() {
  commands::route_command("tray_renderer_ack", [](commands::Call& call) {
    commands::ArgReader args(call);
    auto token = args.required<std::string>("token");
    if (!args.ok()) return;
    auto tray = g_tray.lock();
    if (!tray) return call.reply.fail("Barriera non disponibile");
    if (auto acked = tray->renderer_ack(*token); !acked) return call.reply.fail(acked.error().text());
    call.reply.ok(nullptr);
  });
  commands::route_command("tray_exit", [](commands::Call& call) {
    // An exit with no tray left still replies with success, unlike the acknowledgement above,
    // which fails.
    if (auto tray = g_tray.lock()) tray->begin_exit();
    call.reply.ok(nullptr);
  });
  commands::set_tray_fallback_notifier([](shell::Shell&) {
    if (auto tray = g_tray.lock()) tray->notify_tray_fallback();
  });
}

}  // namespace

std::shared_ptr<PlayerState> start_managed_player(shell::Shell& shell, const storage::DiagnosticOperation& startup,
                                                  PlayerHostOptions options, std::shared_ptr<VideoSurface> surface) {
  // The host starts empty (libVLC loads on the first open); the tray pauses and closes it through its link.
  auto state = start_player_host(&shell, startup, library_gate(shell), std::move(options), std::move(surface));
  shell.states().manage(state);
  install_player_commands();
  return shell.states().get<PlayerState>();
}

std::shared_ptr<shell::BackgroundTray> start_managed_tray(shell::Shell& shell,
                                                          std::shared_ptr<shell::TrayPlatform> platform,
                                                          const storage::DiagnosticOperation& startup,
                                                          shell::BackgroundTrayOptions options,
                                                          std::shared_ptr<Views> views) {
  auto gate = library_gate(shell);
  if (!gate) gate = std::make_shared<shell::BackgroundGate>();
  auto control = std::make_shared<shell::Control>();
  shell.states().manage(control);
  // Read back from the shell, so the tray is built on the very instance that other users of the
  // managed state will find.
  control = shell.states().get<shell::Control>();
  auto player = shell.states().get<PlayerState>();
  auto link = player ? make_player_link(player, std::move(views)) : shell::no_player();
  auto tray = std::make_shared<shell::BackgroundTray>(shell, control, gate, std::move(platform), std::move(link),
                                                      startup, std::move(options));
  shell.states().manage(tray);
  tray = shell.states().get<shell::BackgroundTray>();
  g_tray = tray;
  route_tray_commands();
  // The icon is made only once the coordinator has started; the tray is returned either way.
  if (tray->start_coordinator()) tray->create_tray_icon();
  return tray;
}

std::shared_ptr<shell::BackgroundTray> managed_tray() { return g_tray.lock(); }

}  // namespace keldo::player
