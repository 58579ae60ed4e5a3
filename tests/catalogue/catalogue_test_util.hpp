// Small helpers shared by the catalogue tests: a temporary folder and fixture reading.
#pragma once

#include "temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace keldo::catalogue {

// A private temporary folder removed at the end of the test.
using TempDir = keldo::test::TempDir;

inline std::string read_fixture(const std::string& name) {
  const auto path = std::filesystem::path(KELDO_SOURCE_DIR) / "tests" / "fixtures" / "catalogue" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace keldo::catalogue
