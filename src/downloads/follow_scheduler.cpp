/*
 * Runs a background thread that admits waiting episodes of followed series to the download queue
 * and checks the series that are due at their source. start_follow_scheduler first reconciles the
 * stored schedule, then the thread repeats run_follow_pass with a wait between passes. A pass
 * admits at most one outbox row, claims at most one due series, closes the database, fetches over
 * the network and records the outcome on a new connection. Presence and epoch travel with each
 * claimed row, so a result can be tied to the following it was obtained for. Stopping goes through
 * a flag under the state's mutex, while process exit is a separate atomic flag.
 */
#include "downloads/follow_scheduler.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "base/exiting.hpp"
#include "base/thread.hpp"
#include "catalogue/episode_keys.hpp"
#include "catalogue/follow_calendar.hpp"
#include "catalogue/library_step.hpp"
#include "catalogue/page_fetch.hpp"
#include "catalogue/schedule_page.hpp"
#include "catalogue/series_refresh.hpp"
#include "downloads/missing_episodes.hpp"
#include "records/state_records.hpp"
#include "storage/data_root.hpp"
#include "storage/database.hpp"

namespace keldo::downloads {

using base::Result;
using storage::Connection;

namespace {

std::int64_t now_seconds(const base::Clock& clock) { return base::unix_seconds(clock.wall_now()); }

std::int64_t saturating_add(std::int64_t now, std::int64_t seconds) {
  // Zero and negative values give `now`. Without this test the cast below would turn -1 into a
  // huge delay.
  if (seconds <= 0) return now;
  return storage::saturating_deadline(now, static_cast<std::uint64_t>(seconds));
}

std::int64_t jitter_of(const FollowTiming& timing, std::string_view url) {
  // A function set in the timing replaces the default jitter, which makes the planned times
  // predictable for a caller that needs it.
  return timing.jitter ? timing.jitter(url) : catalogue::follow_jitter_seconds(url);
}

// Every library address, ascending, synchronised with its follow row.
Result<std::vector<std::string>> sync_every_source(Connection& connection, std::int64_t now) {
  auto stmt = connection.prepare("SELECT url FROM anime_urls ORDER BY url");
  if (!stmt) return base::pass(stmt);
  // Addresses are gathered first and synchronised afterwards, so the writes don't happen while the
  // SELECT is still stepping through the table.
  std::vector<std::string> urls;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::pass(row);
    if (!*row) break;
    urls.push_back(stmt->column_text(0));
  }
  for (const auto& url : urls) {
    auto synced = storage::sync_follow_source(connection, url, now);
    if (!synced) return base::pass(synced);
  }
  return urls;
}

// The series' calendar state, none when absent or when the value does not read.
Result<std::optional<records::CalendarState>> read_calendar(Connection& connection, std::string_view url) {
  auto text = storage::query_setting(connection, storage::follow_calendar_key(url));
  if (!text) return base::pass(text);
  if (!*text) return std::optional<records::CalendarState>{};
  auto state = records::deserialize_calendar_state(**text);
  // An unreadable value counts as no calendar here, so one bad setting doesn't stop the schedule
  // of the other series. claim_due_follow_check treats the same case as an error.
  if (!state) return std::optional<records::CalendarState>{};
  return std::optional<records::CalendarState>{std::move(*state)};
}

// The outbox row, its follow row and the series' presence still agree.
constexpr const char* kCurrentOutboxRow =
    "EXISTS(SELECT 1 FROM follow_outbox o JOIN follow_source f ON f.source_url=o.source_url AND "
    "f.presence=o.presence AND f.epoch=o.epoch JOIN anime_urls a ON a.url=o.source_url AND "
    "a.presence_token=o.presence WHERE o.request_id=? AND o.source_url=? AND o.presence=? AND o.epoch=? AND "
    "o.key_text=? AND o.state='pending' AND f.enabled=1)";

}  // namespace

