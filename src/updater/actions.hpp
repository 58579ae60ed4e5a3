// The helper's maintenance actions: one `HelperAction` in, one `UpdateResponse` (or an error) out.
//
// `run_helper_action` runs on the thread that calls it and returns once the action has ended; the progress
// callback is called on that same thread, in order, before the action returns. Each action's writes are its
// own: status writes nothing. Every failure is an error value whose English text the caller logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "updater/configuration.hpp"
#include "updater/protocol.hpp"
#include "updater/state_files.hpp"

namespace keldo::updater {

// The bounds of the updater's network exchanges (update_network.hpp).
struct UpdateNetworkOptions {
  std::chrono::milliseconds manifest_timeout{15'000};
  std::uint64_t payload_cap = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{60'000};
};

// The application handle: the build's configuration, where the running helper lies, the network bounds, and what
// happens once an installer was launched (the helper logs it and ends with status 0; a test may only record it).
struct HelperContext {
  HelperConfiguration configuration;
  std::filesystem::path executable;
  UpdateNetworkOptions network = {};
  std::function<void(const UpdateResponse& prepared)> after_launch = {};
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
