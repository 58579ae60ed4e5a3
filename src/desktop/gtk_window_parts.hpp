// The GTK widgets behind a window of the GTK shell, for the desktop pieces that lay their own widgets over the
// page (the player's video surface). Event loop only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/shell.hpp"

namespace keldo::desktop {

struct GtkWindowParts {
  GtkWidget* window = nullptr;    // the top-level window
  GtkOverlay* overlay = nullptr;  // holds the page; what is laid over the page goes in here
  WebKitWebView* view = nullptr;
};

// Nothing for a window the GTK shell did not make.
std::optional<GtkWindowParts> gtk_window_parts(shell::Window& window);

}  // namespace keldo::desktop
