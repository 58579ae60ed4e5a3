/*
 * Checks how the window's size is stored in a small JSON file and turned back into a size and
 * position at the next start. Reading yields a record or nothing, the initial size is worked out
 * from that record and the work area, and merging decides what to save from the current window and
 * the previous record. Sizes that fail validation are not used: depending on the step they give no
 * record, the default of 1280 by 800, or no cap.
 */
#include "shell/saved_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "platform/files.hpp"
#include "temp_dir.hpp"

using namespace keldo::shell;

namespace {
// The stream is a temporary that is flushed and closed at the end of the statement, so a read
// right after it sees the whole text. Earlier contents are replaced.
void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
}  // namespace

TEST(SavedWindow, ReadingAcceptsOnlyVersionOneWithValidSizes) {
  keldo::test::TempDir dir;
  auto path = dir.path() / "window.json";
  // A width of 20000 is still valid and 20001 is not. Key order, whole numbers and unknown keys do
  // not matter, but a missing field, another version or cut-off JSON gives no record.
  struct Case {
    std::string text;
    std::optional<SavedWindow> expected;
  } cases[] = {
      {R"({"version":1,"width":1100.0,"height":700.0,"maximized":false})", SavedWindow{1, 1100, 700, false}},
      {R"({"maximized":true,"height":700,"width":1000.5,"version":1,"extra":"ignored"})",
       SavedWindow{1, 1000.5, 700, true}},
      {R"({"version":2,"width":1100.0,"height":700.0,"maximized":false})", std::nullopt},
      {R"({"version":1,"width":0.0,"height":700.0,"maximized":false})", std::nullopt},
      {R"({"version":1,"width":-5.0,"height":700.0,"maximized":false})", std::nullopt},
      {R"({"version":1,"width":20001.0,"height":700.0,"maximized":false})", std::nullopt},
      {R"({"version":1,"width":20000.0,"height":560.0,"maximized":false})", SavedWindow{1, 20000, 560, false}},
      {R"({"version":1,"width":1100.0,"height":700.0})", std::nullopt},
      {R"({"version":1,"width":1100.0,"height":700.0,"maximized":false)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(read_saved_window(path), c.expected) << c.text;
  }
  EXPECT_EQ(read_saved_window(dir.path() / "absent.json"), std::nullopt);
}

TEST(SavedWindow, InitialSizeTakesTheFloorThenTheWorkAreaCap) {
  const double inf = std::numeric_limits<double>::infinity();
  // A saved 500 by 400 is first raised to 720 by 560, and an area of 640 by 480 then cuts it to
  // exactly that. In the opposite order the window would end up larger than the screen space. An
  // invalid record gives the default size.
  struct Case {
    std::optional<SavedWindow> saved;
    std::optional<WorkArea> area;
    double width, height;
  } cases[] = {
      {std::nullopt, std::nullopt, 1280, 800},
      {std::nullopt, WorkArea{0, 0, 1920, 1050}, 1280, 800},
      {std::nullopt, WorkArea{0, 0, 1024, 600}, 1024, 600},
      {SavedWindow{1, 500, 400, false}, std::nullopt, 720, 560},
      {SavedWindow{1, 500, 400, false}, WorkArea{0, 0, 640, 480}, 640, 480},  // the cap comes after the floor
      {SavedWindow{1, 1100, 700, true}, WorkArea{0, 0, 1920, 1050}, 1100, 700},
      {SavedWindow{2, 1100, 700, false}, std::nullopt, 1280, 800},
      {SavedWindow{1, 30000, 700, false}, std::nullopt, 1280, 800},
      {SavedWindow{1, 1100, 700, false}, WorkArea{0, 0, 30000, 600}, 1100, 700},  // an invalid area caps nothing
      {SavedWindow{1, 1100, 700, false}, WorkArea{0, 0, inf, 600}, 1100, 700},
  };
  for (const auto& c : cases) {
    auto [w, h] = initial_window_size(c.saved, c.area);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(SavedWindow, MergeKeepsTheLastNormalSize) {
  // A maximized window (third value) keeps the previous normal size and changes only the flag, so
  // 1920 by 1050 is never stored. Without a valid previous size it takes 1280 by 800. If the
  // fourth or fifth value is set, or a size is zero or NaN, there is nothing to save.
  struct Case {
    WindowSnapshot window;
    std::optional<SavedWindow> previous;
    std::optional<SavedWindow> expected;
  } cases[] = {
      {{1000.5, 700, false, false, false}, std::nullopt, SavedWindow{1, 1000.5, 700, false}},
      {{600, 500, false, false, false}, std::nullopt, SavedWindow{1, 720, 560, false}},
      {{1920, 1050, true, false, false}, SavedWindow{1, 1100, 700, false}, SavedWindow{1, 1100, 700, true}},
      {{1920, 1050, true, false, false}, std::nullopt, SavedWindow{1, 1280, 800, true}},
      {{1920, 1050, true, false, false}, SavedWindow{1, 0, 700, false}, SavedWindow{1, 1280, 800, true}},
      {{1000, 700, false, true, false}, SavedWindow{1, 1100, 700, false}, std::nullopt},
      {{1000, 700, true, false, true}, SavedWindow{1, 1100, 700, false}, std::nullopt},
      {{0, 700, false, false, false}, std::nullopt, std::nullopt},
      {{std::nan(""), 700, false, false, false}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_saved_window(c.window, c.previous), c.expected);
}

TEST(SavedWindow, WritesTheCompactRecordAndReadsItBack) {
  keldo::test::TempDir dir;
  // The folder "made" does not exist yet, so the write has to create it.
  auto path = dir.path() / "made" / "window.json";
  ASSERT_TRUE(write_saved_window(path, SavedWindow{1, 1280, 800, true}));
  // Whole numbers keep their ".0", and the text is compared byte for byte, so key order and
  // spacing count too.
  EXPECT_EQ(*keldo::platform::read_file(path), R"({"version":1,"width":1280.0,"height":800.0,"maximized":true})");
  ASSERT_TRUE(write_saved_window(path, SavedWindow{1, 1000.5, 700, false}));
  EXPECT_EQ(*keldo::platform::read_file(path), R"({"version":1,"width":1000.5,"height":700.0,"maximized":false})");
  EXPECT_EQ(read_saved_window(path), (SavedWindow{1, 1000.5, 700, false}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made" / "window.json.tmp"));
}

TEST(SavedWindow, CentredPositionNeverLeavesTheWorkArea) {
  // Half the free space is added to the area's corner: (1920 - 1280) / 2 = 320, and with a corner
  // at 100 it becomes 420. For a width of 1024 the free space is -256, which counts as zero and
  // leaves x at 50.
  struct Case {
    WorkArea area;
    double width, height, x, y;
  } cases[] = {
      {{0, 0, 1920, 1050}, 1280, 800, 320, 125},
      {{100, 30, 1920, 1050}, 1280, 800, 420, 155},
      {{50, 20, 1024, 600}, 1280, 800, 50, 20},  // wider and taller than the area: its top-left corner
  };
  for (const auto& c : cases) {
    auto [x, y] = centred_position(c.area, c.width, c.height);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}
