/*
 * Decides which window size is remembered and which size and position a window gets. Reading and
 * merging return nothing, not an error, when there is no usable record, and initial_window_size
 * then starts from the defaults. Records are checked again on the way in, since the file may hold
 * anything.
 */
#include "shell/saved_window.hpp"

#include <algorithm>
#include <cmath>

#include "platform/files.hpp"
#include "storage/data_root.hpp"

namespace keldo::shell {

bool valid_window_size(double value) { return std::isfinite(value) && value > 0 && value <= kLargestWindowSize; }

namespace {
bool valid_record(const SavedWindow& record) {
  return record.version == 1 && valid_window_size(record.width) && valid_window_size(record.height);
}
}  // namespace

std::optional<std::filesystem::path> saved_window_path() {
  auto root = storage::data_root();
  if (!root) return std::nullopt;
  return *root / "window.json";
}

std::optional<SavedWindow> read_saved_window(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto record = records::deserialize_saved_window(*text);
  if (!record || !valid_record(*record)) return std::nullopt;
  return *record;
}

std::pair<double, double> initial_window_size(const std::optional<SavedWindow>& saved,
                                              const std::optional<WorkArea>& work_area) {
  double width = kDefaultWindowWidth;
  double height = kDefaultWindowHeight;
  // Checked here too, because the record may not have come through read_saved_window. A record
  // that fails leaves the default 1280 by 800.
  if (saved && valid_record(*saved)) {
    width = std::max(saved->width, kMinimumWindowWidth);
    height = std::max(saved->height, kMinimumWindowHeight);
  }
  // The cap comes after the floor: a work area smaller than the minimum gives a smaller window.
  if (work_area && valid_window_size(work_area->width) && valid_window_size(work_area->height)) {
    // A saved 1600 by 500 is first raised to 1600 by 560; a work area of 1366 by 768 then cuts it
    // to 1366 by 560.
    width = std::min(width, work_area->width);
    height = std::min(height, work_area->height);
  }
  return {width, height};
}

std::optional<SavedWindow> merge_saved_window(const WindowSnapshot& window,
                                              const std::optional<SavedWindow>& previous) {
  // Neither state shows a normal size worth remembering, so there is no record to write.
  if (window.minimized || window.fullscreen) return std::nullopt;
  if (window.maximized) {
    // The window's current size is ignored while maximized; the last normal size is carried over
    // from the previous record, or the defaults stand in for it.
    if (previous && valid_window_size(previous->width) && valid_window_size(previous->height))
      return SavedWindow{1, previous->width, previous->height, true};
    return SavedWindow{1, kDefaultWindowWidth, kDefaultWindowHeight, true};
  }
  if (!valid_window_size(window.width) || !valid_window_size(window.height)) return std::nullopt;
  return SavedWindow{1, std::max(window.width, kMinimumWindowWidth), std::max(window.height, kMinimumWindowHeight),
                     false};
}

base::Result<void> write_saved_window(const std::filesystem::path& path, const SavedWindow& record) {
  if (auto made = platform::ensure_directories(path.parent_path()); !made) return made;
  return platform::replace_file_atomically(path, records::serialize_saved_window(record));
}

std::pair<double, double> centred_position(const WorkArea& area, double width, double height) {
  // The clamp matters when the window is larger than the area: with x 100, width 1000 and a window
  // 1200 wide, the margin of -100 becomes 0 and the window starts at 100.
  return {area.x + std::max((area.width - width) * 0.5, 0.0), area.y + std::max((area.height - height) * 0.5, 0.0)};
}

}  // namespace keldo::shell
