/*
 * Runs the follow pass against a scripted web server, a temporary database and a clock the tests
 * move by hand, then reads the outcome back with SQL. A check of a due source fetches its series
 * page and schedule and puts a new episode in the outbox; a later pass hands that row to the
 * download coordinator, which turns it into an automatic request. Most tests call the pass
 * directly and set the due time themselves, while one lets the scheduler thread run it. The last
 * test needs neither server nor coordinator and counts how many SQL statements reconciliation
 * compiles.
 */
#include "downloads/follow_scheduler.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "../catalogue/refresh_fixture.hpp"
#include "catalogue/follow_calendar.hpp"
#include "catalogue/source_refresh_claim.hpp"
#include "records/state_records.hpp"
#include "storage/data_root.hpp"
#include "storage/follow_ledger.hpp"
#include "storage/library_database.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"
#include "temp_dir.hpp"

namespace keldo::downloads {
namespace {

using catalogue::test::kNow;
using catalogue::test::kSeriesUrl;
using catalogue::test::SeriesPage;
using keldo::test::ScriptedResponse;
using namespace std::chrono_literals;

// A well-formed schedule page whose list has no entries, the answer served unless a test routes
// another.
const std::string kScheduleHtml = "<!DOCTYPE html><html><body><ul class=\"schedule\"></ul></body></html>";

// Leaves one followed source with three episodes on its page and no check made yet. The first
// pass() in a test is therefore the baseline check, unless the test starts the scheduler.
struct FollowFixture : catalogue::test::RefreshFixture {
  // Shared by address with the coordinator and the passes. It is declared before the coordinator,
  // so it is destroyed after it.
  std::atomic<bool> exiting{false};
  std::unique_ptr<DownloadCoordinator> coordinator;
  FollowTiming timing;

  void SetUp() override {
    std::filesystem::create_directories(root() / "library");
    put(storage::kLibraryRootPathKey, (root() / "library").string());
    add();
    serve_series(SeriesPage::of(3));
    server.route("", "/schedule", ScriptedResponse::ok(kScheduleHtml));
    // set_follow_mode returns a value this helper has no use for, so only its error is passed on.
    with_db([&](storage::Connection& c) -> base::Result<void> {
      auto set = storage::set_follow_mode(c, kSeriesUrl, "on", now());
      if (!set) return std::unexpected(set.error());
      return {};
    });
    CoordinatorOptions options;
    options.pass_interval = 1h;  // no claims: these tests look at the requests the follower records
    options.exiting = &exiting;
    auto db_path = storage::database_path(root());
    ASSERT_TRUE(db_path);
    auto opened = open_download_coordinator(root(), *db_path, options);
    ASSERT_TRUE(opened) << opened.error().internal;
    coordinator = std::move(*opened);
  }
  // Drops the coordinator while the fixture's database folder, clock and server still exist.
  void TearDown() override { coordinator.reset(); }

