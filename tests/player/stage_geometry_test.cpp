// The stage rectangle the page asks for, scaled into device pixels and cut to the page's area.
#include <gtest/gtest.h>

#include <limits>

#include "player/video_surface.hpp"

namespace keldo::player {
namespace {

TEST(StageGeometry, ScalesCutsAndHides) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, w, h, scale;
    StagePlacement placement;
  };
  const Case cases[] = {
      {10, 20, 300, 200, 1, {true, 10, 20, 300, 200}},
      {10, 20, 300, 200, 1.5, {true, 15, 30, 450, 300}},
      {10.2, 0, 100.6, 50, 1, {true, 10, 0, 101, 50}},
      {10, 20, 0, 200, 1, {false, 10, 20, 0, 200}},         // no width: hidden
      {900, 650, 300, 200, 1, {true, 900, 650, 100, 50}},   // cut at the right and bottom edges
      {1200, 10, 300, 200, 1, {false, 1000, 10, 0, 200}},   // starts past the area: at its edge, hidden
  };
  for (const auto& c : cases) {
    auto p = check_stage_geometry(c.x, c.y, c.w, c.h, c.scale, 1000, 700);
    ASSERT_TRUE(p) << c.x << "," << c.w;
    EXPECT_EQ(*p, c.placement) << c.x << "," << c.y << "," << c.w << "," << c.h << " x" << c.scale;
  }
  struct Refused {
    double x, w, scale;
    const char* text;
  };
  const Refused refused[] = {
      {0, 10, 0.2, "invalid display scale"}, {0, 10, 9, "invalid display scale"},
      {0, 10, nan, "invalid display scale"}, {-1, 10, 1, "invalid stage rectangle"},
      {0, 16385, 1, "invalid stage rectangle"}, {nan, 10, 1, "invalid stage rectangle"},
  };
  for (const auto& r : refused) {
    auto p = check_stage_geometry(r.x, 0, r.w, 10, r.scale, 1000, 700);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), r.text);
  }
}

}  // namespace
}  // namespace keldo::player
