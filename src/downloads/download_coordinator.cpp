/*
 * Runs the download queue: one loop thread claims queued items from the SQLite ledger, gives each
 * its own worker thread and settles the ones that end, while a second thread delivers
 * notifications. Callers' requests, cancels and retries go through the ledger, so the loop picks
 * them up on its next pass, woken early by a condition variable or at latest after the pass
 * interval. All threads hold the same shared state: cancel flags, live byte counters, space
 * reservations and the stop and failed flags. Opening must finish recovery before the threads
 * start, and destruction raises stop before joining them.
 */
#include "downloads/download_coordinator.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/exiting.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "downloads/attempt_runner.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/download_publication.hpp"
#include "downloads/staging_cleanup.hpp"
#include "storage/source_records.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"
#include "storage/download_limits.hpp"
#include "storage/settings.hpp"
#include "storage/sources.hpp"

namespace keldo::downloads {
namespace fs = std::filesystem;
using base::text_error;

namespace {

std::unexpected<base::Error> failure(std::string text) { return std::unexpected(text_error(std::move(text))); }

std::int64_t now_seconds(const base::Clock& clock) { return base::unix_seconds(clock.wall_now()); }

// The outcome a worker thread leaves for the coordinator: its result, or that something escaped it.
struct WorkerOutcome {
  // Stored last by the worker, after `result` or `panicked`, so a loop that reads true may read
  // those plain fields too. At shutdown the loop may not have seen it yet, and there the join
  // gives the same guarantee.
  std::atomic<bool> finished{false};
  // Stays empty when an exception escaped the worker, so it has to be tested before it is
  // dereferenced.
  std::optional<base::Result<void>> result;
  bool panicked = false;
};

// Owned by the loop thread alone. `cancel` is shared with the `running` registry, so other threads
// can raise it without touching this struct, and `outcome` is shared with the worker thread, which
// writes it.
struct Worker {
  ClaimedDownload item;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<WorkerOutcome> outcome;
  std::thread thread;
};

}  // namespace

// The state behind the coordinator handle. The handle and every thread started here hold it
// through a shared_ptr, so it outlives whichever of them ends last.
struct DownloadCoordinator::Shared {
  fs::path data_root;
  fs::path database_path;
  // Taken before the database is opened and kept as long as this state lives; each new or reused
  // connection is checked against it first.
  std::unique_ptr<CoordinatorDatabaseLock> lock;
  std::unique_ptr<HostSlots> slots;
  // Disk space reserved by running attempts and by publications being retried, under a key made of
  // item and attempt. Whoever reserved under a key must have it released, which for a worker
  // happens when it is settled.
  SpaceLedger space;
  DestinationList destinations;
  // This and the next two are set while opening, before any thread exists, and do not change
  // afterwards, which is why they are read without a lock.
  std::uint64_t parallel_limit = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t connections_per_file = 1;
  // Changed by set_download_reserve alone once the coordinator is open, and there only after the
  // new value is committed.
  std::atomic<std::uint64_t> reserve{kDefaultDownloadReserve};
  // Cancel flags of the running workers, by item id and attempt. The attempt is part of the key so
  // that a stop meant for attempt 1 of an item cannot reach attempt 2.
  base::BreakableMutex<std::map<std::pair<std::int64_t, std::int64_t>, std::shared_ptr<std::atomic<bool>>>> running;
  // The bytes each running item's file holds so far, by item: the ledger learns them only at each checkpoint,
  // so status reads take them from here to show a transfer as it goes.
  base::BreakableMutex<std::map<std::int64_t, std::shared_ptr<std::atomic<std::uint64_t>>>> live;
  NotificationSinkSlot sink;
  // Held while the loop claims an item and starts its worker, while a parked publication is
  // retried and while the reserve is changed, so these three exclude each other. The int itself
  // carries no information.
  base::BreakableMutex<int> claim_lock;
  std::atomic<bool> stop{false};
  // Raised when the ledger can no longer be read or settled reliably. Nothing here lowers it
  // again: the loop leaves, and callers are told the queue is unavailable until a new coordinator
  // is opened.
  std::atomic<bool> failed{false};
  CoordinatorOptions options;
  const base::Clock* clock = nullptr;
  const std::atomic<bool>* exiting = nullptr;
  // Wakes the loop's sleep when the coordinator is told to stop, or to make its next pass at once (`pass_due`:
  // asked for once requests were queued, or a worker ended, so a free slot is filled and an ended worker
  // settled without waiting out the interval). The notification thread sleeps on it too, so a stop ends both at once.
  std::mutex wake_mutex;
  std::condition_variable wake;
  bool pass_due = false;
  // Workers settled so far, signalled on `settled`, for a caller that follows the ledger (both under wake_mutex).
  std::uint64_t workers_settled = 0;
  std::condition_variable settled;

