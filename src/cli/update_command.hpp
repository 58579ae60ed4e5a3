// kel-do's `update` command: every form is one run of the maintenance helper, whose response is printed as the
// update report; `update status` on the protected storage first confirms an installed update's health.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "cli/commands.hpp"
#include "storage/diagnostics.hpp"
#include "updater/helper_client.hpp"

namespace keldo::cli {

// One helper run for the action: progress shown as status lines on a console only, the judged response returned.
base::Result<updater::UpdateResponse> helper_session(updater::HelperAction action, const TerminalSettings& settings);

// When update-state.json holds an installed candidate: opens the protected database, then asks the helper for
// mark_healthy. Its outcome goes only to the diagnostics log.
void confirm_update_health(const storage::DiagnosticOperation& operation, const std::filesystem::path& data_root);

base::Result<void> update_command(const CommandContext& context);

}  // namespace keldo::cli
