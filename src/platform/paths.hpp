// Where the user's files go: environment lookups, the user data folder and the per-user private temp folder.
//
// Linux stands in for the Windows known folders: the user data folder is $XDG_DATA_HOME (when absolute), else
// ~/.local/share. The private temp folder replaces predictable names in the shared temp folder: it is owned by
// the user and mode 0700, and a folder that fails either check is refused rather than used. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace keldo::platform {

// The value of an environment variable, or nullopt when it is not set (an empty value is a value).
std::optional<std::string> env_var(const char* name);

// The user's data folder: $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share (the home
// from $HOME when absolute, else the password database). Fails with "The operating system did not provide a
// user data directory" when no home can be found.
base::Result<std::filesystem::path> user_data_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config (the
// home found as for `user_data_dir`). Fails with "The operating system did not provide a user configuration
// directory" when no home can be found.
base::Result<std::filesystem::path> user_config_dir();

// The user's videos folder from the XDG user folders ($XDG_CONFIG_HOME/user-dirs.dirs, XDG_VIDEOS_DIR); fails
// when no such folder is configured (a value that is the home folder itself counts as none).
base::Result<std::filesystem::path> user_videos_dir();

// A folder only this user can enter, for files that must not land in a shared place: $XDG_RUNTIME_DIR/kel-do
// when the runtime folder is usable (absolute, a real folder owned by the user, no access for others), else a
// fresh folder with an unguessable name in the system temp folder ($TMPDIR when absolute, else /tmp), made once
// per process and reused. The folder returned is always checked: a real folder (not a link), owned by the
// effective user, mode 0700.
base::Result<std::filesystem::path> private_temp_dir();

// The uncached step of `private_temp_dir`: picks and checks the folder from the environment as it is now.
base::Result<std::filesystem::path> make_private_temp_dir();

// Checks that `dir` is a real folder (not a link) owned by the effective user with no access for group or
// others; used on folders that may have been placed by someone else.
base::Result<void> check_private_dir(const std::filesystem::path& dir);

}  // namespace keldo::platform
