// The shell over GTK 3 and WebKitGTK 4.1: the event loop, the windows with their web views, the program's
// own origin (a custom secure scheme answered from the embedded front end), the page bridge and its access
// check, events and script evaluation.
//
// One instance per process, made and run on the main thread by `run_shell`, which never returns: the process
// ends inside it through `Shell::exit` (or a fatal setup failure, status 101). GTK is touched only on the event
// loop; every other thread reaches it through `post`. Each web view has its own content manager, so the label
// of a calling window is known from the native side and never taken from the page.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app_context.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"

namespace keldo::desktop {

inline constexpr std::string_view kOriginScheme = "keldo";
inline constexpr std::string_view kOriginHost = "app";
// "keldo://app"
std::string local_origin();
bool is_local_origin_uri(std::string_view uri);

struct ShellCallbacks {
  // Runs once on the event loop after the declared windows exist and before any event is delivered. An error
  // ends the program with status 101.
  std::function<base::Result<void>(shell::Shell&)> setup;
  std::function<void(shell::Shell&, shell::Window&, const shell::WindowEvent&)> on_window_event;
  // Receives every admitted invocation, on the event loop.
  shell::CommandHandler on_command;
  // Opens an http(s) address outside the program; the default hands it to the desktop's browser through GIO.
  std::function<void(const std::string& uri)> open_external;
};

struct ShellOptions {
  // Persistent web data (local storage) and the web cache; empty means an ephemeral session.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
};

// Makes the shell for `context`, creates its declared windows hidden, calls the setup hook and runs the loop.
// Returns only when the loop cannot start at all (no display): then the error, and nothing was shown.
base::Result<void> run_shell(const shell::AppContext& context, ShellCallbacks callbacks, ShellOptions options,
                             std::vector<std::function<void(shell::ManagedStates&)>> states);

// Before any other thread and before GTK: X11 threading, the X11 backend and the program's identity.
void prepare_toolkit(std::string_view identity);
// gtk_init_check without handing GTK our arguments (the program reads its own switches).
bool init_toolkit();

// An error dialog titled "Kel-Do" when a display is usable, else the text on standard error.
void show_error_message(const std::string& text);

// Opens an http(s) address with the desktop's default handler (GIO).
void open_with_default_browser(const std::string& uri);

// The GTK window behind a label of the GTK shell; none for another shell or an unknown label. Event loop only.
GtkWindow* native_window(shell::Shell& shell, std::string_view label);

// The bridge script each page gets at document start; `label` is its window's label.
std::string bridge_script(std::string_view label);

}  // namespace keldo::desktop
