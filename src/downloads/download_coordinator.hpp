// The download coordinator: the one place in a process that turns queued download items into running transfers.
//
// Opening takes the lock on the library database file (one coordinator per database, in this process and
// across processes), reads the limits and the free-space reserve once, puts the ledger right after a crash, and
// starts two threads: "kel-do-notifications" (one notice a pace) and "kel-do-download-coordinator", whose pass
// (every 150 ms, and at once when asked or when a worker ends) cancels workers whose item is no longer wanted,
// settles the workers that ended, compacts the ledger about once a minute and claims queued items round-robin by
// series while fewer than the parallel limit run. Each claimed item gets a worker thread "kel-do-download-<id>"
// that plans its episode against the library folder and runs the download attempt (or the one the caller
// supplied in `CoordinatorOptions::run_attempt`).
//
// A worker's result, or an exception escaping it, is settled by the coordinator: the download error kinds pause
// the item with their reason, anything else fails it ("worker_stopped"), or interrupts it ("shutdown") while the
// coordinator stops or the program exits. One diagnostics event is logged per ended worker (item, attempt,
// outcome kind and the Italian text; never a path, address or title).
//
// Every step opens its own connection through `open_coordinator_connection`, which re-checks that the database
// file is still the locked one. The handle's destructor stops the coordinator and joins its threads; the lock is
// released once the last thread has let go of the shared state. All operations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/time.hpp"
#include "catalogue/episode_planner.hpp"
#include "catalogue/series_refresh.hpp"
#include "downloads/claims.hpp"
#include "downloads/coordinator_lock.hpp"
#include "downloads/download_notices.hpp"
#include "downloads/download_space.hpp"
#include "downloads/media_transfer.hpp"
#include "downloads/missing_episodes.hpp"
#include "downloads/requests.hpp"
#include "storage/diagnostics.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

inline constexpr const char* kDownloadReserveKey = "download.queue.reserve_bytes.v1";
inline constexpr std::uint64_t kDefaultDownloadReserve = 2147483648ull;
inline constexpr const char* kExitingText = "Uscita in corso";
inline constexpr const char* kQueueUnavailableText = "Coda download non disponibile: riavvia e verifica lo stato";

// What the attempt of one claimed item is handed. Valid for the call only.
struct WorkerContext {
  const std::filesystem::path& data_root;
  const std::filesystem::path& database_path;
  const CoordinatorDatabaseLock& lock;
  const ClaimedDownload& item;
  const MissingEpisodePlan& plan;
  const catalogue::PlannedEpisode& episode;
  const DownloaderClient& client;
  HostSlots& slots;
  SpaceLedger& space;
  DestinationList& destinations;
  std::uint64_t reserve;
  const std::atomic<bool>& cancel;
  // Where the attempt keeps the bytes its file holds so far; status reads show them between checkpoints.
  std::atomic<std::uint64_t>* live_received = nullptr;
  const storage::DiagnosticOperation* log = nullptr;
  // The most connections one file may use (never more than one host may take).
  std::uint64_t connections_per_file = 1;
};

using AttemptRunner = std::function<base::Result<void>(const WorkerContext&)>;

struct CoordinatorOptions {
  AttemptRunner run_attempt;  // empty: download_attempt_runner() (attempt_runner.hpp)
  std::chrono::milliseconds pass_interval{150};
  std::chrono::seconds compaction_interval{60};
  std::chrono::milliseconds notification_pace = kNotificationPace;
  const base::Clock* clock = nullptr;          // nullptr: the system clock
  const std::atomic<bool>* exiting = nullptr;  // nullptr: the process exiting flag
  // What the downloader clients are built with (tests point them at loopback servers).
  net::HttpClientOptions downloader_options;
  std::chrono::milliseconds downloader_timeout = kDownloaderTimeout;
  SlotTiming slot_timing;
  storage::DiagnosticOperation log;
};

class DownloadCoordinator {
 public:
  ~DownloadCoordinator();
  DownloadCoordinator(const DownloadCoordinator&) = delete;
  DownloadCoordinator& operator=(const DownloadCoordinator&) = delete;

