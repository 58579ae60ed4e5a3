#include "player/fullscreen_layout.hpp"

#include <cmath>
#include <limits>

namespace keldo::player {
namespace {

constexpr double kMax32 = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// A scaled length kept within what a window size can hold; a scale that is not a number counts as nothing.
double clamp32(double v) {
  if (!(v >= 0)) return 0;
  return v > kMax32 ? kMax32 : v;
}

// The strips snap to the nearest device pixel, halves away from zero.
std::uint32_t rounded(double logical, double scale) {
  return static_cast<std::uint32_t>(clamp32(std::round(clamp32(logical * scale))));
}

// The panel's bounds are cut toward zero, so a panel never grows past its bound by rounding.
std::uint32_t truncated(double logical, double scale) { return static_cast<std::uint32_t>(clamp32(logical * scale)); }

std::int32_t offset(std::int64_t base, std::int64_t by) { return static_cast<std::int32_t>(base + by); }

}  // namespace

base::Result<std::array<ViewRect, 3>> fullscreen_layout(const OwnerGeometry& owner, bool panel, bool visible) {
  const std::uint64_t top = rounded(56, owner.scale);
  const std::uint64_t bottom = rounded(128, owner.scale);
  if (owner.height <= top + bottom) return base::fail_user("Spazio fullscreen insufficiente");
  const std::uint32_t min_panel = truncated(280, owner.scale);
  const std::uint32_t max_panel = truncated(440, owner.scale);
  std::uint32_t panel_width = owner.width / 3;
  if (panel_width < min_panel) panel_width = min_panel;
  if (panel_width > max_panel) panel_width = max_panel;
  return std::array<ViewRect, 3>{{
      {owner.x, owner.y, owner.width, static_cast<std::uint32_t>(top), visible},
      {owner.x, offset(owner.y, static_cast<std::int64_t>(owner.height) - static_cast<std::int64_t>(bottom)),
       owner.width, static_cast<std::uint32_t>(bottom), visible},
      {owner.x, offset(owner.y, static_cast<std::int64_t>(top)), panel_width,
       static_cast<std::uint32_t>(owner.height - top - bottom), panel && visible},
  }};
}

ViewRect to_logical(const ViewRect& device, double scale) {
  if (!(scale > 0)) scale = 1;
  auto at = [&](std::int32_t v) { return static_cast<std::int32_t>(std::lround(v / scale)); };
  auto size = [&](std::uint32_t v) { return static_cast<std::uint32_t>(std::lround(v / scale)); };
  return {at(device.x), at(device.y), size(device.width), size(device.height), device.visible};
}

}  // namespace keldo::player