  // Either flag is enough: `exiting` belongs to the whole program, `stop` to this coordinator. It
  // says nothing about `failed`, which callers test separately.
  bool stopping() const { return exiting->load() || stop.load(); }
};

namespace {

using Shared = DownloadCoordinator::Shared;

// Asks the loop for a pass at once. Several requests made before the loop wakes merge into one
// pass, and one made while a pass is under way stays set, so the following sleep ends immediately.
void request_pass(Shared& s) {
  {
    // The flag is set under the mutex the sleeper holds while testing it; otherwise the change
    // could fall between its test and its sleep, and the wake-up would be lost until the interval
    // ran out.
    std::lock_guard lock(s.wake_mutex);
    s.pass_due = true;
  }
  // All sleepers are woken, not one, because the notification thread waits on the same variable
  // and could otherwise take the only wake-up.
  s.wake.notify_all();
}

// Opens a fresh connection after checking that the database is still the one under the
// coordinator's lock. The busy timeout and foreign key enforcement belong to a single SQLite
// connection and are not stored in the file, so they are set again on each one.
base::Result<storage::Connection> shared_connection(const Shared& s) {
  if (auto ok = check_coordinator_database(*s.lock, s.database_path); !ok) return std::unexpected(ok.error());
  auto connection = storage::Connection::open(s.database_path);
  if (!connection) return std::unexpected(connection.error());
  if (auto busy = connection->set_busy_timeout(std::chrono::seconds(5)); !busy) return std::unexpected(busy.error());
  if (auto fk = connection->exec("PRAGMA foreign_keys=ON"); !fk) return std::unexpected(fk.error());
  return connection;
}

// A loop's connection, kept from one pass to the next. The coordinator and its notices each pass every 150 ms: a
// connection of its own each time parsed the schema again, lost its prepared statements and, with no other
// connection open, made and deleted the write-ahead log, several percent of a core for a program doing nothing.
// The check that the library is still the file this coordinator opened runs before every use, as before, so a
// replaced file still stops the loop; a failed check lets the connection go.
class KeptConnection {
 public:
  explicit KeptConnection(const Shared& s) : s_(&s) {}

  // The pointer stays good until a later get() fails its check or this object goes away, so
  // callers ask again at each use instead of storing it.
  base::Result<storage::Connection*> get() {
    if (auto ok = check_coordinator_database(*s_->lock, s_->database_path); !ok) {
      kept_.reset();
      return std::unexpected(ok.error());
    }
    if (!kept_) {
      auto opened = shared_connection(*s_);
      if (!opened) return std::unexpected(opened.error());
      kept_.emplace(std::move(*opened));
    }
    return &*kept_;
  }