// Replans the stored due times in one transaction, so an error on any series returns before the
// commit. It is run before the scheduler thread exists, when due times may have passed while the
// program was not running.
Result<void> reconcile_follow_schedule(Connection& connection, std::int64_t now, const FollowTiming& timing) {
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return base::pass(tx);
  auto urls = sync_every_source(connection, now);
  if (!urls) return base::pass(urls);
  for (const auto& url : *urls) {
    // `complete IS NOT 1` also lets NULL through, which `complete<>1` would not. Series that are
    // disabled, complete or without a due time give no row and are skipped.
    auto stmt = connection.prepare(
        "SELECT presence,epoch,baseline,failures,next_due,COALESCE(retry_until,0) FROM follow_source "
        "WHERE source_url=? AND enabled=1 AND complete IS NOT 1 AND next_due IS NOT NULL");
    if (!stmt) return base::pass(stmt);
    if (auto bound = stmt->bind_all(url); !bound) return base::pass(bound);
    auto row = stmt->step();
    if (!row) return base::pass(row);
    if (!*row) continue;
    const std::int64_t presence = stmt->column_int64(0);
    const std::int64_t epoch = stmt->column_int64(1);
    const bool baseline = stmt->column_int64(2) == 1;
    const std::int64_t failures = stmt->column_int64(3);
    const std::int64_t next_due = stmt->column_int64(4);
    const std::int64_t retry_until = stmt->column_int64(5);
    // Ends the read before the UPDATE below writes to the same row.
    stmt->reset();

    auto calendar = read_calendar(connection, url);
    if (!calendar) return base::pass(calendar);
    // The appointment counts only if it was made for the current presence and epoch. It is kept in
    // milliseconds and `now` in seconds: at now = 1000 an appointment of 1000000 is due and one of
    // 1000001 is not.
    const bool appointment_due = *calendar && (*calendar)->presence == presence && (*calendar)->epoch == epoch &&
                                 (*calendar)->appointment_ms > 0 && (*calendar)->appointment_ms <= now * 1000;
    // The default is to check at once. It stands for a series with no baseline yet, unless an
    // earlier failure has set a wait that is still running.
    std::int64_t candidate = now;
    // claim_due_follow_check sets this mark when it hands out a due appointment. Finding it still
    // set means the check was claimed but the mark not cleared, so the series is due now, even if
    // its lease moved next_due ahead.
    if (appointment_due && (*calendar)->claim_pending) {
      candidate = now;
    } else if (baseline || (failures != 0 && next_due > now)) {
      // A due time that hasn't passed is kept as it is, so restarting the program neither shortens
      // a wait nor delays a check.
      if (next_due >= now) continue;
      // Overdue series are spread out by jitter instead of all being asked at once, except where
      // an appointment has come due. At now = 1000 with next_due = 900 and a jitter of 40, the
      // candidate is 1040.
      candidate = appointment_due ? now : saturating_add(now, jitter_of(timing, url));
    }
    // A wait stored in retry_until wins over any earlier candidate: with 1040 and a retry_until of
    // 1100, the plan is 1100. A missing value was read as 0 and has no effect.
    const std::int64_t planned = std::max(candidate, retry_until);
    auto written = connection.execute("UPDATE follow_source SET next_due=? WHERE source_url=?", planned, url);
    if (!written) return base::pass(written);
  }
  return tx->commit();
}

// Only reads. The row stays pending and comes up again on the next call until it is admitted or
// its retry_at is moved. Equal retry times are served in rowid order.
Result<std::optional<FollowAdmission>> next_follow_admission(Connection& connection, std::int64_t now) {
  auto stmt = connection.prepare(
      "SELECT o.request_id,o.source_url,o.presence,o.epoch,o.key_text FROM follow_outbox o "
      "JOIN follow_source f ON f.source_url=o.source_url AND f.presence=o.presence AND f.epoch=o.epoch "
      "JOIN anime_urls a ON a.url=o.source_url AND a.presence_token=o.presence "
      "WHERE o.state='pending' AND o.retry_at<=? AND f.enabled=1 ORDER BY o.retry_at,o.rowid LIMIT 1");
  if (!stmt) return base::pass(stmt);
  if (auto bound = stmt->bind_all(now); !bound) return base::pass(bound);
  auto row = stmt->step();
  if (!row) return base::pass(row);
  if (!*row) return std::optional<FollowAdmission>{};
  return std::optional<FollowAdmission>{FollowAdmission{stmt->column_text(0), stmt->column_text(1),
                                                        stmt->column_int64(2), stmt->column_int64(3),
                                                        stmt->column_text(4)}};
}

