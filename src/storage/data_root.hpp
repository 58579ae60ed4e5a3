// The data root: the one folder under which all user data lives, and the fixed names below it.
//
//   <root>/data/kel-do.sqlite3   the library database
//   <root>/data/metadata         files of the library service keyed by source
//   <root>/logs                  the diagnostics log's default folder
//   <root>/backups               pre-migration snapshots
//   <root>/maintenance           opened-databases.json and the update helper's files
//
// All three programs resolve the root the same way, so what one writes the others find. `KEL_DO_DATA_ROOT`
// overrides the default "<user data folder>/Kel-Do" and must be a POSIX absolute path; it is used as given.
// Stateless and thread-safe (it reads the environment).
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace keldo::storage {

inline constexpr const char* kDatabaseFileName = "kel-do.sqlite3";

// The data root, or "KEL_DO_DATA_ROOT must be an absolute path" / "The operating system did not provide a user
// data directory". Creates nothing.
base::Result<std::filesystem::path> data_root();

// Creates data, logs, backups and maintenance under the root, in that order, each with its missing ancestors.
// The first failure stops the sequence and is returned; the folders already made stay.
base::Result<void> ensure_data_layout(const std::filesystem::path& root);

// root/data/kel-do.sqlite3, after `ensure_data_layout` (whose error is returned instead). The file itself is
// not created.
base::Result<std::filesystem::path> database_path(const std::filesystem::path& root);

// root/data/metadata; creates nothing.
std::filesystem::path metadata_dir(const std::filesystem::path& root);

// Folder paths under the root (nothing is created).
std::filesystem::path logs_dir(const std::filesystem::path& root);
std::filesystem::path backups_dir(const std::filesystem::path& root);
std::filesystem::path maintenance_dir(const std::filesystem::path& root);

}  // namespace keldo::storage