 private:
  const Shared* s_;
  std::optional<storage::Connection> kept_;
};

// Reads the stored reserve. A missing setting gives the default, while text that is not a number
// or lies outside the limits is an error and stops the coordinator from opening, rather than being
// replaced by the default.
base::Result<std::uint64_t> parse_reserve(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultDownloadReserve;
  auto value = base::parse_unsigned_decimal(*stored);
  if (!value) return base::fail(fmt::format("download reserve is not an unsigned decimal: \"{}\"", *stored));
  if (*value < kMinDownloadReserve || *value > kMaxDownloadReserve) return failure("Riserva download non valida");
  return *value;
}

// The reason written to the ledger when an item is paused, also used as the outcome name in
// diagnostics. The switch has no default label, so a compiler can warn about a kind left out; a
// value that matches none gets the same text as a plain failure.
const char* pause_reason(DownloadErrorKind kind) {
  switch (kind) {
    case DownloadErrorKind::space_unavailable: return "space_unavailable";
    case DownloadErrorKind::destination_busy: return "destination_in_use";
    case DownloadErrorKind::resume_unavailable: return "resume_unverified";
    case DownloadErrorKind::resume_transient: return "resume_transient";
    case DownloadErrorKind::hard_links_unsupported: return "hard_links_unsupported";
  }
  return "worker_stopped";
}

// The worker body: plan the episode again against the library folder, then run the attempt.
base::Result<void> item_worker(Shared& s, const ClaimedDownload& item, const std::atomic<bool>& cancel) {
  // A stop may come between the claim and the thread's first step; leaving here avoids planning
  // and opening a client for nothing.
  if (s.stopping()) return failure(kExitingText);
  // The claim may be older than the state of the folder, so the episode is looked up afresh: it
  // may be gone from the source, or its file may have appeared since.
  auto plan = download_missing_episodes(s.data_root, s.database_path, item.source_url);
  if (!plan) return std::unexpected(plan.error());
  const catalogue::PlannedEpisode* found = nullptr;
  for (const auto& e : plan->plan.episodes) {
    if (e.episode_number != item.episode_key) continue;
    // The scan goes on after a match to catch a second one. With keys 1, 2, 2 and an item for 2,
    // the attempt fails instead of fetching whichever came first.
    if (found) return failure("Episodio ambiguo");
    found = &e;
  }
  if (!found) return failure("Episodio non più disponibile");
  // A file already there is never overwritten: the item is marked for verification in the ledger,
  // and the attempt still ends as an error, since nothing was downloaded.
  if (found->state == catalogue::LocalFileState::present) {
    auto connection = shared_connection(s);
    if (!connection) return std::unexpected(connection.error());
    auto marked = mark_download_verify(*connection, item.item_id, item.attempt, "destination_exists");
    if (!marked) return std::unexpected(marked.error());
    return failure("File locale non assente o non verificabile");
  }
  // Neither present nor missing means the state of the file could not be established, so no
  // transfer starts.
  if (found->state != catalogue::LocalFileState::missing) return failure("File locale non assente o non verificabile");
  net::HttpClientOptions options = s.options.downloader_options;
  // Ties the HTTP client to this worker's own flag, so that cancelling the item also reaches
  // requests in progress.
  options.cancel_flag = &cancel;
  auto client = downloader_http_client(s.options.downloader_timeout, options);
  if (!client) return std::unexpected(client.error());
  // The transfer writes its byte count here and download_request_snapshot reads it. The local
  // shared_ptr keeps the counter alive for the raw pointer handed to the attempt.
  auto live = std::make_shared<std::atomic<std::uint64_t>>(0);
  (*s.live.lock_even_if_broken())[item.item_id] = live;
  // Takes the counter off the list however the function is left, an exception included, so a
  // status read does not find the count of an ended attempt.
  struct Unlist {
    Shared& s;
    std::int64_t id;
    ~Unlist() { s.live.lock_even_if_broken()->erase(id); }
  } unlist{s, item.item_id};
  // The context refers to locals of this function, so it must not be kept beyond run_attempt. The
  // reserve is read once: set_download_reserve refuses to change it while an item is running.
  WorkerContext context{s.data_root, s.database_path, *s.lock, item, *plan, *found, *client, *s.slots,
                        s.space, s.destinations, s.reserve.load(), cancel, live.get(), &s.options.log,
                        s.connections_per_file};
  auto result = s.options.run_attempt(context);
  // A full disk can arrive as a plain I/O error that carries only this text. Giving it the space
  // kind lets finish_download_attempt pause the item with a reason instead of settling it as
  // failed.
  if (!result && result.error().internal.find("os error 28") != std::string::npos)
    return std::unexpected(download_error(DownloadErrorKind::space_unavailable, result.error()));
  return result;
}

// The one diagnostics event of an ended worker: numbers and texts of this program only.
void log_worker_end(const Shared& s, const ClaimedDownload& item, const WorkerOutcome& outcome) {
  base::json::Object details;
  details.push_back("item", item.item_id);
  details.push_back("attempt", item.attempt);
  std::string kind = "success";
  std::string text;
  if (outcome.panicked) {
    kind = "panic";
  } else if (outcome.result && !*outcome.result) {
    // A typed error is logged under its pause reason, for example \"destination_in_use\", and any
    // other as \"failure\". The message takes the user text alone; the internal text of the error
    // is left out.
    auto k = download_error_kind(outcome.result->error());
    kind = k ? std::string(pause_reason(*k)) : "failure";
    text = outcome.result->error().user.value_or("");
  }
  details.push_back("outcome", kind);
  details.push_back("message", text);
  storage::log_diagnostic_phase(s.options.log, "download_worker_end", kind == "success" ? "success" : "failure",
                                std::move(details));
}

// Settles one ended worker (waits for its thread).
void finish_download_attempt(Shared& s, Worker& w) {
  if (w.thread.joinable()) w.thread.join();
  (void)release_space(s.space, attempt_space_key(w.item.item_id, w.item.attempt));
  {
    auto registry = s.running.lock_even_if_broken();
    registry->erase({w.item.item_id, w.item.attempt});
  }
  const WorkerOutcome& outcome = *w.outcome;
  log_worker_end(s, w.item, outcome);
  // A successful attempt needs no settling, so its ledger row is left as it is.
  if (!outcome.panicked && outcome.result && *outcome.result) return;
  // Brings the ledger row of a failed attempt out of its running state. The steps are in a lambda
  // so that an error at any of them ends in the one handler below.
  auto settle = [&]() -> base::Result<void> {
    auto connection = shared_connection(s);
    if (!connection) return std::unexpected(connection.error());
    auto stmt = connection->prepare("SELECT attempt,state,proof IS NOT NULL FROM download_item WHERE id=?");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(w.item.item_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return failure("Elemento download non disponibile");
    const std::int64_t attempt = stmt->column_int64(0);
    const std::string state = stmt->column_text(1);
    const bool proof = stmt->column_int64(2) != 0;
    // Ends the read before the updates that follow on the same connection; an open statement would
    // keep its read transaction going.
    stmt->reset();
    // The row is touched only if it still belongs to this attempt. If attempt 1 ends late and the
    // row already shows attempt 2, or a state such as paused, someone else has settled it and
    // writing here would undo that.
    if (attempt != w.item.attempt || (state != "running" && state != "cancelling")) return {};
    const std::int64_t now = now_seconds(*s.clock);
    // With a proof recorded, the attempt got as far as publication, so whether the file is in
    // place must be reconciled first. Settling it as a plain failure could lose a finished
    // download.
    if (proof) {
      auto r = reconcile_download_attempt(*connection, w.item.item_id, w.item.presence, w.item.attempt, now);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    // An exit raises the exiting flag before the stop flag: both mean the worker was stopped, not that it failed.
    const bool stopping = s.stopping();
    // On a stop the error is usually just the effect of the cancel flag, so it is not used to
    // pause the item. After an escaped exception there is no result to read at all, so that test
    // must come before the dereference.
    if (!outcome.panicked && !stopping) {
      if (auto kind = download_error_kind(outcome.result->error())) {
        auto paused = pause_download_item(*connection, w.item.item_id, w.item.attempt, pause_reason(*kind));
        if (!paused) return std::unexpected(paused.error());
        // False means that no row was paused, and the item then falls through to the general
        // settling below.
        if (*paused) return {};
      }
    }
    return settle_failed_item(*connection, w.item.item_id, w.item.attempt, stopping ? "shutdown" : "worker_stopped",
                              now);
  };
  // A row that could not be settled may still say running although its worker is gone, so the
  // queue is declared failed instead of going on from a ledger that is wrong.
  if (auto settled = settle(); !settled) {
    storage::log_diagnostic_failure(s.options.log, "download_settle", settled.error());
    s.failed = true;
  }
}

// Starts the thread for an item already claimed in the ledger. On failure the registry is as
// before and no worker is added, but the claim remains, and the caller has to settle it.
base::Result<void> start_worker(const std::shared_ptr<Shared>& shared, const ClaimedDownload& item,
                                std::vector<Worker>& workers) {
  Worker w;
  w.item = item;
  w.cancel = std::make_shared<std::atomic<bool>>(false);
  w.outcome = std::make_shared<WorkerOutcome>();
  {
    auto registry = shared->running.lock_even_if_broken();
    (*registry)[{item.item_id, item.attempt}] = w.cancel;
  }
  try {
    // Everything is captured by value: the Worker struct is moved into the vector, and moved again
    // when others are erased, while this thread runs.
    w.thread = std::thread([shared, item, cancel = w.cancel, outcome = w.outcome] {
      base::set_current_thread_name("kel-do-download-" + std::to_string(item.item_id));
      try {
        outcome->result = item_worker(*shared, item, *cancel);
      } catch (...) {
        outcome->panicked = true;
      }
      // Must come before the request for a pass: a loop woken first could find the flag still
      // false, skip this worker and leave it unsettled until the next interval.
      outcome->finished.store(true);
      request_pass(*shared);
    });
  } catch (const std::system_error&) {
    auto registry = shared->running.lock_even_if_broken();
    registry->erase({item.item_id, item.attempt});
    return failure("worker_unavailable");
  }
  workers.push_back(std::move(w));
  return {};
}

// One turn per pass, in a fixed order: reaping comes before admission so that freed places are
// filled in the same pass, and before the exit test so that ended workers are settled even when
// leaving.
void coordinator_loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  std::vector<Worker> workers;
  KeptConnection pass(s);
  // Counted from the start, so the first compaction comes one full interval after the loop begins.
  auto last_compaction = s.clock->steady_now();
  while (true) {
    // 1. Workers whose item is no longer wanted are asked to stop.
    if (auto connection = pass.get()) {
      for (Worker& w : workers) {
        // Catches changes made in the ledger without raising a flag, as when a series is removed.
        // An error is not taken for a no: the worker is left alone here and the queue is marked
        // failed.
        auto still = download_item_still_running(**connection, w.item.item_id, w.item.presence, w.item.attempt);
        if (!still) s.failed = true;
        else if (!*still) w.cancel->store(true);
      }
    } else {
      s.failed = true;
    }
    // 2. Reap.
    std::uint64_t reaped = 0;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->outcome->finished.load()) {
        finish_download_attempt(s, *it);
        it = workers.erase(it);
        ++reaped;
      } else {
        ++it;
      }
    }
    if (reaped > 0) {
      // An ended attempt may have been the last that could use a staging file (a fresh copy published beside a
      // refused resume, a cancel, a removed series): a whole episode's bytes are not left behind.
      if (auto connection = pass.get()) (void)remove_dead_staging(**connection);
      {
        std::lock_guard lock(s.wake_mutex);
        // Counted after the workers are settled and the staging files cleared, so a caller woken
        // by it reads a ledger that already shows the result.
        s.workers_settled += reaped;
      }
      s.settled.notify_all();
    }
    // 3. Leave?
    if (s.stopping() || s.failed) break;
    // 4. Compaction.
    if (s.clock->steady_now() - last_compaction >= s.options.compaction_interval) {
      auto connection = pass.get();
      auto compacted = connection ? compact_download_ledger(**connection, now_seconds(*s.clock))
                                  : base::Result<void>(std::unexpected(connection.error()));
      if (!compacted) {
        // Going back to the top skips the sleep and any new claim; the next turn reaps what has
        // ended and then leaves because of this flag.
        s.failed = true;
        continue;
      }
      last_compaction = s.clock->steady_now();
    }
    // 5. Admission.
    while (workers.size() < s.parallel_limit && !s.stopping()) {
      // Taken anew for each claim and let go between claims, so a waiting retry or change of
      // reserve need not wait for every place to be filled.
      auto claim_guard = s.claim_lock.lock();
      if (!claim_guard) break;
      auto connection = pass.get();
      if (!connection) {
        s.failed = true;
        break;
      }
      auto claimed = claim_next_download(**connection, s.parallel_limit);
      if (!claimed) {
        s.failed = true;
        break;
      }
      if (!*claimed) break;
      if (!start_worker(shared, **claimed, workers)) {
        // The claim has already taken the item in the ledger. Without this it would stay running
        // with no worker, and no later pass would reap it.
        if (!settle_failed_item(**connection, (*claimed)->item_id, (*claimed)->attempt, "worker_unavailable",
                                now_seconds(*s.clock)))
          s.failed = true;
        break;
      }
    }
    // 6. Sleep until the next pass.
    std::unique_lock lock(s.wake_mutex);
    // Measured on the injected steady clock, so a change of wall time does not alter the interval.
    // The conditions are tested again after each wake-up, since a condition variable may wake with
    // no cause.
    const auto until = s.clock->steady_now() + s.options.pass_interval;
    while (!s.stopping() && !s.pass_due && s.clock->steady_now() < until) s.clock->wait_until(s.wake, lock, until);
    s.pass_due = false;
  }
  // All flags are raised before the first join, so the workers wind down side by side; raising and
  // joining one at a time would add up their stopping times.
  for (Worker& w : workers) w.cancel->store(true);
  for (Worker& w : workers) finish_download_attempt(s, w);
}

}  // namespace

