// Where the user's files go: environment lookups, the user data folder and the per-user private temp folder.
//
// Linux stands in for the Windows known folders: the user data folder is $XDG_DATA_HOME (when absolute), else
// ~/.local/share. The private folder is the user's own in the runtime or the temp folder: it is owned by the
// user and mode 0700, and a folder placed by someone else is refused rather than used. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// What `private_temp_dir` does when the user's own folder cannot be used (a link, another user's folder).
enum class PrivateDirFallback { fresh, none };

// A folder only this user can enter, one per user and the same in every run, so that files left by an earlier
// run (yesterday's diagnostics log) are found again: $XDG_RUNTIME_DIR/kel-do when the runtime folder is usable
// (absolute, a real folder owned by the user, no access for others), else "kel-do-<uid>" in the system temp
// folder ($TMPDIR when absolute, else /tmp). Made when missing; when it is ours with another mode it is set to
// 0700. A link, or a folder of another user, is never used: then, with `fresh`, a new folder with an
// unguessable name is made in the temp folder (once per process and reused), and with `none` the error is
// returned. The folder returned is always checked: a real folder (not a link), owned by the effective user,
// mode 0700.
base::Result<std::filesystem::path> private_temp_dir(PrivateDirFallback fallback = PrivateDirFallback::fresh);

// The uncached step of `private_temp_dir`: picks and checks the folder from the environment as it is now (a
// fresh fallback folder is a new one on every call).
base::Result<std::filesystem::path> make_private_temp_dir(PrivateDirFallback fallback = PrivateDirFallback::fresh);

// The per-user folder alone, made or narrowed as above, or the error that refuses it.
base::Result<std::filesystem::path> stable_private_dir();

// Checks that `dir` is a real folder (not a link) owned by the effective user with no access for group or
// others; used on folders that may have been placed by someone else.
base::Result<void> check_private_dir(const std::filesystem::path& dir);

// Both paths name the same place, compared component by component (empty and "." components skipped), so
// "a/b/" and "a//b" name the folder "a/b". Nothing on disk is read.
// The components of `path` without empty and "." ones.
std::vector<std::filesystem::path> path_components(const std::filesystem::path& path);
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` is `root` or lies below it, compared component by component as `same_folder` does.
bool folder_lies_under(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace keldo::platform