Result<std::optional<storage::DueFollowSource>> claim_due_follow_check(Connection& connection, std::int64_t now,
                                                                       const FollowTiming& timing) {
  // The immediate transaction covers the choice of the series and its lease, so two callers can't
  // both pick the same due row.
  auto tx = storage::Transaction::immediate(connection);
  if (!tx) return base::pass(tx);
  auto urls = sync_every_source(connection, now);
  if (!urls) return base::pass(urls);
  auto due = storage::next_due_follow_source(connection, now);
  if (!due) return base::pass(due);
  if (!*due) {
    // Committed even though nothing is due, because sync_every_source may have written follow rows
    // that should be kept.
    if (auto committed = tx->commit(); !committed) return base::pass(committed);
    return std::optional<storage::DueFollowSource>{};
  }
  const auto& [url, presence, epoch] = **due;
  const std::string key = storage::follow_calendar_key(url);
  auto text = storage::query_setting(connection, key);
  if (!text) return base::pass(text);
  if (*text) {
    auto state = records::deserialize_calendar_state(**text);
    // Nothing is committed on this path, so the series gets no lease for a calendar that couldn't
    // be read.
    if (!state) return base::pass(state);
    if (state->presence == presence && state->epoch == epoch && state->appointment_ms >= 1 &&
        now * 1000 >= state->appointment_ms) {
      // Written together with the lease. If the program ends before the check does,
      // reconcile_follow_schedule sees the mark and makes the series due at once.
      state->claim_pending = true;
      auto written = connection.execute("UPDATE settings SET value=? WHERE key=?",
                                        records::serialize_calendar_state(*state), key);
      if (!written) return base::pass(written);
    }
  }
  // The lease moves next_due ahead so that later passes don't pick the series again while it is
  // being checked. With now = 1000 and a lease of 600 it is hidden until 1600, and comes due again
  // then if no outcome was stored.
  auto leased = connection.execute(
      "UPDATE follow_source SET next_due=? WHERE source_url=? AND presence=? AND epoch=? AND enabled=1",
      saturating_add(now, timing.lease_seconds), url, presence, epoch);
  if (!leased) return base::pass(leased);
  if (auto committed = tx->commit(); !committed) return base::pass(committed);
  return due;
}

Result<std::vector<std::string>> resolve_followed_episode(Connection& connection, const FollowAdmission& admission) {
  // Tested again because the row was selected earlier: the user may have stopped following the
  // series, or it may have been removed and added again.
  auto current = connection.query_int64(std::string("SELECT ") + kCurrentOutboxRow, admission.request_id,
                                        admission.source_url, admission.presence, admission.epoch,
                                        admission.key_text);
  if (!current) return base::pass(current);
  if (current->value_or(0) == 0) return std::unexpected(base::text_error(kFollowNotCurrentText));
  auto planned = plan_missing_episodes(connection, admission.source_url);
  if (!planned) return base::pass(planned);
  const catalogue::PlannedEpisode* found = nullptr;
  std::size_t matches = 0;
  for (const auto& episode : planned->plan.episodes) {
    // The planned number is trimmed before it is compared, since key_text is held in the trimmed
    // form; an untrimmed comparison could miss the episode.
    if (catalogue::trim_episode_number(episode.episode_number) != admission.key_text) continue;
    ++matches;
    found = &episode;
  }
  if (matches == 0) return std::unexpected(base::text_error(kFollowEpisodeGoneText));
  // Two planned episodes with the same trimmed number are refused, because taking either one could
  // download the wrong file.
  if (matches > 1) return std::unexpected(base::text_error(kFollowEpisodeAmbiguousText));
  switch (found->state) {
    // An empty list is a success: the episode is already on disk, so there is nothing to fetch and
    // the outbox row can still be marked admitted. A missing one is returned with its original,
    // untrimmed number.
    case catalogue::LocalFileState::present: return std::vector<std::string>{};
    case catalogue::LocalFileState::missing: return std::vector<std::string>{found->episode_number};
    // Neither present nor missing could be established. The error makes admit_one try later
    // instead of downloading over a file that may be there.
    default: return std::unexpected(base::text_error(kFollowLocalUnverifiableText));
  }
}

