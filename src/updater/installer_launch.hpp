// Starting a verified installer: its bytes go into a new file in a fresh private folder under the maintenance
// folder, never a predictable name in a shared place, and the file is run directly (no shell) in a session of its
// own, its standard streams on /dev/null and no other descriptor inherited, so the helper's clients see the end
// of the helper's output at once and the installer outlives the helper.
//
// The installer's signature goes beside it as "setup.exe.minisig", where a release installer looks for its own
// signature (as beside a downloaded .run file), so a restored version registers itself as the verified copy again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::updater {

// Writes and starts the installer; returns once it runs (its path) or the failure, which changes nothing else.
base::Result<std::filesystem::path> launch_installer(const std::filesystem::path& root, std::string_view installer,
                                                     std::string_view signature,
                                                     const std::vector<std::string>& arguments);

}  // namespace keldo::updater
