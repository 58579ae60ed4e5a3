// The notification identity on the program's desktop entry.
//
// Notifications name the program by the "desktop-entry" hint, the file id of its desktop entry
// ("local.keldo.desk.vx" for `$XDG_DATA_HOME/applications/local.keldo.desk.vx.desktop`); the desktop finds the
// entry, and with it the program's name and icon, through that id. `configure_notification_shortcut` stamps the
// identity onto the entry that already exists and starts this very program: `StartupWMClass` (so the windows
// belong to the entry) and `X-GNOME-UsesNotifications` (so the notification settings list the program). It never
// creates the entry, leaves one that starts another program untouched, keeps every other line byte for byte, and
// replaces the file atomically with its own mode. Single-threaded use: it runs alone in its process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace keldo::platform {

inline constexpr std::string_view kNotificationAppId = "local.keldo.desk.vx";

struct NotificationShortcutOptions {
  std::optional<std::filesystem::path> entry;       // default: the user's applications folder
  std::optional<std::filesystem::path> executable;  // default: the running program
  std::optional<std::string> search_path;           // default: $PATH, for an Exec that names a bare program
};

// `$XDG_DATA_HOME/applications/local.keldo.desk.vx.desktop` (XDG_DATA_HOME defaulting to ~/.local/share).
base::Result<std::filesystem::path> notification_shortcut_path();

// Errors: the file system's (a missing entry included); "Collegamento Start non valido" (a folder or a link);
// "Target collegamento non valido" (no usable program in Exec); "Il collegamento non appartiene a questa
// installazione"; "Identità notifiche non verificata sul collegamento" (the read-back differs).
base::Result<void> configure_notification_shortcut(const NotificationShortcutOptions& options = {});

// The Exec value's arguments by the desktop entry rules: the string escapes first (\s \n \t \r \\), then the
// words split at spaces, a double-quoted word taking \" \` \$ \\ as escapes, and %% read as a percent sign.
// Nothing for an unterminated quote, a quote inside a bare word or no word at all.
std::optional<std::vector<std::string>> split_exec_value(std::string_view value);

}  // namespace keldo::platform