// The stop must precede the joins, since neither loop would otherwise end. A handle without state,
// or a thread that was never started, is passed over.
DownloadCoordinator::~DownloadCoordinator() {
  if (shared_) {
    stop_download_coordinator(*this);
    if (loop_.joinable()) loop_.join();
    if (notifications_.joinable()) notifications_.join();
  }
}

std::uint64_t DownloadCoordinator::parallel_limit() const { return shared_->parallel_limit; }
std::uint64_t DownloadCoordinator::total_connections() const { return shared_->total_connections; }
std::uint64_t DownloadCoordinator::reserve() const { return shared_->reserve.load(); }

base::Result<std::unique_ptr<DownloadCoordinator>> start_download_coordinator(const fs::path& data_root,
                                                                              CoordinatorOptions options) {
  auto path = storage::database_path(data_root);
  if (!path) return std::unexpected(path.error());
  return open_download_coordinator(data_root, *path, std::move(options));
}

// Builds the coordinator in an order that matters: lock, settings, recovery of the ledger,
// cleanup, and only then the threads. An error on the way returns before any item can be claimed.
base::Result<std::unique_ptr<DownloadCoordinator>> open_download_coordinator(const fs::path& data_root,
                                                                             const fs::path& database_path,
                                                                             CoordinatorOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->data_root = data_root;
  shared->database_path = database_path;
  shared->clock = options.clock ? options.clock : &base::system_clock();
  shared->exiting = options.exiting ? options.exiting : &base::exiting_flag();
  if (!options.run_attempt) options.run_attempt = download_attempt_runner();
  // Taken before the database is opened, so that a second coordinator is turned away before it can
  // recover rows the first one is working on.
  auto lock = take_coordinator_database_lock(database_path);
  if (!lock) return std::unexpected(lock.error());
  shared->lock = std::move(*lock);
  {
    auto db = storage::open_database(database_path, data_root);
    if (!db) return std::unexpected(db.error());
    // The file could have been replaced between taking the lock and opening it by path, and
    // settings must not be read from a different database.
    if (auto ok = check_coordinator_database(*shared->lock, database_path); !ok) return std::unexpected(ok.error());
    auto limits_text = storage::get_setting(db->connection(), storage::kDownloadLimitsKey);
    if (!limits_text) return std::unexpected(limits_text.error());
    auto reserve_text = storage::get_setting(db->connection(), kDownloadReserveKey);
    if (!reserve_text) return std::unexpected(reserve_text.error());
    auto settings = storage::read_download_settings(*limits_text);
    if (!settings) return std::unexpected(settings.error());
    const storage::ConnectionCaps caps = storage::coordinator_connection_caps(*settings);
    // What is validated is the stored settings with the capped totals in place, that is, the
    // values that will really be used.
    records::DownloadSettings capped = *settings;
    capped.max_parallel_episodes = caps.parallel_episodes;
    capped.max_total_connections = caps.total;
    if (auto valid = storage::validate_download_settings(capped); !valid) return std::unexpected(valid.error());
    auto reserve = parse_reserve(*reserve_text);
    if (!reserve) return std::unexpected(reserve.error());
    shared->parallel_limit = caps.parallel_episodes;
    shared->total_connections = caps.total;
    // One file cannot use more connections than its host allows: a setting of 8 with a host cap of
    // 4 gives 4.
    shared->connections_per_file = std::min<std::uint64_t>(settings->max_connections_per_file, caps.per_host);
    shared->reserve = *reserve;
    shared->slots = std::make_unique<HostSlots>(static_cast<std::uint32_t>(caps.per_host),
                                                static_cast<std::uint32_t>(caps.total), options.slot_timing);
  }
  // Moved only now because the slot timing above is still read from the local options; from here
  // on the shared copy is the one to use.
  shared->options = std::move(options);
  {
    auto connection = shared_connection(*shared);
    if (!connection) return std::unexpected(connection.error());
    // Recovery and requeueing are done before either thread exists, so no worker of this
    // coordinator can be changing the same rows.
    if (auto recovered = recover_download_ledger(*connection, now_seconds(*shared->clock)); !recovered)
      return std::unexpected(recovered.error());
    if (auto requeued = requeue_interrupted_downloads(*connection); !requeued) return std::unexpected(requeued.error());
    // Nothing runs yet: staging files left by a stop before their attempt row, or by attempts that can no longer
    // resume, go now. A failure here only leaves them for the next start.
    (void)remove_dead_staging(*connection);
    if (auto root = storage::library_root_path(*connection); root && *root)
      (void)remove_unrecorded_staging(*connection, **root);
  }
  std::unique_ptr<DownloadCoordinator> coordinator(new DownloadCoordinator());
  coordinator->shared_ = shared;
  try {
    coordinator->notifications_ = std::thread([shared] {
      base::set_current_thread_name("kel-do-notifications");
      NotificationLoop loop;
      loop.slot = &shared->sink;
      // Made on this thread and used by it alone, so the notification loop and the download loop
      // do not share a connection. The closure holds it by shared_ptr and keeps it open between
      // calls.
      auto kept = std::make_shared<KeptConnection>(*shared);
      loop.open_connection = [kept] { return kept->get(); };
      loop.stop = &shared->stop;
      loop.clock = shared->clock;
      loop.pace = shared->options.notification_pace;
      loop.log = shared->options.log;
      loop.wake_mutex = &shared->wake_mutex;
      loop.wake = &shared->wake;
      // An exception leaving a thread function would end the whole program; here it ends the
      // notifications and the downloads go on.
      try {
        run_notification_loop(loop);
      } catch (...) {
      }
    });
  } catch (const std::system_error& e) {
    return base::fail(fmt::format("the notification thread could not start: {}", e.what()));
  }
  try {
    coordinator->loop_ = std::thread([shared] {
      base::set_current_thread_name("kel-do-download-coordinator");
      try {
        coordinator_loop(shared);
      } catch (...) {
        shared->failed = true;
      }
    });
  } catch (const std::system_error& e) {
    // The notification loop watches this flag, so it must be raised before the join, which would
    // otherwise wait for a loop nobody had told to end.
    shared->stop = true;
    coordinator->notifications_.join();
    return base::fail(fmt::format("the coordinator thread could not start: {}", e.what()));
  }
  return coordinator;
}