  std::int64_t now() const { return base::unix_seconds(clock.wall_now()); }
  // Built anew for each pass, so it picks up the timing a test has set by then.
  FollowPassContext context() {
    return FollowPassContext{root(), coordinator.get(), &*client, &clock, &exiting, timing, {}};
  }
  base::Result<void> pass() { return run_follow_pass(context()); }
  // Gives -1 when the query fails or yields no value. The counts, flags and times compared here
  // are not negative, so a missing row cannot pass for a real result.
  std::int64_t integer(const std::string& sql, std::string_view arg = kSeriesUrl) {
    auto v = with_db([&](storage::Connection& c) { return c.query_int64(sql, arg); });
    return v && *v ? **v : -1;
  }
  // The bracketed results keep "no row" and "query failed" apart from stored text and show up
  // readably in a failed expectation.
  std::string text(const std::string& sql, std::string_view arg) {
    auto v = with_db([&](storage::Connection& c) -> base::Result<std::string> {
      auto s = c.prepare(sql);
      if (!s) return std::unexpected(s.error());
      if (auto b = s->bind_all(arg); !b) return std::unexpected(b.error());
      auto row = s->step();
      if (!row) return std::unexpected(row.error());
      return *row ? s->column_text(0) : std::string("<none>");
    });
    return v ? *v : "<error>";
  }
  // A check moves next_due ahead, so without this the next pass would find nothing to check.
  // Setting it to the present time is enough; the clock need not move.
  void make_due() {
    with_db([&](storage::Connection& c) {
      return c.execute("UPDATE follow_source SET next_due=? WHERE source_url=?", now(), kSeriesUrl);
    });
  }
  // The baseline check, then a page with one more episode: one pending outbox row for key "4".
  void baseline_then_new_episode() {
    // The first check takes the three episodes already on the page as known. Had it queued them,
    // the outbox count at the end would be 4 instead of 1.
    ASSERT_TRUE(pass());
    ASSERT_EQ(integer("SELECT baseline FROM follow_source WHERE source_url=?"), 1);
    serve_series(SeriesPage::of(4));
    make_due();
    // This pass only records the episode. The row is still pending afterwards, and its admission
    // falls to the next pass.
    ASSERT_TRUE(pass());
    ASSERT_EQ(integer("SELECT count(*) FROM follow_outbox WHERE source_url=? AND state='pending'"), 1);
  }
  // Reads the row a pass would admit at the clock's present time and leaves it pending, so a test
  // can note its request id before the pass consumes it.
  std::optional<FollowAdmission> next() {
    auto v = with_db([&](storage::Connection& c) { return next_follow_admission(c, now()); });
    return v ? *v : std::nullopt;
  }
  std::int64_t failures() { return integer("SELECT failures FROM follow_source WHERE source_url=?"); }
};

TEST_F(FollowFixture, OnePassAdmitsTheNewEpisodeThenRunsTheDueCheck) {
  baseline_then_new_episode();
  const auto row = next();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->key_text, "4");
  // The id can be recomputed from source, presence, epoch and episode key, so the same outbox row
  // leads to the same request.
  EXPECT_EQ(row->request_id, storage::follow_outbox_request_id(kSeriesUrl, row->presence, row->epoch, "4"));
  // Makes the source due again, so that a single pass has both an admission and a check to do.
  make_due();
  // The two earlier passes have already fetched pages, so the test compares the increase and not
  // the total.
  const auto pages = server.request_count(std::string(catalogue::test::kSeriesPath));
  const auto schedules = server.request_count("/schedule");
  ASSERT_TRUE(pass());
  EXPECT_EQ(text("SELECT kind FROM download_request WHERE request_id=?", row->request_id), "automatic");
  EXPECT_EQ(text("SELECT episode_key FROM download_item WHERE source_url=?", kSeriesUrl), "4");
  EXPECT_EQ(text("SELECT state FROM follow_outbox WHERE request_id=?", row->request_id), "admitted");
  EXPECT_EQ(server.request_count(std::string(catalogue::test::kSeriesPath)), pages + 1);
  EXPECT_EQ(server.request_count("/schedule"), schedules + 1);
  // The baseline's episodes were never asked for.
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE source_url=?"), 1);
}

TEST_F(FollowFixture, FailedAdmissionWaitsOneMinuteThenIsRetried) {
  baseline_then_new_episode();
  // A stopped coordinator refuses new requests, which makes the admission fail while the pass
  // itself still succeeds.
  stop_download_coordinator(*coordinator);  // "Uscita in corso"
  const std::int64_t failed_at = now();
  ASSERT_TRUE(pass());
  // The retry time is counted from the failed attempt, and the row stays pending, so the episode
  // is postponed and not lost.
  EXPECT_EQ(integer("SELECT retry_at FROM follow_outbox WHERE source_url=?"), failed_at + 60);
  EXPECT_EQ(text("SELECT state FROM follow_outbox WHERE source_url=?", kSeriesUrl), "pending");
  // Half way through the minute the row is held back; at exactly 60 seconds it can be selected
  // again, so the limit is inclusive.
  clock.advance(30s);
  EXPECT_FALSE(next());
  clock.advance(30s);
  EXPECT_TRUE(next());
}

TEST_F(FollowFixture, EpisodeAlreadyInTheFolderIsAdmittedWithNothingToDownload) {
  baseline_then_new_episode();
  auto db_path = storage::database_path(root());
  // Asked only for its plan, to learn where the fourth episode belongs on disk. It leaves no
  // download items, as the zero count below confirms.
  auto plan = download_missing_episodes(root(), *db_path, kSeriesUrl);
  ASSERT_TRUE(plan) << plan.error().internal;
  const auto& fourth = plan->plan.episodes.at(3);
  std::filesystem::create_directories(fourth.path.parent_path());
  // The planned path has no extension, so one is appended to make the file look like a finished
  // episode.
  std::ofstream(fourth.path.string() + ".mp4") << "video";
  const auto row = next();
  ASSERT_TRUE(row);
  ASSERT_TRUE(pass());
  // With nothing to fetch, the request is complete as soon as it is admitted, and the outbox row
  // is settled too, so later passes do not pick it up again.
  EXPECT_EQ(text("SELECT state FROM download_request WHERE request_id=?", row->request_id), "done");
  EXPECT_EQ(integer("SELECT count(*) FROM download_item WHERE source_url=?"), 0);
  EXPECT_EQ(text("SELECT state FROM follow_outbox WHERE request_id=?", row->request_id), "admitted");
}

TEST_F(FollowFixture, FollowChangedAfterSelectionIsRefusedAndNotSelectedAgain) {
  baseline_then_new_episode();
  const auto row = next();
  ASSERT_TRUE(row);
  // Changes the follow between selection and admission. The row in hand is now stale, so the
  // admission has to compare it with the database and cannot rely on the earlier selection.
  with_db([&](storage::Connection& c) -> base::Result<void> {
    auto set = storage::set_follow_mode(c, kSeriesUrl, "off", now());
    if (!set) return std::unexpected(set.error());
    return {};
  });
  auto admitted = admit_followed_episode(*coordinator, *row, now());
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().text(), kFollowNotCurrentText);
  // The row ends as cancelled and not as a failure with a retry time, so it does not come back
  // after a minute. No request is stored either.
  EXPECT_EQ(text("SELECT state FROM follow_outbox WHERE request_id=?", row->request_id), "cancelled");
  EXPECT_EQ(integer("SELECT count(*) FROM download_request WHERE source_url=?"), 0);
  EXPECT_FALSE(next());
}

