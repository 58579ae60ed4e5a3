/*
 * Connects the page's named commands to one shared `Views` and ties that object's lifetime to the
 * windows it uses. `install_managed_views` builds the pair, hands it to the shell's states and
 * then registers the commands. Each handler works out who is calling, passes this to `Views` with
 * the arguments where the command takes them, and turns the result into a reply through `answer`.
 */
#include "player/fullscreen_commands.hpp"

#include <memory>
#include <utility>

#include "commands/dispatch.hpp"

namespace keldo::player {
namespace {

using commands::Call;

// Sends one reply per call: the value on success, otherwise the error's text.
void answer(Call& call, base::Result<base::json::Value> outcome) {
  if (outcome) return call.reply.ok(std::move(*outcome));
  call.reply.fail(outcome.error().text());
}

// A blocking part that throws still answers, with its own text.
template <class Step>
void blocking(Call& call, const char* not_concluded, Step step) {
  // `step` runs here, before the handler returns, which is why the handlers' lambdas may capture
  // `call` by reference.
  try {
    answer(call, step());
  } catch (...) {
    call.reply.fail(not_concluded);
  }
}

// The windows stay alive as long as the state that reaches them.
struct Overlay {
  // Declared before `views` so that it is destroyed after it: `Views` is built on a reference to
  // these windows.
  std::shared_ptr<FullscreenWindows> windows;
  std::unique_ptr<Views> views;
};

}  // namespace

void install_fullscreen_commands(std::shared_ptr<Views> views, std::shared_ptr<FullscreenWindows> windows) {
  // The main page's commands only ask whether the caller is "main": the label is all they need.
  auto main_caller = [](const Call& call) { return FullscreenCaller{call.label, NativeHandle{0}}; };
  // A view is also checked against the window registered under its label.
  auto view_caller = [windows](const Call& call) {
    // Looked up at each call, so the handle is the one registered at that moment.
    return FullscreenCaller{call.label, windows->native_handle(call.label)};
  };

  commands::route_command("fullscreen_initialize", [views, main_caller](Call& call) {
    blocking(call, kInitializeNotConcluded, [&] { return views->initialize(main_caller(call), call.args); });
  });
  commands::route_command("fullscreen_lifecycle", [views, main_caller](Call& call) {
    blocking(call, kOperationNotConcluded, [&] { return views->lifecycle(main_caller(call), call.args); });
  });
  commands::route_command("fullscreen_ready", [views, main_caller](Call& call) {
    blocking(call, kReadinessNotConcluded, [&] { return views->ready(main_caller(call), call.args); });
  });
  // This handler and those after it call `answer` directly, without the exception handling of
  // `blocking`.
  commands::route_command("fullscreen_connect",
                          [views, view_caller](Call& call) { answer(call, views->connect(view_caller(call))); });
  commands::route_command("fullscreen_intent", [views, view_caller](Call& call) {
    answer(call, views->intent(view_caller(call), call.args));
  });
  commands::route_command("fullscreen_snapshot", [views, main_caller](Call& call) {
    answer(call, views->snapshot(main_caller(call), call.args));
  });
  commands::route_command("player_focus_interface", [views, main_caller](Call& call) {
    answer(call, views->focus_interface(main_caller(call), call.args));
  });
}

shell::WindowOptions fullscreen_view_window(std::string_view label) {
  shell::WindowOptions options;
  options.label = std::string(label);
  options.page = kOverlayPage;
  options.title = "Kel-Do";
  options.width = 640;
  options.height = 100;
  options.decorations = false;
  // Created hidden, so the view does not appear until something shows it.
  options.visible = false;
  options.skip_taskbar = true;
  return options;
}

std::shared_ptr<Views> install_managed_views(shell::Shell& shell, std::shared_ptr<FullscreenWindows> windows,
                                             std::shared_ptr<shell::BackgroundGate> gate, FullscreenOptions options) {
  // A caller may pass no gate; the views then get one of their own.
  if (!gate) gate = std::make_shared<shell::BackgroundGate>();
  auto overlay = std::make_shared<Overlay>();
  overlay->windows = std::move(windows);
  overlay->views = std::make_unique<Views>(*overlay->windows, std::move(gate), options);
  // This pointer addresses the `Views` but shares ownership of the whole `Overlay`, so any copy of
  // it keeps the windows alive too.
  std::shared_ptr<Views> views(overlay, overlay->views.get());
  shell.states().manage(views);
  // The commands and the caller get the pointer the shell's states hand back, so `manage` must
  // come first.
  views = shell.states().get<Views>();
  install_fullscreen_commands(views, overlay->windows);
  return views;
}

}  // namespace keldo::player
