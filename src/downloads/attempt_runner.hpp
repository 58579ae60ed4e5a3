// The attempt the download coordinator runs for each claimed item: the episode's media address resolved from its
// page, the transfer through the coordinator's connection slots, checkpoints, proof and publication
// (download_attempt.hpp). Pass it as `CoordinatorOptions::run_attempt`.
#pragma once

#include "downloads/download_attempt.hpp"
#include "downloads/download_coordinator.hpp"

namespace keldo::downloads {

AttemptRunner download_attempt_runner(std::uint64_t checkpoint_interval = kCheckpointIntervalBytes);

}  // namespace keldo::downloads
