#include "updater/actions.hpp"

namespace keldo::updater {

namespace fs = std::filesystem;

UpdateResponse local_status_response(UpdatePhase phase, const UpdateRegistry& registry, bool channel_configured) {
  UpdateResponse response;
  response.phase = phase;
  response.channel_configured = channel_configured;
  const std::optional<CapsuleRecord>& record = registry.candidate ? registry.candidate : registry.last_good;
  if (record) {
    response.transaction_id = record->id;
    response.version = record->version;
    response.notes = record->notes;
  }
  response.message = kLocalStatusMessage;
  return response;
}

base::Result<UpdateResponse> status_action(const fs::path& root) {
  auto registry = load_update_registry(root);
  if (!registry) return std::unexpected(registry.error());
  UpdatePhase phase = UpdatePhase::idle;
  if (registry->candidate) {
    switch (registry->candidate->phase) {
      case CapsulePhase::pending: phase = UpdatePhase::pending; break;
      case CapsulePhase::installed: phase = UpdatePhase::installed; break;
      case CapsulePhase::healthy: phase = UpdatePhase::idle; break;
    }
  }
  return local_status_response(phase, *registry, true);
}

base::Result<UpdateResponse> run_helper_action(const HelperContext& context, const fs::path& root,
                                               HelperAction action, const ProgressCallback& progress) {
  (void)context;
  (void)progress;
  switch (action) {
    case HelperAction::status: return status_action(root);
    default: break;
  }
  return base::fail(kNotAvailableYet);
}

}  // namespace keldo::updater
