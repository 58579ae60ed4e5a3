// Shared steps of the desktop tests: a private data root and log folder per test, the diagnostics events the
// program wrote, and the bridge host's report lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "diagnostic_events.hpp"
#include "headless_desktop.hpp"
#include "temp_dir.hpp"

namespace keldo::test {

inline const std::string kMainTitle = "Kel-Do \xC2\xB7 Cineteca";

struct DesktopHome {
  TempDir dir;
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path logs() const { return dir.path() / "logs"; }
  std::filesystem::path output() const { return dir.path() / "output"; }
  std::vector<EnvChange> env(const HeadlessDisplay& display, std::vector<EnvChange> extra = {}) const {
    // The caller's changes come last, so they win over these defaults.
    std::vector<EnvChange> env = {{"KEL_DO_DATA_ROOT", data().string()},
                                  {"KEL_DO_DIAGNOSTICS_DIR", logs().string()},
                                  {"KEL_DO_VX_HIDDEN", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    return display.environment(std::move(env));
  }
};

}  // namespace keldo::test
