// Where the three fullscreen overlay views go over the main window.
//
// The sizes are fixed in logical units (a 56 high top strip, a 128 high bottom strip, a left panel between them
// whose width is a third of the window, kept within 280 and 440) and worked out in device pixels from the
// window's scale, so the strips land on whole pixels on every screen. The window system places windows in
// logical pixels; `to_logical` turns a placement back for it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace keldo::player {

// The overlay views, always walked in this order.
enum class ViewRole : std::uint8_t { top = 0, bottom = 1, panel = 2 };

struct ViewRow {
  std::string_view label;
  ViewRole role;
};
inline constexpr std::array<ViewRow, 3> fullscreen_view_table{{
    {"fs-top", ViewRole::top},
    {"fs-bottom", ViewRole::bottom},
    {"fs-panel", ViewRole::panel},
}};

// The main window's inner area in device pixels and its scale factor.
struct OwnerGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// One view's rectangle in device pixels.
struct ViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool visible = false;
  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

// The rectangles in table order, or "Spazio fullscreen insufficiente" when the strips leave no room between them.
base::Result<std::array<ViewRect, 3>> fullscreen_layout(const OwnerGeometry& owner, bool panel, bool visible);

// The same rectangle in logical pixels (the window system's units), rounded to the nearest whole pixel.
ViewRect to_logical(const ViewRect& device, double scale);

}  // namespace keldo::player
