/*
 * Resolves the data root and derives the fixed paths below it. Only ensure_data_layout, and
 * database_path through it, create folders; the other functions just compute paths.
 */
#include "storage/data_root.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace keldo::storage {

namespace fs = std::filesystem;

base::Result<fs::path> data_root() {
  if (auto value = platform::env_var("KEL_DO_DATA_ROOT")) {
    // Set counts, even empty: an empty or relative value is refused rather than falling back to the default.
    if (value->empty() || value->front() != '/') return base::fail("KEL_DO_DATA_ROOT must be an absolute path");
    // "/srv/kel" is returned unchanged, with no "Kel-Do" appended, unlike the default below.
    return fs::path(*value);
  }
  auto user = platform::user_data_dir();
  if (!user) return base::fail("The operating system did not provide a user data directory");
  return *user / "Kel-Do";
}

base::Result<void> ensure_data_layout(const fs::path& root) {
  // Stopping at the first failure is harmless to repeat: a later call goes through the same names
  // again.
  for (const char* name : {"data", "logs", "backups", "maintenance"}) {
    if (auto made = platform::ensure_directories(root / name); !made) return made;
  }
  return {};
}

base::Result<fs::path> database_path(const fs::path& root) {
  // The error is wrapped again because the layout result carries no path and so has a different
  // type.
  if (auto layout = ensure_data_layout(root); !layout) return std::unexpected(layout.error());
  return root / "data" / kDatabaseFileName;
}

fs::path metadata_dir(const fs::path& root) { return root / "data" / "metadata"; }
fs::path logs_dir(const fs::path& root) { return root / "logs"; }
fs::path backups_dir(const fs::path& root) { return root / "backups"; }
fs::path maintenance_dir(const fs::path& root) { return root / "maintenance"; }

}  // namespace keldo::storage
