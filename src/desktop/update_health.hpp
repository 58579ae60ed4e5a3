// The start's confirmation that the running version is healthy: one mark_healthy run of the installation's
// maintenance helper after the library database opened. Its outcome goes only to the diagnostics log.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "storage/diagnostics.hpp"

namespace keldo::desktop {

// The start waits at most this long for the helper, so a hung helper never leaves the program without a window.
inline constexpr std::chrono::milliseconds kHealthAnswerBound{10000};

// Writes "desktop_update_health" as a child of `startup`: complete when the helper answered idle or healthy, else
// the failure text. Never fails the start. `program_dir` is where the helper is looked for (the running
// program's folder unless named).
void confirm_update_health(const storage::DiagnosticOperation& startup,
                           std::chrono::milliseconds answer_within = kHealthAnswerBound,
                           std::optional<std::filesystem::path> program_dir = {});

}  // namespace keldo::desktop
