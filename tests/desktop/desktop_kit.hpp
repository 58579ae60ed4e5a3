// Shared steps of the desktop tests: a private data root and log folder per test, the diagnostics events the
// program wrote, and the bridge host's report lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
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

// Every event of every log file in the folder, in file order.
inline std::vector<base::json::Value> log_events(const std::filesystem::path& folder) {
  std::vector<base::json::Value> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = base::json::parse(line)) out.push_back(std::move(*v));
    }
  }
  return out;
}

inline std::string text_of(const base::json::Value& v, std::string_view key) {
  const auto* member = v.find(key);
  return member && member->is_string() ? *member->as_string() : std::string();
}

// The phases logged, in order.
inline std::vector<std::string> logged_phases(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : log_events(folder))
    if (text_of(e, "event") == "phase") out.push_back(text_of(e, "phase"));
  return out;
}

}  // namespace keldo::test
