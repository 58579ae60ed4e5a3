// The attempt the download coordinator runs for each claimed item: the episode's media address resolved from its
// page, the transfer through the coordinator's connection slots, checkpoints, proof and publication
// (download_attempt.hpp). Pass it as `CoordinatorOptions::run_attempt`.
#pragma once

#include <functional>

#include "downloads/download_attempt.hpp"
#include "downloads/download_coordinator.hpp"

namespace keldo::downloads {

// Called on the worker's thread once an attempt has ended, with what it measured and its result.
using AttemptObserver =
    std::function<void(const ClaimedDownload&, const AttemptMeasurements&, const base::Result<void>&)>;

AttemptRunner download_attempt_runner(std::uint64_t checkpoint_interval = kCheckpointIntervalBytes,
                                      AttemptObserver observe = {});

}  // namespace keldo::downloads
