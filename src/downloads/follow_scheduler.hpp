// The follow scheduler: the background worker that makes following happen. About once a minute a pass admits
// one pending new episode of a followed series as an automatic download request, then runs one due follow
// check (a refresh of the series page, then a reading of the airing schedule).
//
// It lives with the downloads because it admits downloads through the coordinator; the catalogue layer below
// supplies the refresh, the schedule page and the calendar plan. No database connection is held across a page
// fetch: the pass closes its connection before the refresh and opens a new one afterwards.
//
// Every interval comes from `FollowTiming` and "now" from the injected clock, so tests run passes one by one
// (`run_follow_pass`) without the thread, or drive the thread with a manual clock. Pass errors only turn
// `runtime_running` false; the pass hook sees each result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "downloads/download_coordinator.hpp"
#include "downloads/ledger.hpp"
#include "net/http/http_client.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/sqlite.hpp"

namespace keldo::downloads {

inline constexpr const char* kFollowSchedulerThreadName = "kel-do-followed-scheduler";
inline constexpr const char* kFollowNotCurrentText = "Interesse automatico non più corrente";
inline constexpr const char* kFollowEpisodeGoneText = "Episodio non più disponibile";
inline constexpr const char* kFollowEpisodeAmbiguousText = "Episodio ambiguo";
inline constexpr const char* kFollowLocalUnverifiableText = "Associazione locale non verificabile";
inline constexpr const char* kFollowCheckUnavailableText = "Controllo non disponibile";
inline constexpr const char* kFollowSequenceUnavailableText = "Sequenza calendario non disponibile";

struct FollowTiming {
  std::chrono::milliseconds pass_wait{60'000};
  std::int64_t admission_retry_seconds = 60;
  std::int64_t lease_seconds = storage::kFollowRecheckSeconds;
  // The per-series spread of an overdue check at start-up; empty: the catalogue's jitter of the address.
  std::function<std::int64_t(std::string_view source_url)> jitter;
};

// One pending outbox row that may be admitted now.
struct FollowAdmission {
  std::string request_id;
  std::string source_url;
  std::int64_t presence = 0;
  std::int64_t epoch = 0;
  std::string key_text;
  friend bool operator==(const FollowAdmission&, const FollowAdmission&) = default;
};

// The start-up pass over the follow rows, in one immediate transaction: every library source synchronised, an
// overdue check of an established series spread by its jitter, one claimed at a passed appointment (and never
// finished) due at once, and nothing planned before the catalogue's retry_until.
base::Result<void> reconcile_follow_schedule(storage::Connection& connection, std::int64_t now,
                                             const FollowTiming& timing = {});
// The oldest due pending outbox row of an enabled follow row of the series' current presence.
base::Result<std::optional<FollowAdmission>> next_follow_admission(storage::Connection& connection, std::int64_t now);
// Own immediate transaction: the earliest due series, marked as checked at its appointment when it is at one,
// and leased for `lease_seconds`.
base::Result<std::optional<storage::DueFollowSource>> claim_due_follow_check(storage::Connection& connection,
                                                                             std::int64_t now,
                                                                             const FollowTiming& timing = {});
// The intake's resolution step of an automatic request, on the intake's connection inside its transaction:
// the outbox row must still be current; then no key when the episode's file is in the library folder, or the
// one key when it is missing.
base::Result<std::vector<std::string>> resolve_followed_episode(storage::Connection& connection,
                                                                const FollowAdmission& admission);
// Records the automatic request through the coordinator and marks the outbox row admitted.
base::Result<void> admit_followed_episode(const DownloadCoordinator& coordinator, const FollowAdmission& admission,
                                          std::int64_t now);

// What one pass needs. The coordinator must outlive the pass (and the scheduler).
struct FollowPassContext {
  std::filesystem::path data_root;
  const DownloadCoordinator* coordinator = nullptr;
  const net::HttpClient* client = nullptr;
  const base::Clock* clock = nullptr;          // nullptr: the system clock
  const std::atomic<bool>* exiting = nullptr;  // nullptr: the process exiting flag
  FollowTiming timing;
  // Checked just before the refresh: an error ends the pass with it, true ends it quietly.
  std::function<base::Result<bool>()> stop_requested;
};

base::Result<void> run_follow_pass(const FollowPassContext& context);

struct FollowSchedulerOptions {
  FollowTiming timing;
  const base::Clock* clock = nullptr;
  const std::atomic<bool>* exiting = nullptr;
  net::HttpClientOptions client_options;  // the catalogue client's options; tests point them at loopback
  bool client_options_set = false;        // false: the catalogue's own options
  // Called on the scheduler thread after every pass with its number (from 1) and result.
  std::function<void(std::uint64_t pass, const base::Result<void>& result)> on_pass;
};

class FollowScheduler {
 public:
  ~FollowScheduler();
  FollowScheduler(const FollowScheduler&) = delete;
  FollowScheduler& operator=(const FollowScheduler&) = delete;

  bool runtime_running() const;
  // Whether `wake_follow_scheduler` (or a stop) was called: the thread ends, or has ended, after its pass.
  bool stop_requested() const;

  struct State;

 private:
  friend base::Result<std::unique_ptr<FollowScheduler>> start_follow_scheduler(const std::filesystem::path&,
                                                                               const DownloadCoordinator&,
                                                                               FollowSchedulerOptions);
  friend void wake_follow_scheduler(FollowScheduler&);
  friend void stop_follow_scheduler(FollowScheduler&);
  FollowScheduler() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Errors: the database path or open, the reconciliation, the thread's spawn; with an error no thread runs.
base::Result<std::unique_ptr<FollowScheduler>> start_follow_scheduler(const std::filesystem::path& data_root,
                                                                      const DownloadCoordinator& coordinator,
                                                                      FollowSchedulerOptions options = {});
// Raises the stop flag and wakes the thread; it ends after its current pass.
void wake_follow_scheduler(FollowScheduler& scheduler);
// Wakes, then joins once; an abnormal end of the thread is ignored.
void stop_follow_scheduler(FollowScheduler& scheduler);

}  // namespace keldo::downloads