Result<void> admit_followed_episode(const DownloadCoordinator& coordinator, const FollowAdmission& admission,
                                    std::int64_t now) {
  if (auto available = check_coordinator_available(coordinator); !available) return available;
  auto connection = open_coordinator_connection(coordinator);
  if (!connection) return base::pass(connection);
  DownloadIntakeRequest request{admission.request_id, admission.source_url, admission.presence,
                                std::string(kKindAutomatic), admission.key_text, now};
  // The episode is resolved inside the intake, on the connection the intake passes in, so the
  // choice rests on the data the intake itself works with.
  auto outcome = intake_followed_download(*connection, request, [&](Connection& c) {
    return resolve_followed_episode(c, admission);
  });
  if (!outcome) return base::pass(outcome);
  // The row is marked only after the intake has succeeded. A stop in between leaves it pending,
  // and the same request_id is offered again. The conditions repeat the presence, epoch and
  // enabled tests; if they no longer hold, no row changes and the call still succeeds.
  auto marked = connection->execute(
      std::string("UPDATE follow_outbox SET state='admitted' WHERE request_id=?1 AND source_url=?2 AND presence=?3 "
                  "AND epoch=?4 AND key_text=?5 AND state='pending' AND EXISTS(SELECT 1 FROM follow_source f "
                  "JOIN anime_urls a ON a.url=f.source_url AND a.presence_token=f.presence "
                  "WHERE f.source_url=?2 AND f.presence=?3 AND f.epoch=?4 AND f.enabled=1)"),
      admission.request_id, admission.source_url, admission.presence, admission.epoch, admission.key_text);
  if (!marked) return base::pass(marked);
  return {};
}

namespace {

// The admission step of a pass: one due row, admitted or postponed.
Result<void> admit_one(Connection& connection, const FollowPassContext& context, const base::Clock& clock) {
  auto admission = next_follow_admission(connection, now_seconds(clock));
  if (!admission) return base::pass(admission);
  if (!*admission) return {};
  const FollowAdmission& row = **admission;
  auto admitted = admit_followed_episode(*context.coordinator, row, now_seconds(clock));
  if (!admitted) {
    // A refused admission is postponed and not reported, so the pass goes on to its due check.
    // Without a later retry_at the same row would head the queue in each pass and hold up the rows
    // behind it.
    auto postponed = connection.execute(
        "UPDATE follow_outbox SET retry_at=? WHERE request_id=? AND state='pending'",
        saturating_add(now_seconds(clock), context.timing.admission_retry_seconds), row.request_id);
    if (!postponed) return base::pass(postponed);
    return {};
  }
  auto calendar = read_calendar(connection, row.source_url);
  if (!calendar) return base::pass(calendar);
  // With no calendar for this presence and epoch, or no appointment in it, there is nothing to
  // replan and the admission stands as it is.
  if (!*calendar || (*calendar)->presence != row.presence || (*calendar)->epoch != row.epoch ||
      (*calendar)->appointment_ms == 0)
    return {};
  auto seq = connection.query_int64("SELECT request_seq FROM anime_urls WHERE url=? AND presence_token=?",
                                    row.source_url, row.presence);
  if (!seq) return base::pass(seq);
  if (!*seq) return {};
  // Plans the next appointment from the times already stored, so an admission needs no page fetch.
  return catalogue::plan_follow_calendar(connection, row.source_url, row.presence, row.epoch, **seq,
                                         now_seconds(clock), (*calendar)->times);
}

Result<void> record_failure(const FollowPassContext& context, const storage::DueFollowSource& due,
                            const base::Clock& clock) {
  // Opens its own connection, because the one used for the claim is closed before the fetches
  // start.
  return catalogue::with_library_connection(context.data_root, [&](Connection& c) {
    return storage::record_follow_failure(c, due.source_url, due.presence, due.epoch, now_seconds(clock),
                                          std::nullopt);
  });
}

}  // namespace

