// Semantic versions: MAJOR.MINOR.PATCH with optional pre-release and build identifiers.
//
// Precedence is the standard one (numbers numerically, pre-release below its release, identifiers compared one by
// one), with build metadata as a final tie-break so that two versions that differ anywhere are never equal: no
// build sorts before any build, then the build identifiers by the pre-release rules. The canonical text is the
// parsed version printed back. Pure value type.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  static base::Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return (a <=> b) == 0; }
};

}  // namespace keldo::updater