// Asks everything to stop and returns without waiting; the destructor does the joins.
void stop_download_coordinator(DownloadCoordinator& coordinator) {
  Shared& s = coordinator.shared();
  // Raised before the registry is walked. A worker registered after the walk is still caught: it
  // tests the flag as it starts, and the loop cancels all its workers on leaving.
  s.stop = true;
  {
    auto registry = s.running.lock_even_if_broken();
    for (auto& [key, cancel] : *registry) cancel->store(true);
  }
  { std::lock_guard lock(s.wake_mutex); }
  // The empty lock just above waits out a thread that has tested the flags but is not asleep yet.
  // Without it this notification could fall in that gap and go unheard until the sleep timed out.
  s.wake.notify_all();
}

void request_download_pass(DownloadCoordinator& coordinator) { request_pass(coordinator.shared()); }

std::uint64_t settled_workers(const DownloadCoordinator& coordinator) {
  Shared& s = coordinator.shared();
  std::lock_guard lock(s.wake_mutex);
  return s.workers_settled;
}

// Returns at once if the count already differs from `seen`, so a caller that reads settled_workers
// first and then checks the ledger misses no worker ending in between. It may also return on the
// timeout, and does not say which it was.
void wait_for_settled_worker(const DownloadCoordinator& coordinator, std::uint64_t seen,
                             std::chrono::milliseconds at_most) {
  Shared& s = coordinator.shared();
  std::unique_lock lock(s.wake_mutex);
  s.settled.wait_for(lock, at_most, [&] { return s.workers_settled != seen; });
}