Result<void> run_follow_pass(const FollowPassContext& context) {
  // Clock and exit flag may be null and then fall back to the process-wide ones. `coordinator` and
  // `client` have no fallback and must be set.
  const base::Clock& clock = context.clock ? *context.clock : base::system_clock();
  const std::atomic<bool>& exiting = context.exiting ? *context.exiting : base::exiting_flag();
  auto is_exiting = [&] { return exiting.load(std::memory_order_acquire); };

  std::optional<storage::DueFollowSource> due;
  {
    auto database = storage::open_library_database(context.data_root);
    if (!database) return base::pass(database);
    Connection& connection = database->connection();
    if (is_exiting()) return {};
    // An error here ends the pass before any series is claimed. A mere refusal by the coordinator
    // doesn't get this far, since admit_one has already postponed it.
    if (auto admitted = admit_one(connection, context, clock); !admitted) return admitted;
    if (is_exiting()) return {};
    auto claimed = claim_due_follow_check(connection, now_seconds(clock), context.timing);
    if (!claimed) return base::pass(claimed);
    if (!*claimed) return {};
    due = std::move(*claimed);
  }  // no connection is held across the page fetches

  if (is_exiting()) return {};
  // Asked after the claim and before the first fetch, so a stop doesn't have to wait for the
  // network. The claimed series keeps its lease and comes due again when that runs out.
  if (context.stop_requested) {
    auto stop = context.stop_requested();
    if (!stop) return base::pass(stop);
    if (*stop) return {};
  }
  auto refreshed =
      catalogue::refresh_followed_series(context.data_root, due->source_url, *context.client, due->presence,
                                         due->epoch, clock);
  // A page of an unsupported kind is recorded as a failure just like a failed fetch, so both go
  // through the same failure bookkeeping.
  if (!refreshed || refreshed->status.phase == records::AcquisitionPhase::unsupported)
    return record_failure(context, *due, clock);
  const auto phase = refreshed->status.phase;
  // Planning needs a ready or partial result and the guard that carries its request sequence.
  // Otherwise the pass ends well without recording anything here.
  if ((phase != records::AcquisitionPhase::ready && phase != records::AcquisitionPhase::partial) ||
      !refreshed->download_guard || is_exiting())
    return {};
  const auto request_seq = catalogue::parse_request_sequence(refreshed->download_guard->request_seq);
  if (!request_seq) return std::unexpected(base::text_error(kFollowSequenceUnavailableText));
  // An error is kept in `times` and judged below, because the series itself was refreshed and
  // still needs a next due time.
  auto times = catalogue::fetch_schedule_page(*context.client, due->source_url);
  return catalogue::with_library_connection(context.data_root, [&](Connection& c) -> Result<void> {
    // Read again after the fetches, which can take long; planning from the time of the claim would
    // place the next check too early.
    const std::int64_t now = now_seconds(clock);
    if (times) return catalogue::plan_follow_calendar(c, due->source_url, due->presence, due->epoch, *request_seq,
                                                      now, *times);
    // Status 429 and 500 or above are taken as passing trouble and deferred, with the server's
    // retry hint handed on. A 503 is deferred, while a 404 or an error that isn't an HTTP status
    // goes on to a plan without times.
    if (auto http = catalogue::SourceHttpError::from_error(times.error());
        http && (http->status == 429 || http->status >= 500))
      return storage::defer_failed_follow_check(c, due->source_url, due->presence, due->epoch, *request_seq, now,
                                                http->retry_after);
    return catalogue::plan_follow_calendar(c, due->source_url, due->presence, due->epoch, *request_seq, now, {});
  });
}

// ---- The thread --------------------------------------------------------------------------------------------

struct FollowScheduler::State {
  // Guards `stop` and is the mutex waited on with `wake`. `running` is atomic so that a status
  // query needs no lock.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<bool> running{false};
};

