// The player's video surface over GTK: a GtkDrawingArea with its own native X11 window, laid in the main window's
// overlay above the page; its X window id goes to libVLC. It turns pointer and key input into `player-surface`
// events for the page and hides the pointer while the fullscreen views ask for it. Event loop only (the player
// reaches it through `post`).
#pragma once

#include <memory>

#include "player/video_surface.hpp"
#include "shell/shell.hpp"

namespace keldo::desktop {

// `emitter` receives the surface's `player-surface` events.
std::shared_ptr<player::VideoSurface> make_gtk_video_surface(shell::Shell& emitter);

// The Windows virtual-key code of a GDK key value, which the page's key handling reads; 0 for a key it does not
// know.
int virtual_key_code(unsigned keyval);

}  // namespace keldo::desktop