// Stopping is tested before failure, so during an exit callers get the exit text even if the queue
// had failed as well.
base::Result<void> check_coordinator_available(const DownloadCoordinator& coordinator) {
  const Shared& s = coordinator.shared();
  if (s.stopping()) return base::fail_user(kExitingText);
  if (s.failed) return base::fail_user(kQueueUnavailableText);
  return {};
}

base::Result<storage::Connection> open_coordinator_connection(const DownloadCoordinator& coordinator) {
  return shared_connection(coordinator.shared());
}

base::Result<void> set_notification_sink(DownloadCoordinator& coordinator, std::shared_ptr<NotificationSink> sink) {
  if (auto ok = check_coordinator_available(coordinator); !ok) return ok;
  return coordinator.shared().sink.install(std::move(sink));
}

namespace {

base::Result<storage::Connection> available_connection(const DownloadCoordinator& coordinator) {
  if (auto ok = check_coordinator_available(coordinator); !ok) return std::unexpected(ok.error());
  return open_coordinator_connection(coordinator);
}

}  // namespace

// Records the request and returns it as read back from the ledger. It does not wake the loop: the
// caller uses request_download_pass for that, or the items wait for the next interval.
base::Result<DownloadRequestStatus> enqueue_download_request(const DownloadCoordinator& coordinator,
                                                             const DownloadIntakeRequest& request,
                                                             const RequestedEpisodesInput& input) {
  auto connection = available_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  auto outcome = intake_download_request(*connection, request, input);
  if (!outcome) return std::unexpected(outcome.error());
  auto status = read_download_request(*connection, request.request_id);
  if (!status) return std::unexpected(status.error());
  if (!*status) return base::fail("the recorded download request cannot be read back");
  (*status)->replayed = outcome->replayed;
  return std::move(**status);
}

namespace {

// A guard field: a signed 64-bit decimal, nothing around it.
base::Result<std::int64_t> guard_number(std::string_view text, std::string_view field) {
  std::int64_t value = 0;
  // from_chars takes no leading spaces or plus sign, and the end test refuses anything left over:
  // \"-3\" gives -3, while \"\", \"+3\", \"3 \" and a value beyond 64 bits are errors.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    return base::fail(fmt::format("the download guard's {} is not a 64-bit decimal", field));
  return value;
}

}  // namespace

// Builds the request from plain values: an episode key asks for that one episode, no key asks for
// all the missing ones. The presence it is recorded under is settled first, because the guard is
// compared with it.
base::Result<DownloadRequestStatus> enqueue_download_request(const DownloadCoordinator& coordinator,
                                                             std::string_view request_id, std::string_view source_url,
                                                             const std::optional<std::string>& episode_key,
                                                             const std::optional<catalogue::DownloadRefreshGuard>& guard) {
  auto connection = available_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  auto recorded = read_download_request(*connection, request_id);
  if (!recorded) return std::unexpected(recorded.error());
  std::int64_t presence = 0;
  if (*recorded) {
    // A replay is judged against what the first call recorded, even after the series was added again.
    auto stored = guard_number((*recorded)->presence, "stored presence");
    if (!stored) return std::unexpected(stored.error());
    presence = *stored;
  } else {
    auto current = storage::read_presence_token(*connection, source_url);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(base::text_error(kSourceNotFoundText));
    presence = **current;
  }
  RequestedEpisodesInput input;
  input.source_url = std::string(source_url);
  input.episode_key = episode_key;
  if (guard) {
    auto guard_presence = guard_number(guard->presence, "presence");
    if (!guard_presence) return std::unexpected(guard_presence.error());
    auto request_seq = guard_number(guard->request_seq, "request sequence");
    if (!request_seq) return std::unexpected(request_seq.error());
    // A guard goes only with a request for all missing episodes, and only while its presence is
    // the one in use here; it is refused before anything is written.
    if (episode_key || *guard_presence != presence) return std::unexpected(base::text_error(kGuardNotCurrentText));
    input.guard = RefreshGuardValues{*guard_presence, *request_seq};
  }
  DownloadIntakeRequest request;
  request.request_id = std::string(request_id);
  request.source_url = std::string(source_url);
  request.presence = presence;
  request.kind = std::string(episode_key ? kKindTarget : kKindAllMissing);
  request.requested_key = episode_key.value_or("");
  request.now = now_seconds(*coordinator.shared().clock);
  auto outcome = intake_download_request(*connection, request, input);
  if (!outcome) return std::unexpected(outcome.error());
  auto status = read_download_request(*connection, request.request_id);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected(base::text_error(kRequestUnreadableText));
  (*status)->replayed = outcome->replayed;
  return std::move(**status);
}