  struct Shared;
  Shared& shared() const { return *shared_; }
  // The caps it runs with.
  std::uint64_t parallel_limit() const;
  std::uint64_t total_connections() const;
  std::uint64_t reserve() const;

 private:
  friend base::Result<std::unique_ptr<DownloadCoordinator>> open_download_coordinator(
      const std::filesystem::path&, const std::filesystem::path&, CoordinatorOptions);
  DownloadCoordinator() = default;
  std::shared_ptr<Shared> shared_;
  std::thread notifications_;
  std::thread loop_;
};

base::Result<std::unique_ptr<DownloadCoordinator>> start_download_coordinator(const std::filesystem::path& data_root,
                                                                              CoordinatorOptions options);
base::Result<std::unique_ptr<DownloadCoordinator>> open_download_coordinator(const std::filesystem::path& data_root,
                                                                             const std::filesystem::path& database_path,
                                                                             CoordinatorOptions options);
// Raises the stop flag and every running worker's cancel flag; does not wait.
void stop_download_coordinator(DownloadCoordinator& coordinator);
// Makes the coordinator's next pass start at once, for a caller that has queued all it means to queue (queueing
// itself does not: the claims of a pass go round the series queued by then).
void request_download_pass(DownloadCoordinator& coordinator);
// How many ended workers the coordinator has settled so far.
std::uint64_t settled_workers(const DownloadCoordinator& coordinator);
// Returns once the count of settled workers differs from `seen`, or after `at_most`: a caller that follows the
// ledger reads it again as soon as an item's worker was settled, not only at its next poll.
void wait_for_settled_worker(const DownloadCoordinator& coordinator, std::uint64_t seen,
                             std::chrono::milliseconds at_most);
// "Uscita in corso" while exiting or stopped, the queue text once the coordinator failed.
base::Result<void> check_coordinator_available(const DownloadCoordinator& coordinator);
base::Result<storage::Connection> open_coordinator_connection(const DownloadCoordinator& coordinator);
base::Result<void> set_notification_sink(DownloadCoordinator& coordinator, std::shared_ptr<NotificationSink> sink);

// The ledger put right after a crash, on one connection: completed items re-verified, running and cancelling
// ones reconciled, verified, interrupted or cancelled, then the compaction.
base::Result<void> recover_download_ledger(storage::Connection& connection, std::int64_t now);

// Queues again, once as a coordinator opens, every item a crash, a kill or an exit left interrupted whose request
// is still wanted, so it resumes from its checkpoint with no one asking; paused items stay as they are.
base::Result<void> requeue_interrupted_downloads(storage::Connection& connection);

// The coordinator's request operations.
// Records the request with its items and interests (or replays it) and returns its status, `replayed` set.
base::Result<DownloadRequestStatus> enqueue_download_request(const DownloadCoordinator& coordinator,
                                                             const DownloadIntakeRequest& request,
                                                             const RequestedEpisodesInput& input);
// The desktop page's form: the presence is the one the request id already holds, else the series row's ("Fonte
// non trovata" without one); a guard must name that presence and comes without an episode key ("Aggiornamento
// non più corrente"); an episode key makes a `target` request, none an `all_missing` one.
base::Result<DownloadRequestStatus> enqueue_download_request(const DownloadCoordinator& coordinator,
                                                             std::string_view request_id, std::string_view source_url,
                                                             const std::optional<std::string>& episode_key,
                                                             const std::optional<catalogue::DownloadRefreshGuard>& guard);
base::Result<std::optional<DownloadRequestStatus>> download_request_snapshot(const DownloadCoordinator& coordinator,
                                                                            std::string_view request_id);
base::Result<std::optional<DownloadRequestStatus>> latest_download_request(const DownloadCoordinator& coordinator,
                                                                          std::string_view source_url);
base::Result<std::optional<DownloadRequestStatus>> cancel_download_request(DownloadCoordinator& coordinator,
                                                                          std::string_view request_id);
base::Result<std::optional<DownloadRequestStatus>> retry_download_request(DownloadCoordinator& coordinator,
                                                                         std::string_view request_id);
base::Result<void> set_download_reserve(DownloadCoordinator& coordinator, std::uint64_t bytes);

}  // namespace keldo::downloads
