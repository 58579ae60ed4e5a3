#include "shell/library_jobs.hpp"

#include "base/exiting.hpp"
#include "base/thread.hpp"
#include "shell/user_errors.hpp"
#include "storage/data_root.hpp"

namespace keldo::shell {

namespace {

base::Error fixed(std::string_view text) { return base::text_error(std::string(text)); }

base::Result<std::shared_ptr<downloads::DownloadCoordinator>> start_with_defaults(const std::filesystem::path& root) {
  auto made = downloads::start_download_coordinator(root, {});
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<downloads::DownloadCoordinator>(std::move(*made));
}

}  // namespace

base::json::Value scan_status_json(const LibraryScanStatus& status) {
  base::json::Object out;
  out.push_back("running", status.running);
  out.push_back("cancelRequested", status.cancel_requested);
  out.push_back("directoriesRead", status.directories_read);
  out.push_back("seriesFound", status.series_found);
  out.push_back("result", status.result);
  out.push_back("message", status.message);
  return out;
}

bool library_jobs_exiting(const LibraryJobs& jobs) { return base::is_exiting() || (jobs.gate && jobs.gate->exiting()); }

base::Result<LibraryScanStatus> claim_library_scan(LibraryJobs& jobs, BlockingPool& pool, const ScanTask& task) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScanSlot> slot = jobs.scan;
  {
    auto state = slot->lock();
    if (!state) return std::unexpected(fixed(kScanStatusUnavailableText));
    if (library_jobs_exiting(jobs)) return std::unexpected(fixed(kExitingText));
    if (**state && (**state)->status.running) return (**state)->status;
    LibraryScanStatus fresh;
    fresh.running = true;
    fresh.message = std::string(kScanRunningText);
    **state = ScanState{std::move(fresh), cancel};
  }
  bool spawned = pool.spawn([task, cancel, slot] { task(cancel, slot); });
  auto state = slot->lock();
  if (!state || !**state) return std::unexpected(fixed(kScanStatusUnavailableText));
  if (!spawned && (**state)->cancel == cancel) {
    // Nothing will ever finish this scan: the slot must not claim it still runs.
    (**state)->status.running = false;
    (**state)->status.message = std::string(kScanFailedText);
  }
  return (**state)->status;
}

std::function<void(std::uint64_t, std::uint64_t)> scan_progress_callback(std::shared_ptr<ScanSlot> slot) {
  return [slot = std::move(slot)](std::uint64_t directories_read, std::uint64_t series_found) {
    auto state = slot->lock();
    if (!state || !**state) return;
    (**state)->status.directories_read = directories_read;
    (**state)->status.series_found = series_found;
  };
}

void finish_library_scan(ScanSlot& slot, const std::shared_ptr<std::atomic<bool>>& cancel,
                         std::optional<LibraryScanStatus> found) {
  auto state = slot.lock();
  if (!state || !**state || (**state)->cancel != cancel) return;
  LibraryScanStatus& status = (**state)->status;
  status.running = false;
  if (!found) {
    status.message = std::string(kScanFailedText);
    return;
  }
  status.directories_read = found->directories_read;
  status.series_found = found->series_found;
  status.message = std::move(found->message);
  status.result = std::move(found->result);
}

base::Result<std::optional<LibraryScanStatus>> library_scan_snapshot(LibraryJobs& jobs) {
  auto state = jobs.scan->lock();
  if (!state) return std::unexpected(fixed(kScanStatusUnavailableText));
  if (!**state) return std::optional<LibraryScanStatus>();
  return std::optional<LibraryScanStatus>((**state)->status);
}

base::Result<std::shared_ptr<downloads::DownloadCoordinator>> download_coordinator(LibraryJobs& jobs) {
  if (library_jobs_exiting(jobs)) return std::unexpected(fixed(kExitingText));
  auto slot = jobs.coordinator.lock();
  if (!slot) return std::unexpected(fixed(kCoordinatorUnavailableText));
  if (library_jobs_exiting(jobs)) return std::unexpected(fixed(kExitingText));
  if (**slot) return **slot;

  auto root = jobs.data_root ? jobs.data_root() : storage::data_root();
  if (!root) return std::unexpected(base::with_cause(fixed(kDataRootUnavailableText), root.error()));
  base::Result<std::shared_ptr<downloads::DownloadCoordinator>> started =
      jobs.start_coordinator ? jobs.start_coordinator(*root) : start_with_defaults(*root);
  if (!started) return std::unexpected(base::with_cause(fixed(user_error_text(started.error().text())), started.error()));
  std::shared_ptr<downloads::DownloadCoordinator> coordinator = std::move(*started);
  if (jobs.notification_sink) {
    if (auto installed = downloads::set_notification_sink(*coordinator, jobs.notification_sink()); !installed)
      return std::unexpected(base::with_cause(fixed(error_text_to_user(installed.error())), installed.error()));
  }
  **slot = coordinator;
  return coordinator;
}

