// The two inline start-up commands. `startup_info` answers {"version": V}. `startup_ready` tells a test bench
// that the page reached the command handler: when KEL_DO_VX_READY_FILE names "desktop-ready.json" directly
// inside the build's evidence folder (KELDO_READINESS_DIR at configure time) it writes the readiness record
// there, replaced atomically; any other path is refused and nothing is written. It then asks the shell to
// re-send its tray fallback notices.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/shell.hpp"

namespace keldo::commands {

inline constexpr std::string_view kReadinessFileName = "desktop-ready.json";
inline constexpr std::string_view kReadinessRecord =
    R"({"ready":true,"boundary":"The page script reached the program's command handler; this is not the first paint."})";

std::filesystem::path readiness_folder();

// Sends the tray fallback notices again; the desktop shell installs it (none by default).
void set_tray_fallback_notifier(std::function<void(shell::Shell&)> notifier);

}  // namespace keldo::commands
