// The main window's remembered size: "window.json" in the data root, read at start to size the window and
// written on every close request that leaves a normal or maximized window.
//
// The file keeps the client-area size in logical pixels and whether the window was maximized; the maximized
// size itself is never stored, so a restore always returns to the last normal size. Anything missing, malformed,
// of another version or out of range counts as no saved choice. Pure functions plus one atomic file write; the
// event loop is the only caller, so nothing here locks.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "records/state_records.hpp"
#include "shell/shell.hpp"

namespace keldo::shell {

using records::SavedWindow;

inline constexpr double kDefaultWindowWidth = 1280;
inline constexpr double kDefaultWindowHeight = 800;
inline constexpr double kMinimumWindowWidth = 720;
inline constexpr double kMinimumWindowHeight = 560;
inline constexpr double kLargestWindowSize = 20000;

// Finite, above 0 and at most 20000.
bool valid_window_size(double value);

struct WindowSnapshot {
  double width = 0;   // logical
  double height = 0;  // logical
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
};

// The data root joined with "window.json"; nothing when the data root cannot be determined.
std::optional<std::filesystem::path> saved_window_path();
std::optional<SavedWindow> read_saved_window(const std::filesystem::path& path);
std::pair<double, double> initial_window_size(const std::optional<SavedWindow>& saved,
                                              const std::optional<WorkArea>& work_area);
std::optional<SavedWindow> merge_saved_window(const WindowSnapshot& window, const std::optional<SavedWindow>& previous);
// Replaces the file atomically (temporary file, flush, rename); the parent folder is created when missing.
base::Result<void> write_saved_window(const std::filesystem::path& path, const SavedWindow& record);

// Where the window goes at start: centred in the work area, never left of or above it.
std::pair<double, double> centred_position(const WorkArea& area, double width, double height);

}  // namespace keldo::shell