// Reads the request from the ledger and raises the received bytes of running items to the live
// counters. Only the returned copy changes; the ledger keeps its last checkpoint.
base::Result<std::optional<DownloadRequestStatus>> download_request_snapshot(const DownloadCoordinator& coordinator,
                                                                            std::string_view request_id) {
  auto connection = available_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  auto status = read_download_request(*connection, request_id);
  if (!status || !*status) return status;
  auto live = coordinator.shared().live.lock_even_if_broken();
  for (auto& item : (*status)->items) {
    if (item.state != "running") continue;
    const auto id = base::parse_unsigned_decimal(item.id);
    auto it = id ? live->find(static_cast<std::int64_t>(*id)) : live->end();
    if (it == live->end()) continue;
    // The count shown is capped at the total and never goes below the checkpoint. With a total of
    // 4000 and 1000 received, a live count of 5000 shows 4000, and one of 800 leaves 1000. Relaxed
    // order is enough, since no other data depends on this number.
    std::uint64_t now = it->second->load(std::memory_order_relaxed);
    if (item.total) now = std::min(now, base::parse_unsigned_decimal(*item.total).value_or(now));
    if (now > base::parse_unsigned_decimal(item.received).value_or(0)) item.received = std::to_string(now);
  }
  return status;
}

// Finds the request to show for a series: an active one if there is any, otherwise the one
// recorded last. The join on the presence token leaves out requests made before the series was
// removed and added again.
base::Result<std::optional<DownloadRequestStatus>> latest_download_request(const DownloadCoordinator& coordinator,
                                                                          std::string_view source_url) {
  auto connection = available_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  auto stmt = connection->prepare(
      "SELECT r.request_id FROM download_request r JOIN anime_urls a ON a.url=r.source_url AND "
      "a.presence_token=r.presence WHERE r.source_url=? ORDER BY CASE WHEN r.state='active' THEN 0 ELSE 1 END,"
      "r.rowid DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(source_url); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DownloadRequestStatus>{};
  const std::string id = stmt->column_text(0);
  stmt->reset();
  return read_download_request(*connection, id);
}

base::Result<std::optional<DownloadRequestStatus>> cancel_download_request(DownloadCoordinator& coordinator,
                                                                          std::string_view request_id) {
  auto connection = available_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  // The ledger is changed before the flags are raised, so a worker that ends because of its flag
  // is settled against a row that already knows of the cancel. The keys returned name the attempts
  // to stop.
  auto stops = cancel_request_in_ledger(*connection, request_id, now_seconds(*coordinator.shared().clock));
  if (!stops) return std::unexpected(stops.error());
  {
    auto registry = coordinator.shared().running.lock();
    if (!registry) return base::fail_user("Stato cancellazione non disponibile");
    for (const auto& key : *stops) {
      // A key not in the registry has no running worker here, perhaps because it ended in the
      // meantime, and is skipped.
      auto it = (*registry)->find(key);
      if (it != (*registry)->end()) it->second->store(true);
    }
  }
  // Items cancelled while queued or paused have no worker whose end would clear their files.
  (void)remove_dead_staging(*connection);
  return read_download_request(*connection, request_id);
}

// Retries in two steps: items interrupted with a proof already recorded are published here on the
// caller's thread, without downloading again, and then the rest of the request is requeued. An
// error on one item returns at once; those published before it stay published.
base::Result<std::optional<DownloadRequestStatus>> retry_download_request(DownloadCoordinator& coordinator,
                                                                         std::string_view request_id) {
  Shared& s = coordinator.shared();
  if (auto ok = check_coordinator_available(coordinator); !ok) return std::unexpected(ok.error());
  // Held to the end, so the loop cannot claim items while they are being moved between states
  // here.
  auto claim_guard = s.claim_lock.lock();
  if (!claim_guard) return base::fail_user("Coordinatore download non disponibile");
  auto connection = open_coordinator_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  struct Parked {
    std::int64_t id, presence, attempt;
  };
  // Collected in full before any is handled, so the query is finished by the time the same rows
  // are updated.
  std::vector<Parked> parked;
  {
    auto stmt = connection->prepare(
        "SELECT x.id,x.presence,x.attempt FROM download_item x JOIN download_interest i ON i.item_id=x.id "
        "JOIN download_request r ON r.request_id=i.request_id WHERE i.request_id=? AND i.active=1 AND "
        "r.state='active' AND x.state='interrupted' AND x.proof IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(request_id); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      parked.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2)});
    }
  }
  for (const Parked& p : parked) {
    auto destination = interrupted_publication_destination(*connection, p.id, p.presence, p.attempt);
    if (!destination) return std::unexpected(destination.error());
    const fs::path parent = destination->parent_path();
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) return failure("Cartella destinazione assente");
    if (destination->filename().empty()) return failure("Nome destinazione assente");
    const fs::path canonical_parent = fs::canonical(parent, ec);
    // If a folder in the recorded path has become a link, the canonical path differs:
    // /lib/show/1.mp4 may now lead to /other/show/1.mp4. Publishing there would put the file
    // somewhere the ledger does not name.
    if (ec || canonical_parent / destination->filename() != *destination)
      return failure("Destinazione pubblicazione cambiata");
    // Held until this item is done, so that a running worker and this retry do not both work on
    // the same destination.
    auto claim = claim_destination(s.destinations, *destination);
    if (!claim) return std::unexpected(claim.error());
    auto volume = volume_identity(canonical_parent);
    if (!volume) return std::unexpected(volume.error());
    const std::string key = attempt_space_key(p.id, p.attempt);
    const PublicationSpace record{canonical_parent, volume->identity};
    if (auto r = reserve_publication_space(s.space, key, volume->identity, true, 0, s.reserve.load(), record); !r)
      return std::unexpected(r.error());
    // From here on every way out has to release the reservation by hand, since nothing does it
    // when the scope ends.
    auto release = [&] { (void)release_space(s.space, key); };
    if (auto ok = check_coordinator_database(*s.lock, s.database_path); !ok) {
      release();
      return std::unexpected(ok.error());
    }
    // The conditions are repeated in the update because the item was read earlier: the series may
    // have been removed, or the last request interested in it cancelled. No row changed means
    // exactly that, and nothing is published.
    auto moved = connection->execute(
        "UPDATE download_item SET state='running' WHERE id=? AND presence=? AND attempt=? AND state='interrupted' "
        "AND proof IS NOT NULL AND EXISTS(SELECT 1 FROM anime_urls a WHERE a.url=download_item.source_url AND "
        "a.presence_token=download_item.presence) AND EXISTS(SELECT 1 FROM download_interest z WHERE "
        "z.item_id=download_item.id AND z.active=1)",
        p.id, p.presence, p.attempt);
    if (!moved || *moved != 1) {
      release();
      if (!moved) return std::unexpected(moved.error());
      return failure("Pubblicazione non più corrente");
    }
    // The state filter keeps this from overwriting a row that has moved on. If the update itself
    // fails, the row may be left as running with no worker, so the queue is marked failed.
    auto set_back = [&](const char* state, const char* reason) {
      auto back = connection->execute(
          "UPDATE download_item SET state=?,reason=? WHERE id=? AND attempt=? AND state='running'", state, reason,
          p.id, p.attempt);
      if (!back) s.failed = true;
    };
    if (auto r = recheck_publication_space(s.space, key, s.reserve.load(), record); !r) {
      // Nothing has been published at this point, so the item goes back to being parked and can be
      // retried later.
      set_back("interrupted", "ready_to_publish");
      release();
      return std::unexpected(r.error());
    }
    PublicationHooks told;
    told.log = s.options.log;
    auto published = publish_download(*connection, p.id, p.presence, p.attempt, now_seconds(*s.clock), told);
    release();
    if (!published) {
      // After a failed publication it is not certain whether the file reached its place, so the
      // item goes to verification instead of back to the parked state, where it would be published
      // again blindly.
      set_back("verify", "publication_retry_uncertain");
      return std::unexpected(published.error());
    }
  }
  // Comes after the parked items so that those published above are no longer interrupted when the
  // request's items are requeued.
  if (auto requeued = requeue_download_items(*connection, request_id); !requeued)
    return std::unexpected(requeued.error());
  return read_download_request(*connection, request_id);
}

