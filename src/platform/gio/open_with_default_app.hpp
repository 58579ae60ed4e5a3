// Opening a file with the user's default application for its type, through GIO (the desktop's own
// associations: mimeapps.list and the .desktop files of the XDG data folders).
//
// The path travels as a file:// URI handed to GIO, which starts the handler with the path as one argument of
// its own; no shell and no command string are ever built, so names made from catalogue titles cannot turn into
// commands. Kept in its own target so that only the desktop program links GIO. Any thread; the handler is
// started and not waited for.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace keldo::platform {

inline constexpr const char* kNoDefaultAppText = "Nessuna applicazione predefinita disponibile per questo file.";

// "Nessuna applicazione predefinita disponibile per questo file." when no handler is registered for the file's
// type or it could not be started (the log text carries GIO's reason).
base::Result<void> open_with_default_app(const std::filesystem::path& path);

}  // namespace keldo::platform
