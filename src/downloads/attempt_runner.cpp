/*
 * Builds the callable that copies a worker's context into a DownloadAttempt, runs it and returns
 * its result unchanged. The attempt borrows the lock, space, destinations and cancel objects by
 * pointer, so they must live until the run has ended. An observer, if given, is called before the
 * result goes back.
 */
#include "downloads/attempt_runner.hpp"

#include "downloads/download_attempt.hpp"

namespace keldo::downloads {

AttemptRunner download_attempt_runner(std::uint64_t checkpoint_interval, AttemptObserver observe) {
  return [checkpoint_interval, observe = std::move(observe)](const WorkerContext& worker) -> base::Result<void> {
    DownloadAttempt attempt;
    attempt.database_path = worker.database_path;
    attempt.lock = &worker.lock;
    attempt.library_root = worker.plan.library_root;
    attempt.item = worker.item;
    attempt.plan_source_url = worker.plan.series.source_url;
    attempt.entry = worker.episode;
    attempt.media = transfer_media_source(worker.plan.series.source_url, worker.episode.direct_url, worker.client,
                                          worker.slots, worker.cancel);
    attempt.space = &worker.space;
    attempt.destinations = &worker.destinations;
    attempt.reserve = worker.reserve;
    attempt.cancel = &worker.cancel;
    attempt.checkpoint_interval = checkpoint_interval;
    attempt.connections = worker.connections_per_file;
    attempt.live_received = worker.live_received;
    if (worker.log) attempt.hooks.publication.log = *worker.log;
    // A local that is lent to the attempt; the observer receives it by reference and must copy
    // what it wants to keep.
    AttemptMeasurements measured;
    attempt.measurements = &measured;
    auto result = run_download_attempt(attempt);
    if (observe) observe(worker.item, measured, result);
    return result;
  };
}

}  // namespace keldo::downloads
