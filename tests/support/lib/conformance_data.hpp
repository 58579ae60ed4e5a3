// Where the shared conformance data lives, what a suite does when it is not there, and where a suite leaves the
// number of cases it ran.
//
// The data folder is $KELDO_TEST_DATA_DIR when set, else the one the build was configured with. On a developer's
// machine a missing folder skips the suite; where the variable CI is set it fails the suite and names the folder,
// so a CI run cannot pass without having run the cases. Each suite that ran writes one line
// "<suite>: <count> cases" to build/conformance/<suite>.txt, which the test command prints in its summary.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace keldo::test {

inline std::filesystem::path conformance_data_dir() {
  if (const char* env = std::getenv("KELDO_TEST_DATA_DIR"); env && *env) return env;
  return KELDO_TEST_DATA_DIR;
}

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

inline void record_conformance_cases(std::string_view suite, std::size_t cases) {
  const std::filesystem::path dir = std::filesystem::path(KELDO_BINARY_DIR) / "conformance";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / (std::string(suite) + ".txt")) << suite << ": " << cases << " cases\n";
}

}  // namespace keldo::test

// In a test body: skips (or, under CI, fails) the test when `where` does not exist.
#define KELDO_REQUIRE_CONFORMANCE_DATA(where)                                                         \
  do {                                                                                                \
    const std::filesystem::path keldo_required_ = (where);                                            \
    if (!std::filesystem::exists(keldo_required_)) {                                                  \
      if (::keldo::test::running_under_ci()) FAIL() << "conformance data missing: " << keldo_required_; \
      GTEST_SKIP() << "conformance data absent: " << keldo_required_;                                 \
    }                                                                                                 \
  } while (false)
