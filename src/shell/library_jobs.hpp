// The library's managed state on the desktop side, and the small services the page commands, the setup and the
// exit share through it.
//
// `LibraryJobs` holds the background gate (the one the player host and the tray hold), the library-scan slot,
// the download-coordinator slot and the follow-scheduler slot. Every slot has its own breakable lock, taken for
// moments only: never across a scan or a transfer. The coordinator slot's lock is the exception that proves the
// rule: it is held while the first coordinator is created, so that concurrent first callers make exactly one.
//
// Exiting is read from both the library's exit flag and the gate's: the exit raises both, and a test raises
// only its own gate's.
//
// Thread-safe throughout. `start_coordinator` and `notification_sink` are set once, by the desktop setup, before
// any command can run; an empty `start_coordinator` opens the coordinator with its default options, an empty
// `notification_sink` installs none (desktop_invoke and tests have no desktop to notify).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/breakable_mutex.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "downloads/download_coordinator.hpp"
#include "downloads/download_notices.hpp"
#include "downloads/follow_scheduler.hpp"
#include "shell/background_gate.hpp"
#include "shell/blocking_pool.hpp"

namespace keldo::shell {

inline constexpr std::string_view kScanRunningText = "Scansione della libreria in corso.";
inline constexpr std::string_view kScanFailedText = "Scansione non riuscita. Consulta la diagnostica locale.";
inline constexpr std::string_view kScanStatusUnavailableText = "Stato scansione non disponibile";
inline constexpr std::string_view kCoordinatorUnavailableText = "Coordinatore download non disponibile";
inline constexpr std::string_view kDataRootUnavailableText = "Archivio locale non disponibile";

// The scan as the page sees it (`library_scan_start`, `library_scan_status`, `library_scan_cancel`).
struct LibraryScanStatus {
  bool running = false;
  bool cancel_requested = false;
  std::uint64_t directories_read = 0;
  std::uint64_t series_found = 0;
  base::json::Value result = nullptr;  // the finished scan's report, null while there is none
  std::string message;
};

// {"running", "cancelRequested", "directoriesRead", "seriesFound", "result", "message"}, in that order.
base::json::Value scan_status_json(const LibraryScanStatus& status);

// The running or last scan: its status and the cancel flag of that very scan (a new claim makes a new flag, so a
// late cancel can never stop the next scan).
struct ScanState {
  LibraryScanStatus status;
  std::shared_ptr<std::atomic<bool>> cancel;
};
using ScanSlot = base::BreakableMutex<std::optional<ScanState>>;

// The work a claim starts on the blocking pool: it polls `cancel`, reports progress with
// `scan_progress_callback(slot)` and, when it ends, writes its outcome into the slot (running false).
using ScanTask = std::function<void(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<ScanSlot> slot)>;

using CoordinatorStarter =
    std::function<base::Result<std::shared_ptr<downloads::DownloadCoordinator>>(const std::filesystem::path&)>;
using NotificationSinkMaker = std::function<std::shared_ptr<downloads::NotificationSink>()>;

struct LibraryJobs {
  std::shared_ptr<BackgroundGate> gate = std::make_shared<BackgroundGate>();
  std::shared_ptr<ScanSlot> scan = std::make_shared<ScanSlot>();
  base::BreakableMutex<std::shared_ptr<downloads::DownloadCoordinator>> coordinator;
  base::BreakableMutex<std::unique_ptr<downloads::FollowScheduler>> follow;

  CoordinatorStarter start_coordinator;
  NotificationSinkMaker notification_sink;
  // Where the coordinator's data lives; nothing: the data root (tests point it at their own folder).
  std::function<base::Result<std::filesystem::path>()> data_root;

  // The start of following that `begin_following` runs off the event loop. Last, so that its thread is joined
  // before anything it uses goes.
  struct FollowStart {
    std::mutex mutex;
    std::shared_future<void> done;  // invalid until a start is begun
    std::jthread thread;
  };
  FollowStart follow_start;
};

// True once the program exits: the library's exit flag or the gate's.
bool library_jobs_exiting(const LibraryJobs& jobs);

// Starts one scan unless one runs: a copy of the running scan's status when one does, else the fresh status of
// the scan just handed to `pool`. "Stato scansione non disponibile" (broken lock), "Uscita in corso.".
// A pool that refuses the task (it stops at exit) leaves the slot finished with the failure message.
base::Result<LibraryScanStatus> claim_library_scan(LibraryJobs& jobs, BlockingPool& pool, const ScanTask& task);

// The scan's progress report: stores both counters in the slot, leaving the message; nothing when the lock is
// broken or the slot empty.
std::function<void(std::uint64_t directories_read, std::uint64_t series_found)> scan_progress_callback(
    std::shared_ptr<ScanSlot> slot);

// The end of the scan that was given `cancel`, written into the slot unless a newer claim replaced it: running
// false, then the counters, message and report of `found`, or "Scansione non riuscita…" when it has none.
void finish_library_scan(ScanSlot& slot, const std::shared_ptr<std::atomic<bool>>& cancel,
                         std::optional<LibraryScanStatus> found);

// A copy of the slot's status; nothing when no scan ever ran. "Stato scansione non disponibile".
base::Result<std::optional<LibraryScanStatus>> library_scan_snapshot(LibraryJobs& jobs);

// The program's one download coordinator, made on first use with its notification sink installed.
// "Uscita in corso.", "Coordinatore download non disponibile", "Archivio locale non disponibile", or the
// coordinator's own failure through `user_error_text`.
base::Result<std::shared_ptr<downloads::DownloadCoordinator>> download_coordinator(LibraryJobs& jobs);

// Puts a new follow scheduler into its slot, stopping the one there before; with a broken slot the new one is
// stopped instead (released here).
void install_follow_scheduler(LibraryJobs& jobs, std::unique_ptr<downloads::FollowScheduler> scheduler);

// The setup's start of following: the coordinator, the data root, then a new scheduler into the follow slot. Any
// failure is silent and leaves the program without a follower for this run.
void start_following(LibraryJobs& jobs);
// The setup's start of following, off the event loop: `start_following`, then `then`, on a thread of its own
// ("kel-do-follow-start"), so that neither the library database nor the follow reconcile hold up the window.
// A command that needs the coordinator meanwhile waits for it on its slot's lock (or makes it, when it comes
// first); the follow status waits for the start to end. A start that ends after the exit began leaves no
// follower running. False when the thread cannot start (nothing was run).
bool begin_following(LibraryJobs& jobs, std::function<void()> then = {});
// Returns once the start of following begun by `begin_following` has ended (not its `then`); at once when none
// was begun.
void wait_for_following(LibraryJobs& jobs);

// What the follow commands show as "runtimeRunning": a scheduler is in the slot and its stop was not asked for;
// nothing when the slot's lock is broken.
std::optional<bool> follow_runtime_running(LibraryJobs& jobs);

// The exit's stop requests, each under its slot's lock and skipped when that lock is broken: the running scan's
// cancel flag, the follower's wake (it then sees the exit flag), the coordinator's stop flag. Returns at once.
void request_library_jobs_stop(LibraryJobs& jobs);
// The exit's last step: the start of following waited for, the follower taken out of its slot and stopped (its
// thread joined), then the
// coordinator taken out and released (the last reference stops it and joins its threads). The follower holds on
// to the coordinator, so it is stopped even when its slot's lock is broken.
void stop_library_jobs(LibraryJobs& jobs);

}  // namespace keldo::shell
