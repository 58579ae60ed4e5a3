// The page commands of the fullscreen overlay, routed into the command table over one `Views`.
//
// `fullscreen_initialize`, `fullscreen_lifecycle` and `fullscreen_ready` come from "main" and run on their own
// blocking task (they wait for the views and the event loop); `fullscreen_connect` and `fullscreen_intent` come
// from a view, `fullscreen_snapshot` from "main" and `player_focus_interface` from any window, all on the event
// loop. The calling window is always the one the native side names: its label from the invocation, its native
// window looked up under that label, never anything the page sends. Failure texts reach the page unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "player/fullscreen_views.hpp"
#include "player/player_host.hpp"
#include "shell/shell.hpp"

namespace keldo::player {

// The answers when a blocking part ends without one (it threw).
inline constexpr const char* kInitializeNotConcluded = "Inizializzazione fullscreen non conclusa";
inline constexpr const char* kOperationNotConcluded = "Operazione fullscreen non conclusa";
inline constexpr const char* kReadinessNotConcluded = "Verifica viste non conclusa";

// Routes the seven commands to `views`; `windows` names the native window of a caller. Before the event loop runs.
void install_fullscreen_commands(std::shared_ptr<Views> views, std::shared_ptr<FullscreenWindows> windows);

// A view's window as the window system first makes it: borderless, hidden, 640 × 100, off the taskbar, on the
// overlay page.
shell::WindowOptions fullscreen_view_window(std::string_view label);

// Runs `step` on the shell's event loop (inline when already there) and waits at most `wait` for its answer;
// "L'interfaccia non risponde." when none came.
template <class T>
base::Result<T> on_shell_loop(shell::Shell& shell, std::chrono::milliseconds wait,
                              const std::function<base::Result<T>()>& step) {
  if (shell.on_event_loop()) return step();
  std::optional<base::Result<T>> answer;
  auto ran = shell.post_and_wait([&] { answer = step(); }, base::system_clock().steady_now() + wait);
  if (!ran || !answer) return base::fail(kInterfaceNotResponding);
  return std::move(*answer);
}

// The overlay as a program sets it up over its windows: the `Views` state over the gate (a gate of its own when
// none is given), registered as managed state and keeping `windows` alive, and the seven commands in the command
// table. Before the event loop runs commands; the returned state is the one the exit path closes.
std::shared_ptr<Views> install_managed_views(shell::Shell& shell, std::shared_ptr<FullscreenWindows> windows,
                                             std::shared_ptr<shell::BackgroundGate> gate,
                                             FullscreenOptions options = {});

}  // namespace keldo::player