void install_follow_scheduler(LibraryJobs& jobs, std::unique_ptr<downloads::FollowScheduler> scheduler) {
  std::unique_ptr<downloads::FollowScheduler> previous;
  {
    auto slot = jobs.follow.lock();
    if (!slot) return;  // `scheduler` goes here: its release stops it
    previous = std::exchange(**slot, std::move(scheduler));
  }
  // Stopping joins the old scheduler's thread: never under the slot's lock.
}

void start_following(LibraryJobs& jobs) {
  auto coordinator = download_coordinator(jobs);
  if (!coordinator) return;
  auto root = jobs.data_root ? jobs.data_root() : storage::data_root();
  if (!root) return;
  // The scheduler keeps a reference to the coordinator, which outlives it: the exit stops the scheduler first.
  auto scheduler = downloads::start_follow_scheduler(*root, **coordinator);
  if (!scheduler) return;
  if (library_jobs_exiting(jobs)) return;  // its release here stops it
  install_follow_scheduler(jobs, std::move(*scheduler));
  // An exit that began after the look above may have asked the slot for its follower before this one was in
  // it: the exit's flag is raised before it asks, so looking again here never misses it.
  if (library_jobs_exiting(jobs)) {
    if (auto follow = jobs.follow.lock(); follow && **follow) downloads::wake_follow_scheduler(***follow);
  }
}

bool begin_following(LibraryJobs& jobs, std::function<void()> then) {
  std::lock_guard lock(jobs.follow_start.mutex);
  if (jobs.follow_start.done.valid()) return false;
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = ended->get_future().share();
  try {
    jobs.follow_start.thread = base::spawn_named_thread("kel-do-follow-start", [&jobs, then = std::move(then), ended] {
      {
        // Ended however the start ends, so no waiter is left behind; `then` is not waited for.
        std::shared_ptr<void> end(nullptr, [ended](void*) { ended->set_value(); });
        start_following(jobs);
      }
      if (then) then();
    });
  } catch (const std::system_error&) {
    return false;
  }
  jobs.follow_start.done = std::move(done);
  return true;
}

void wait_for_following(LibraryJobs& jobs) {
  std::shared_future<void> done;
  {
    std::lock_guard lock(jobs.follow_start.mutex);
    done = jobs.follow_start.done;
  }
  if (done.valid()) done.wait();
}

std::optional<bool> follow_runtime_running(LibraryJobs& jobs) {
  // Before the start has put its follower in the slot, "not running" would be a false report.
  wait_for_following(jobs);
  auto slot = jobs.follow.lock();
  if (!slot) return std::nullopt;
  return **slot != nullptr && !(**slot)->stop_requested();
}

void request_library_jobs_stop(LibraryJobs& jobs) {
  if (auto scan = jobs.scan->lock(); scan && **scan && (**scan)->status.running && (**scan)->cancel)
    (**scan)->cancel->store(true);
  if (auto follow = jobs.follow.lock(); follow && **follow) downloads::wake_follow_scheduler(***follow);
  if (auto coordinator = jobs.coordinator.lock(); coordinator && **coordinator)
    downloads::stop_download_coordinator(***coordinator);
}

void stop_library_jobs(LibraryJobs& jobs) {
  // A start still running would put its coordinator and follower into the slots after they were emptied.
  wait_for_following(jobs);
  std::unique_ptr<downloads::FollowScheduler> follower;
  // The follower runs over the coordinator: it must be stopped before the coordinator can go, broken slot or not.
  follower = std::move(*jobs.follow.lock_even_if_broken());
  follower.reset();
  std::shared_ptr<downloads::DownloadCoordinator> coordinator;
  if (auto slot = jobs.coordinator.lock()) coordinator = std::move(**slot);
  coordinator.reset();
}

}  // namespace keldo::shell