// Changes the reserve when no transfer is active, since running attempts keep the value they read
// when they started. The range is the one parse_reserve enforces, so what is stored here can be
// read at the next start.
base::Result<void> set_download_reserve(DownloadCoordinator& coordinator, std::uint64_t bytes) {
  if (auto ok = check_coordinator_available(coordinator); !ok) return ok;
  if (bytes < kMinDownloadReserve || bytes > kMaxDownloadReserve) return failure("Riserva download non valida");
  Shared& s = coordinator.shared();
  auto claim_guard = s.claim_lock.lock();
  if (!claim_guard) return base::fail_user("Coordinatore download non disponibile");
  auto connection = open_coordinator_connection(coordinator);
  if (!connection) return std::unexpected(connection.error());
  // An immediate transaction takes the write lock before the check, so no other connection can set
  // an item running between the check and the write.
  auto tx = storage::Transaction::immediate(*connection);
  if (!tx) return std::unexpected(tx.error());
  auto busy = connection->query_int64(
      "SELECT EXISTS(SELECT 1 FROM download_item WHERE state IN ('running','cancelling'))");
  if (!busy) return std::unexpected(busy.error());
  if (busy->value_or(0) != 0) return failure("Attendi la fine dei trasferimenti prima di cambiare riserva");
  auto written = connection->execute(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      kDownloadReserveKey, std::to_string(bytes));
  if (!written) return std::unexpected(written.error());
  if (auto committed = tx->commit(); !committed) return committed;
  // Stored only after the commit: a failed write leaves memory and database agreeing on the old
  // value.
  s.reserve.store(bytes);
  return {};
}

}  // namespace keldo::downloads
