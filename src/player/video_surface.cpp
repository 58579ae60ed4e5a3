/*
 * Turns the page's stage rectangle into a device-pixel placement and carries each surface
 * operation over to the event loop. Operations that need an answer go through one helper, which
 * waits up to a deadline and returns the step's own result or a not-responding error; pointer
 * state and focus are posted without waiting. Placing and hiding can be tied to a window
 * generation, which the gate checks at the moment the surface is changed.
 */
#include "player/video_surface.hpp"

#include <cmath>
#include <limits>

#include "player/player_host.hpp"

namespace keldo::player {

namespace {

// Rounded to the nearest integer and saturated to 32 bits; NaN gives 0.
std::int64_t scaled(double value, double scale) {
  // Saturation comes before the cast because converting an out-of-range double to an integer is
  // undefined behaviour.
  const double product = std::round(value * scale);
  if (std::isnan(product)) return 0;
  if (product >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (product <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(product);
}

// Runs `step` with the main window and the surface on the event loop, within the host's window wait.
template <class Step>
base::Result<void> on_surface(PlayerState& state, Step&& step) {
  auto& link = *state.link;
  if (link.shell == nullptr) return base::fail(kInterfaceNotResponding);
  const base::Clock& clock = link.options.engine.clock ? *link.options.engine.clock : base::system_clock();
  // Stays a failure unless the posted task replaces it with its own result.
  base::Result<void> outcome = base::fail(kInterfaceNotResponding);
  auto posted = link.shell->post_and_wait(
      [&] {
        shell::Window* main = link.shell->window(kMainWindow);
        if (main == nullptr) {
          outcome = base::fail("main window not found");
          return;
        }
        // Dereferences the surface unchecked, so callers must first return early when
        // `state.surface` is empty.
        outcome = step(*main, *state.surface);
      },
      clock.steady_now() + link.options.window_wait, clock);
  if (!posted) return base::fail(kInterfaceNotResponding);
  return outcome;
}

}  // namespace

base::Result<StagePlacement> check_stage_geometry(double x, double y, double w, double h, double scale,
                                                  double client_width, double client_height) {
  // The finite test is needed beside the range test: comparisons with NaN are false, so NaN would
  // pass the range alone.
  if (!std::isfinite(scale) || scale < 0.25 || scale > 8) return base::fail("invalid display scale");
  for (double v : {x, y, w, h}) {
    if (!std::isfinite(v) || v < 0 || v > 16384) return base::fail("invalid stage rectangle");
  }
  // The floor leaves out a partly covered edge pixel. The lower bound of 0 keeps the clamp ranges
  // below valid, since std::clamp requires low ≤ high.
  const auto cw = static_cast<std::int64_t>(std::max(0.0, std::floor(client_width)));
  const auto ch = static_cast<std::int64_t>(std::max(0.0, std::floor(client_height)));
  const std::int64_t px = std::clamp<std::int64_t>(scaled(x, scale), 0, cw);
  const std::int64_t py = std::clamp<std::int64_t>(scaled(y, scale), 0, ch);
  // The size is cut to what remains after the clamped origin. With x = 100, w = 1000, scale 1.5
  // and a client width of 1200, px is 150 and pw is min(1500, 1050) = 1050. With x = 900, px is
  // clamped to 1200, pw becomes 0 and the stage is hidden.
  const std::int64_t pw = std::min(scaled(w, scale), cw - px);
  const std::int64_t ph = std::min(scaled(h, scale), ch - py);
  StagePlacement p;
  p.visible = pw > 0 && ph > 0;
  p.x = static_cast<std::int32_t>(px);
  p.y = static_cast<std::int32_t>(py);
  p.w = static_cast<std::int32_t>(std::max<std::int64_t>(pw, 0));
  p.h = static_cast<std::int32_t>(std::max<std::int64_t>(ph, 0));
  return p;
}

base::Result<std::uint32_t> ensure_player_surface(PlayerState& state) {
  if (!state.surface) return std::uint32_t{0};
  std::uint32_t xid = 0;
  auto made = on_surface(state, [&](shell::Window& main, VideoSurface& surface) -> base::Result<void> {
    auto window = surface.ensure(main);
    if (!window) return std::unexpected(window.error());
    xid = *window;
    return {};
  });
  if (!made) return std::unexpected(made.error());
  return xid;
}

base::Result<void> place_player_stage(PlayerState& state, double x, double y, double w, double h, bool visible,
                                      std::optional<std::uint64_t> window_generation) {
  auto& gate = *state.link->gate;
  // Rejects a stale request before it waits on the loop, even when there is no surface.
  if (window_generation && !window_generation_current(gate, *window_generation)) {
    return base::fail(kSurfaceSuperseded);
  }
  if (!state.surface) return {};
  return on_surface(state, [&](shell::Window& main, VideoSurface& surface) -> base::Result<void> {
    if (auto made = surface.ensure(main); !made) return std::unexpected(made.error());
    auto scale = surface.page_scale(main);
    if (!scale) return std::unexpected(scale.error());
    auto size = surface.page_size(main);
    if (!size) return std::unexpected(size.error());
    auto placement = check_stage_geometry(x, y, w, h, *scale, size->first, size->second);
    if (!placement) return std::unexpected(placement.error());
    // Applied after the geometry check, so a bad rectangle is an error even when the caller asks
    // to hide.
    if (!visible) placement->visible = false;
    if (!window_generation) {
      surface.place(*placement);
      return {};
    }
    // The generation is tested again here because it may have changed while the task was queued.
    return gate.run_if_current(*window_generation, [&] { surface.place(*placement); });
  });
}

base::Result<void> hide_player_surface(PlayerState& state, std::uint64_t window_generation) {
  if (!state.surface) return {};
  return on_surface(state, [&](shell::Window&, VideoSurface& surface) {
    // A default placement has `visible` false, so placing it hides the surface.
    return state.link->gate->run_if_suspending(window_generation, [&] { surface.place(StagePlacement{}); });
  });
}

void set_surface_pointer_state(PlayerState& state, std::uint64_t epoch, bool hidden) {
  auto surface = state.surface;
  if (!surface || state.link->shell == nullptr) return;
  // The task holds its own copies rather than a reference to `state`, because it may run after
  // this function has returned.
  state.link->shell->post([surface, epoch, hidden] { surface->set_pointer_state(epoch, hidden); });
}

void focus_player_interface(PlayerState& state) {
  auto surface = state.surface;
  if (!surface || state.link->shell == nullptr) return;
  state.link->shell->post([surface] { surface->focus_main(); });
}

}  // namespace keldo::player
