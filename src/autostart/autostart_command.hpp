// The start-at-login entry's text for a program path.
//
// The desktop session starts the program through the Exec key of the entry, so the command is
// `"<path>" --start-in-tray` written the way desktop entries are read back: inside the double quotes `"`, `` ` ``,
// `$` and `\` take a backslash, and then, because Exec is a string value, every backslash is doubled and a tab
// is written `\t`. The stored value is the whole file: exactly five lines, each ended by a line feed. Any other
// text (a hand edit, `Hidden=true`, another tool's rewrite) is someone else's entry. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::autostart {

// The desktop program's file name in an installation folder.
inline constexpr std::string_view kDesktopProgramName = "kel-do-desktop";
// The one argument the entry passes.
inline constexpr std::string_view kStartInTray = "--start-in-tray";
// Longest command accepted, in UTF-16 units (a limit the entry keeps so every platform's launcher can hold it).
inline constexpr std::size_t kCommandLimit = 260;

// `"<path>" --start-in-tray`, the command as a user would type it (the unit the length limit counts).
std::string run_command(std::string_view path);

// The Exec key's value that starts exactly that command.
std::string exec_value(std::string_view path);

// The whole entry file for the path.
std::string autostart_entry_text(std::string_view path);

// Checks that the desktop session can start the path and returns its entry text, or fails with "Percorso
// eseguibile non valido": the path must be absolute, UTF-8, not end in "/", and hold no `"`, NUL, carriage
// return, line feed, `%` (a field code to the launcher, which cannot load an entry whose program holds one, even
// written `%%`) or `=` (not allowed in an Exec program). No length limit here.
base::Result<std::string> validate_executable_path(std::string_view path);

// The same entry text, refused with "Comando avvio all'accesso troppo lungo" when the run command exceeds 260 UTF-16
// units (260 pass).
base::Result<std::string> autostart_command_checked(std::string_view path);

// The desktop program of an installation folder: the folder text and the file name, with one "/" between them
// unless the text is empty or already ends in "/".
std::string desktop_path_in(std::string_view folder);

}  // namespace keldo::autostart
