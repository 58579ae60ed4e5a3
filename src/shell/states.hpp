// Managed states the desktop program registers before its event loop starts, shared with the commands, the
// player and the exit path.
#pragma once

#include "storage/diagnostics.hpp"

namespace keldo::shell {

// The start-up operation of the desktop's diagnostics log. Whoever logs later takes a child operation of it or
// writes a phase event through it.
struct GuiDiagnostics {
  storage::DiagnosticOperation startup;
};

// Marker state of the player's video commands; it carries nothing.
struct VideoState {};

}  // namespace keldo::shell
