/*
 * Checks where the two strips and the side panel go over a window of a given place, size and
 * scale. The layout works in device pixels and returns the views in the order top, bottom, side; a
 * second function turns a placement into logical units. The cases cover rounding, the panel's
 * width limits, hidden views and windows with too little height.
 */
#include <gtest/gtest.h>

#include "player/fullscreen_layout.hpp"

namespace keldo::player {
namespace {

struct LayoutCase {
  const char* name;
  OwnerGeometry owner;
  bool panel;
  bool visible;
  ViewRect top, bottom, side;
};

TEST(FullscreenLayout, PlacesTheStripsAndThePanelOverTheWindowAtEachScale) {
  // At scale 1 the strips are 56 and 128 high, so in a height of 1080 the bottom one starts at 952
  // and the panel gets the 896 between them. The panel takes a third of the width, held between
  // 280 and 440: 1920 gives 440, 600 gives 280. Heights and limits grow with the scale, so at 1.5
  // a width of 1280 gives 426, inside 420 to 660.
  const LayoutCase cases[] = {
      {"full hd at scale 1, panel shown", {0, 0, 1920, 1080, 1.0}, true, true,
       {0, 0, 1920, 56, true}, {0, 952, 1920, 128, true}, {0, 56, 440, 896, true}},
      {"scale 1.5: strips rounded, the panel a third of the width", {0, 0, 1280, 720, 1.5}, true, true,
       {0, 0, 1280, 84, true}, {0, 528, 1280, 192, true}, {0, 84, 426, 444, true}},
      {"a window off the origin moves every view with it", {100, -40, 1920, 1080, 1.0}, true, true,
       {100, -40, 1920, 56, true}, {100, 912, 1920, 128, true}, {100, 16, 440, 896, true}},
      {"a narrow window raises the panel to its least width", {0, 0, 600, 400, 1.0}, true, true,
       {0, 0, 600, 56, true}, {0, 272, 600, 128, true}, {0, 56, 280, 216, true}},
      {"at 1.5 the least panel width is 420", {0, 0, 900, 700, 1.5}, true, true,
       {0, 0, 900, 84, true}, {0, 508, 900, 192, true}, {0, 84, 420, 424, true}},
      {"panel not asked: only the strips are visible", {0, 0, 1920, 1080, 1.0}, false, true,
       {0, 0, 1920, 56, true}, {0, 952, 1920, 128, true}, {0, 56, 440, 896, false}},
      {"hidden: nothing is visible, the places stay", {0, 0, 1920, 1080, 1.0}, true, false,
       {0, 0, 1920, 56, false}, {0, 952, 1920, 128, false}, {0, 56, 440, 896, false}},
      {"one pixel of room is enough", {0, 0, 1920, 185, 1.0}, true, true,
       {0, 0, 1920, 56, true}, {0, 57, 1920, 128, true}, {0, 56, 440, 1, true}},
      {"scale 1.25 rounds 70 and 160, the panel bounds 350 and 550", {0, 0, 3000, 1000, 1.25}, true, true,
       {0, 0, 3000, 70, true}, {0, 840, 3000, 160, true}, {0, 70, 550, 770, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto views = fullscreen_layout(c.owner, c.panel, c.visible);
    ASSERT_TRUE(views) << views.error().text();
    EXPECT_EQ((*views)[0], c.top);
    EXPECT_EQ((*views)[1], c.bottom);
    EXPECT_EQ((*views)[2], c.side);
  }
}

TEST(FullscreenLayout, RefusesAWindowNoTallerThanTheTwoStrips) {
  // The first two heights equal the strips exactly: 56 + 128 = 184 at scale 1, and 84 + 192 = 276
  // at 1.5. One pixel more, 185 in the table above, is accepted.
  const OwnerGeometry owners[] = {{0, 0, 1920, 184, 1.0}, {0, 0, 1280, 276, 1.5}, {0, 0, 1920, 0, 1.0}};
  for (const auto& owner : owners) {
    auto views = fullscreen_layout(owner, true, true);
    ASSERT_FALSE(views);
    EXPECT_EQ(views.error().text(), "Spazio fullscreen insufficiente");
  }
}

TEST(FullscreenLayout, LogicalPlacementIsTheDeviceOneDividedByTheScale) {
  auto views = fullscreen_layout({0, 0, 1280, 720, 1.5}, true, true);
  ASSERT_TRUE(views);
  // 1280 / 1.5 is 853.33 and becomes 853, while 84 / 1.5 is exactly 56. The visible flag passes
  // through unchanged.
  EXPECT_EQ(to_logical((*views)[0], 1.5), (ViewRect{0, 0, 853, 56, true}));
  EXPECT_EQ(to_logical((*views)[1], 1.5), (ViewRect{0, 352, 853, 128, true}));
  EXPECT_EQ(to_logical((*views)[2], 1.5), (ViewRect{0, 56, 284, 296, true}));
  EXPECT_EQ(to_logical({10, 20, 30, 40, false}, 1.0), (ViewRect{10, 20, 30, 40, false}));
}

}  // namespace
}  // namespace keldo::player
