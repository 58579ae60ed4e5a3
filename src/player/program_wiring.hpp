// The player and the tray as the desktop program wires them over a shell, GTK-free: the desktop's set-up, the
// windowed desktop_invoke and the browser tests' host all run this one wiring, so what the tests drive is the
// program's own (its gate, tokens and generations, its tray commands).
#pragma once

#include <memory>

#include "player/player_host.hpp"
#include "player/video_surface.hpp"
#include "shell/background_tray.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::player {

// The player host over the library's gate (the managed `LibraryJobs`' when there is one), managed by the shell,
// with the player commands in the table. Before any command runs.
std::shared_ptr<PlayerState> start_managed_player(shell::Shell& shell, const storage::DiagnosticOperation& startup,
                                                  PlayerHostOptions options = {},
                                                  std::shared_ptr<VideoSurface> surface = nullptr);

// The tray coordinator over the managed player and the library's gate, managed by the shell, with its commands
// ("tray_renderer_ack", "tray_exit") and the fallback notice `startup_ready` re-sends routed to it; its
// coordinator thread is started and the icon made. The exit ends the fullscreen session of `views`, when given.
// On the event loop, after `start_managed_player`.
std::shared_ptr<shell::BackgroundTray> start_managed_tray(shell::Shell& shell,
                                                          std::shared_ptr<shell::TrayPlatform> platform,
                                                          const storage::DiagnosticOperation& startup,
                                                          shell::BackgroundTrayOptions options = {},
                                                          std::shared_ptr<Views> views = nullptr);

// The tray the commands reach, while it lives.
std::shared_ptr<shell::BackgroundTray> managed_tray();

}  // namespace keldo::player