TEST_F(FollowFixture, CheckDuringTheUsersRefreshCountsOneFailure) {
  // Stands for the user's own refresh and is held until the test ends, so the pass finds the
  // source taken.
  auto held = catalogue::claim_source_refresh(kSeriesUrl);
  ASSERT_TRUE(held);
  auto passed = pass();
  // A check that cannot run is recorded against its source; it does not fail the pass. The zero
  // page count shows the claim is tried before any request goes out.
  ASSERT_TRUE(passed) << passed.error().internal;
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(server.request_count(std::string(catalogue::test::kSeriesPath)), 0u);
}

TEST_F(FollowFixture, ScheduleRefusals) {
  struct Case {
    ScriptedResponse answer;
    std::int64_t failures;
    // Lower bound in seconds for the next check, counted from the start of the pass.
    std::int64_t min_wait;
  };
  // A server that is busy counts as a failure, and its Retry-After of 300 puts the next check at
  // least 300 seconds away. A missing schedule page is a valid answer instead: no failure, and an
  // empty calendar is stored.
  auto busy = ScriptedResponse::status_only(503);
  busy.header("Retry-After", "300");
  const std::vector<Case> cases{{busy, 1, 300}, {ScriptedResponse::status_only(404), 0, 0}};
  for (const auto& [answer, expected_failures, min_wait] : cases) {
    SCOPED_TRACE(expected_failures);
    with_db([&](storage::Connection& c) {
      return c.execute("DELETE FROM settings WHERE key=?", storage::follow_calendar_key(kSeriesUrl));
    });
    // Clears what the previous case left behind; the 503 leaves a failure and a retry time that
    // would otherwise carry over into the 404 case.
    with_db([&](storage::Connection& c) {
      return c.execute("UPDATE follow_source SET failures=0,retry_until=NULL WHERE source_url=?", kSeriesUrl);
    });
    make_due();
    server.route("", "/schedule", answer);
    const std::int64_t at = now();
    // The pass succeeds in both cases, so the difference has to be read from the source's row.
    ASSERT_TRUE(pass());
    EXPECT_EQ(failures(), expected_failures);
    EXPECT_GE(integer("SELECT next_due FROM follow_source WHERE source_url=?"), at + min_wait);
    if (expected_failures == 0) {
      auto state = records::deserialize_calendar_state(
          setting(storage::follow_calendar_key(kSeriesUrl)).value_or(""));
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->times.empty());
    }
  }
}