namespace {

void follow_scheduler_loop(const std::filesystem::path& data_root, const DownloadCoordinator& coordinator,
                           const FollowSchedulerOptions& options, FollowScheduler::State& state) {
  auto client = options.client_options_set ? catalogue::catalogue_http_client(options.client_options)
                                           : catalogue::catalogue_http_client();
  // Without a client no pass can be made, so the thread ends with `running` still false.
  if (!client) return;
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  const std::atomic<bool>& exiting = options.exiting ? *options.exiting : base::exiting_flag();
  // The stop test takes the state's mutex, so run_follow_pass must be called without holding it,
  // as the loop below does.
  FollowPassContext context{data_root, &coordinator, &*client, &clock, &exiting, options.timing, [&]() {
                              std::lock_guard lock(state.mutex);
                              return Result<bool>(state.stop);
                            }};
  for (std::uint64_t pass = 1;; ++pass) {
    if (exiting.load(std::memory_order_acquire)) return;
    const auto result = run_follow_pass(context);
    // Set only once a pass is finished: true after a success, false after an error. A failed pass
    // doesn't end the loop, so a later one can turn it true again.
    state.running.store(result.has_value(), std::memory_order_release);
    if (options.on_pass) options.on_pass(pass, result);
    std::unique_lock lock(state.mutex);
    // A stop set during the pass sent its notification while nobody was waiting, so the flag is
    // tested before the wait begins.
    if (state.stop) return;
    // The steady clock keeps the wait at its full length when the wall clock is changed, and the
    // loop around the wait absorbs wakeups that come before the deadline.
    const auto deadline = clock.steady_now() + options.timing.pass_wait;
    while (!state.stop && clock.steady_now() < deadline) clock.wait_until(state.wake, lock, deadline);
    if (state.stop) return;
  }
}

}  // namespace

// Joins the thread, since destroying a std::thread that is still joinable would terminate the
// process.
FollowScheduler::~FollowScheduler() { stop_follow_scheduler(*this); }

// Tells how the last finished pass went, so it is false until the first one has ended, even though
// the thread is already at work.
bool FollowScheduler::runtime_running() const { return state_->running.load(std::memory_order_acquire); }

bool FollowScheduler::stop_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop;
}

Result<std::unique_ptr<FollowScheduler>> start_follow_scheduler(const std::filesystem::path& data_root,
                                                                const DownloadCoordinator& coordinator,
                                                                FollowSchedulerOptions options) {
  const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
  {
    auto database = storage::open_library_database(data_root);
    if (!database) return base::pass(database);
    // Done on the caller's thread, so a database that can't be opened or reconciled is reported as
    // an error and no thread is started.
    auto reconciled = reconcile_follow_schedule(database->connection(), now_seconds(clock), options.timing);
    if (!reconciled) return base::pass(reconciled);
  }
  std::unique_ptr<FollowScheduler> scheduler(new FollowScheduler());
  scheduler->state_ = std::make_shared<FollowScheduler::State>();
  try {
    // The root and the options become the thread's own and the state is shared, but the
    // coordinator is held by reference and must outlive the scheduler.
    scheduler->thread_ = std::thread([root = data_root, &coordinator, opts = std::move(options),
                                      state = scheduler->state_]() {
      base::set_current_thread_name(kFollowSchedulerThreadName);
      try {
        follow_scheduler_loop(root, coordinator, opts, *state);
      } catch (...) {
        // An escaping error ends the thread like a stop; the status shows it as not running.
        state->running.store(false, std::memory_order_release);
      }
    });
  } catch (const std::system_error& e) {
    return base::fail(std::string("follow scheduler thread: ") + e.what());
  }
  return scheduler;
}

void wake_follow_scheduler(FollowScheduler& scheduler) {
  if (!scheduler.state_) return;
  {
    // Changing the flag under the mutex means the loop can't test it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(scheduler.state_->mutex);
    // Waking means stopping here: the loop returns instead of starting an early pass. The call
    // doesn't wait for that.
    scheduler.state_->stop = true;
  }
  scheduler.state_->wake.notify_all();
}

void stop_follow_scheduler(FollowScheduler& scheduler) {
  wake_follow_scheduler(scheduler);
  // Waits for a pass in progress to end. A second call, such as the destructor's after an explicit
  // stop, finds nothing to join. The on_pass callback must not call this, because a thread can't
  // join itself.
  if (scheduler.thread_.joinable()) scheduler.thread_.join();
}

}  // namespace keldo::downloads
