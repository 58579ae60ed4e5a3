// The video surface: the native window libVLC draws into, laid by the page over its stage rectangle inside the
// main window. The window itself is the desktop's (`VideoSurface`, GTK); here are the player's steps around it:
// the stage geometry, and the waits on the event loop, each bounded by the host's window wait ("L'interfaccia
// non risponde." when it passes).
//
// Threading: the `VideoSurface` members run on the event loop only; the functions below are called from blocking
// tasks and shell threads, never from the loop.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace keldo::player {

struct PlayerState;

inline constexpr const char* kSurfaceSuperseded = "Superficie superata dalla chiusura della finestra";

// Where the surface goes, in device pixels relative to the page's area.
struct StagePlacement {
  bool visible = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const StagePlacement&, const StagePlacement&) = default;
};

// The stage (CSS pixels) scaled into device pixels and cut to the client area; a stage with no area is hidden.
// "invalid display scale" outside [0.25, 8]; "invalid stage rectangle" for a value outside [0, 16384].
base::Result<StagePlacement> check_stage_geometry(double x, double y, double w, double h, double scale,
                                                  double client_width, double client_height);

// The desktop's surface over the main window's page. Event loop only.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;
  // The surface's X11 window; made hidden at 1 x 1 when there is none yet.
  virtual base::Result<std::uint32_t> ensure(shell::Window& main) = 0;
  // Device pixels per CSS pixel of the page (the window's scale factor times the page's zoom).
  virtual base::Result<double> page_scale(shell::Window& main) = 0;
  // The page's area in device pixels.
  virtual base::Result<std::pair<double, double>> page_size(shell::Window& main) = 0;
  // Shows the surface at the placement, or hides it.
  virtual void place(const StagePlacement& placement) = 0;
  // The fullscreen views' pointer tracking: moves are reported while `epoch` is not 0; `hidden` blanks the pointer.
  virtual void set_pointer_state(std::uint64_t epoch, bool hidden) = 0;
  // Gives the keyboard focus back to the main window.
  virtual void focus_main() = 0;
};

// The surface's X11 window (0 when the program has no surface: libVLC then gets none).
base::Result<std::uint32_t> ensure_player_surface(PlayerState& state);
// Lays the surface over the page's stage; with a window generation, only while it is current (under the gate).
base::Result<void> place_player_stage(PlayerState& state, double x, double y, double w, double h, bool visible,
                                      std::optional<std::uint64_t> window_generation);
// Hides the surface for a suspension under that (odd) gate generation; else "Sospensione superata".
base::Result<void> hide_player_surface(PlayerState& state, std::uint64_t window_generation);
// Posted; nothing waits.
void set_surface_pointer_state(PlayerState& state, std::uint64_t epoch, bool hidden);
void focus_player_interface(PlayerState& state);

}  // namespace keldo::player
