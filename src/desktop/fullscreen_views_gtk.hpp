// The fullscreen overlay's windows over GTK and X11: three undecorated windows, each a web view on the overlay
// page, transient for "main" and registered in the shell's window table under their labels.
//
// The window handles are X window ids: "main" and the views by their toplevel, the video surface by its own
// native child window. What counts as the foreground is the window manager's active window (_NET_ACTIVE_WINDOW;
// without a window manager, the toplevel holding the X input focus), and the focused window is the toplevel
// that holds the X input focus, narrowed to the video surface when that window's focus widget is the surface.
// Giving the focus sets the X input focus at once, so the step that asked can read it back.
//
// Calls made off the event loop run there as posted tasks and wait a bounded time for them; on the event loop
// they run inline, so nothing there ever waits for itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "player/fullscreen_views.hpp"
#include "player/player_host.hpp"
#include "shell/shell.hpp"

namespace keldo::desktop {

// `player` (may be null) receives the pointer state of the video surface; `wait` bounds each call made off the
// event loop ("L'interfaccia non risponde." when it passes).
std::shared_ptr<player::FullscreenWindows> make_gtk_fullscreen_windows(
    shell::Shell& shell, std::shared_ptr<player::PlayerState> player,
    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Lets a test tool stand between the overlay and the real windows.
using WindowsWrapper =
    std::function<std::shared_ptr<player::FullscreenWindows>(std::shared_ptr<player::FullscreenWindows>)>;

// The overlay as the desktop program and its test tool set it up: the GTK windows, the `Views` state over the
// gate (registered as managed state) and the seven commands in the command table. Before the event loop runs
// commands; the returned state is the one the exit path closes.
std::shared_ptr<player::Views> install_fullscreen_views(shell::Shell& shell, std::shared_ptr<player::PlayerState> player,
                                                        std::shared_ptr<shell::BackgroundGate> gate,
                                                        player::FullscreenOptions options = {},
                                                        WindowsWrapper wrap = {});

}  // namespace keldo::desktop