TEST_F(FollowFixture, StartUpReconciliation) {
  ASSERT_TRUE(pass());  // baseline
  // A fixed jitter makes the expected time exact: an overdue source with a baseline moves to now +
  // 1234.
  timing.jitter = [](std::string_view) { return std::int64_t{1234}; };
  struct Case {
    const char* name;
    bool baseline;
    bool claimed_appointment;
    std::int64_t expected_offset;
  };
  // Only the plain overdue source is spread out by the jitter. One without a baseline, or one
  // claimed at an appointment, becomes due at once.
  const std::vector<Case> cases{{"overdue with baseline", true, false, 1234},
                                {"no baseline yet", false, false, 0},
                                {"claimed at an appointment", true, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_db([&](storage::Connection& conn) {
      return conn.execute("UPDATE follow_source SET next_due=?,baseline=?,failures=0 WHERE source_url=?",
                          now() - 100, c.baseline ? 1 : 0, kSeriesUrl);
    });
    // Copied from the source's row so that the stored calendar belongs to the present follow and
    // is not taken for one of an earlier presence or epoch.
    const auto presence = integer("SELECT presence FROM follow_source WHERE source_url=?");
    const auto epoch = integer("SELECT epoch FROM follow_source WHERE source_url=?");
    // The appointment lies 50 seconds back and is stored in thousandths of a second, while
    // next_due is in whole seconds.
    records::CalendarState state{presence, epoch, c.claimed_appointment ? (now() - 50) * 1000 : 0, 0, 0, {},
                                 c.claimed_appointment};
    put(storage::follow_calendar_key(kSeriesUrl), records::serialize_calendar_state(state));
    auto reconciled = with_db([&](storage::Connection& conn) { return reconcile_follow_schedule(conn, now(), timing); });
    ASSERT_TRUE(reconciled);
    EXPECT_EQ(integer("SELECT next_due FROM follow_source WHERE source_url=?"), now() + c.expected_offset);
  }
  // The catalogue's jitter spreads over one hour.
  const auto spread = catalogue::follow_jitter_seconds(kSeriesUrl);
  EXPECT_GE(spread, 0);
  EXPECT_LT(spread, 3600);
}

TEST_F(FollowFixture, StopDuringTheWaitReturnsAtOnce) {
  std::mutex mutex;
  std::vector<bool> results;
  FollowSchedulerOptions options;
  options.clock = &clock;
  options.exiting = &exiting;
  options.client_options = keldo::test::via_loopback(server, catalogue::catalogue_client_options());
  options.client_options_set = true;
  // Called from the scheduler's thread, hence the mutex around results.
  options.on_pass = [&](std::uint64_t, const base::Result<void>& r) {
    std::lock_guard lock(mutex);
    results.push_back(r.has_value());
  };
  auto scheduler = start_follow_scheduler(root(), *coordinator, options);
  ASSERT_TRUE(scheduler) << scheduler.error().internal;
  clock.wait_for_waiters(1);  // the first pass ended and the thread waits its minute
  EXPECT_FALSE((*scheduler)->stop_requested());
  // The clock is not advanced, so the wait cannot run out by itself: this call returns only if
  // stopping wakes the thread.
  stop_follow_scheduler(**scheduler);
  EXPECT_TRUE((*scheduler)->stop_requested());
  stop_follow_scheduler(**scheduler);  // nothing left to join
  std::lock_guard lock(mutex);
  // One entry means that no further pass ran between the wake-up and the end of the thread.
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_TRUE((*scheduler)->runtime_running());
  // The thread's first pass made the baseline check without the clock moving, so it starts with a
  // pass and waits afterwards.
  EXPECT_EQ(integer("SELECT baseline FROM follow_source WHERE source_url=?"), 1);
}

// The start-up pass over a library of a few sources and of hundreds runs its statements once per source, but
// compiles each only once: the connection hands the same kept statement back for every source. Counted by
// SQLite's own trace: a statement starting its first run was just compiled.
TEST(FollowReconcile, EverySourceReusesTheStatementsOfTheFirst) {
  std::map<int, int> compiled;
  std::map<int, int> ran;
  // Fifty times as many sources, each size in its own new database, so no statement kept from the
  // first run can lower the second count.
  for (int size : {4, 200}) {
    keldo::test::TempDir dir;
    auto db = storage::open_library_database(dir.path());
    ASSERT_TRUE(db) << db.error().internal;
    std::vector<std::string> urls;
    for (int i = 0; i < size; ++i) urls.push_back("https://www.animeworld.so/play/serie-" + std::to_string(i) + ".Ab");
    ASSERT_TRUE(storage::insert_library_sources(db->connection(), urls));
    struct Seen {
      int first_runs = 0;
      int runs = 0;
    } seen;
    sqlite3* handle = db->connection().handle();
    // Installed after the inserts, so only the reconciliation is counted. SQLite takes a plain
    // function pointer, so the lambda captures nothing and reaches the counters through the
    // context argument.
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT,
                     [](unsigned, void* context, void* statement, void*) {
                       auto* s = static_cast<Seen*>(context);
                       // Runs finished before this one; a kept statement carries its count across uses.
                       if (sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_RUN, 0) == 0)
                         ++s->first_runs;
                       ++s->runs;
                       return 0;
                     },
                     &seen);
    auto reconciled = reconcile_follow_schedule(db->connection(), kNow, {});
    // Switched off before seen goes out of scope: the connection was opened earlier and outlives
    // it, and would otherwise keep a pointer to counters that are gone.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    ASSERT_TRUE(reconciled) << reconciled.error().internal;
    compiled[size] = seen.first_runs;
    ran[size] = seen.runs;
  }
  EXPECT_EQ(compiled[4], compiled[200]) << ran[4] << " " << ran[200];
  // Rules out a trace that saw nothing, where the equality above would hold as 0 == 0.
  EXPECT_GT(compiled[4], 0);
  // The sources grow by a factor of 50; asking for more than 10 leaves room for statements run
  // once per pass. With two of those and one per source, the counts would be 6 and 202.
  EXPECT_GT(ran[200], ran[4] * 10) << "the trace saw each source's statements";
}

}  // namespace
}  // namespace keldo::downloads
