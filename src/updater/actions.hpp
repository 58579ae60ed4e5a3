// The helper's maintenance actions: one `HelperAction` in, one `UpdateResponse` (or an error) out.
//
// `run_helper_action` runs on the thread that calls it and returns once the action has ended; the progress
// callback is called on that same thread, in order, before the action returns. Each action's writes are its
// own: status writes nothing. Every failure is an error value whose English text the caller logs.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "updater/configuration.hpp"
#include "updater/protocol.hpp"
#include "updater/state_files.hpp"

namespace keldo::updater {

// The application handle: the build's configuration and where the running helper lies.
struct HelperContext {
  HelperConfiguration configuration;
  std::filesystem::path executable;
};

using ProgressCallback = std::function<void(const UpdateProgress&)>;

inline constexpr const char* kLocalStatusMessage = "Stato locale aggiornamenti disponibile.";
inline constexpr const char* kNotAvailableYet = "maintenance action not available in this build yet";

base::Result<UpdateResponse> run_helper_action(const HelperContext& context, const std::filesystem::path& root,
                                               HelperAction action, const ProgressCallback& progress);

// The local status: the phase from the candidate (none or healthy: idle, pending, installed).
base::Result<UpdateResponse> status_action(const std::filesystem::path& root);
// The candidate's id, version and notes, else last_good's, else none.
UpdateResponse local_status_response(UpdatePhase phase, const UpdateRegistry& registry, bool channel_configured);

}  // namespace keldo::updater
