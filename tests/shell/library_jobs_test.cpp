/*
 * Exercises the background jobs of the shell: claiming a library scan, creating the download
 * coordinator, installing the follow scheduler and stopping them at exit. A scan claim hands a
 * task to the pool and answers at once, while the task reports through a shared slot that the
 * tests read by snapshot. The tests hold tasks at doors and latches, so that claims, stops and
 * broken locks fall at a chosen moment of a running job. The last tests check which error texts
 * may reach the user and which playback generation texts are accepted.
 */
#include "shell/library_jobs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "../library/library_fixture.hpp"
#include "base/thread.hpp"
#include "library/local_scan.hpp"
#include "shell/playback_generation.hpp"
#include "shell/user_errors.hpp"

using namespace keldo;
using shell::LibraryJobs;
using shell::LibraryScanStatus;

namespace {

// A door the scan task waits at, so a test decides when the first scan may go on.
struct Door {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex and never set back to false, so a door opened once lets later callers
  // straight through.
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and also an unlock that came before the wait, whose
    // notification nobody would have heard.
    cv.wait(lock, [&] { return open; });
  }
  void unlock() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    // Notified after the lock is dropped, so a woken waiter does not run straight into a mutex
    // that is still held.
    cv.notify_all();
  }
};

// The scan task as the desktop runs it: the real scan of the data root, its outcome written into the slot.
std::atomic<std::uint64_t> progressed{0};

// The data root is copied into the task, but the door and the counter are held by reference, so
// both must outlive the run on the pool.
shell::ScanTask real_scan(std::filesystem::path data_root, Door& door, std::atomic<int>& started) {
  return [data_root, &door, &started](std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<shell::ScanSlot> slot) {
    ++started;
    door.pass();
    auto report = library::scan_local_library(data_root, *cancel, shell::scan_progress_callback(slot));
    // Read before finish_library_scan is given the outcome, so this number can only come from the
    // progress callback. Taken afterwards, it could be the report's own total, and the comparison
    // in the test would prove nothing.
    if (auto state = slot->lock(); state && **state) progressed = (**state)->status.directories_read;
    // Stays empty when the scan fails, and finish_library_scan then receives no status.
    std::optional<LibraryScanStatus> found;
    if (report) {
      found.emplace();
      found->directories_read = report->directories_read;
      found->series_found = report->series.size();
      found->message = report->message;
      // The report is serialised to text and parsed again to become the JSON value that the status
      // carries.
      found->result = *base::json::parse(*library::scan_report_json(*report));
    }
    shell::finish_library_scan(*slot, cancel, std::move(found));
  };
}

// Polls until a status exists and is no longer running. There is no time limit, so call it only
// after a successful claim whose door is open.
LibraryScanStatus wait_finished(LibraryJobs& jobs) {
  for (;;) {
    auto status = shell::library_scan_snapshot(jobs);
    if (status && *status && !(*status)->running) return **status;
    std::this_thread::yield();
  }
}

// Turns success into the text "ok", so a call that should have been refused fails the comparison
// with a readable value.
std::string text_of(const base::Result<LibraryScanStatus>& r) { return r ? "ok" : r.error().text(); }

}  // namespace

// The closed door keeps the first scan running while the second claim arrives. Both claims see a
// running status, yet the task starts only once.
TEST(LibraryScanClaim, TwoClaimsStartOneScanOfTheLibraryFolderAndTheCountersMove) {
  library::test::LibraryFixture fixture;
  fixture.use_library_root();
  fixture.add_series("https://catalogo.example/anime/uno", "Titolo Uno", "finito", "ita");
  test::touch(fixture.library.path() / "completi" / "ita" / "Titolo Uno" / "Uno 01.mkv");
  test::touch(fixture.library.path() / "altro" / "x.mkv");

  LibraryJobs jobs;
  shell::BlockingPool pool;
  Door door;
  std::atomic<int> started{0};
  auto task = real_scan(fixture.data.path(), door, started);

  // The star unwraps the result, not the optional inside it: the snapshot succeeds and holds no
  // status.
  EXPECT_FALSE(*shell::library_scan_snapshot(jobs)) << "no scan ever ran";
  auto first = shell::claim_library_scan(jobs, pool, task);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->message, "Scansione della libreria in corso.");
  auto second = shell::claim_library_scan(jobs, pool, task);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->running);
  door.unlock();

  LibraryScanStatus done = wait_finished(jobs);
  EXPECT_EQ(started.load(), 1);
  // The two files sit below completi, completi/ita, completi/ita/Titolo Uno and altro, which makes
  // four folders. The lower bound leaves room for the library root itself.
  EXPECT_GE(done.directories_read, 4u);
  EXPECT_EQ(done.series_found, 2u);
  ASSERT_TRUE(done.result.is_object());
  EXPECT_EQ(*done.result.find("phase")->as_string(), "completed");
  EXPECT_EQ(progressed.load(), done.directories_read) << "the progress reports reached the slot";
  EXPECT_TRUE(base::json::write_compact(shell::scan_status_json(done))
                  .starts_with(R"({"running":false,"cancelRequested":false,"directoriesRead":)"));

  // A claim after a finished scan starts afresh: counters, result and message reset.
  Door held;
  // This needs a door of its own because the first one is already open. While it is closed, the
  // new scan cannot count anything before the zeros are checked.
  auto again = shell::claim_library_scan(jobs, pool, real_scan(fixture.data.path(), held, started));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->running);
  EXPECT_EQ(again->directories_read, 0u);
  EXPECT_EQ(again->series_found, 0u);
  EXPECT_TRUE(again->result.is_null());
  EXPECT_EQ(again->message, "Scansione della libreria in corso.");
  held.unlock();
  // The task refers to the door and the counter on this stack, so the test waits for the scan
  // before it leaves.
  wait_finished(jobs);
  EXPECT_EQ(started.load(), 2);
}

TEST(LibraryScanClaim, RefusalsAndTheExitsStop) {
  shell::BlockingPool pool;
  std::atomic<int> runs{0};
  shell::ScanTask counting = [&](auto, auto) { ++runs; };

  LibraryJobs broken;
  // Once the lock is broken, an ordinary lock of the slot fails, and both the claim and the
  // snapshot answer with the same text.
  broken.scan->lock_even_if_broken().break_lock();
  EXPECT_EQ(text_of(shell::claim_library_scan(broken, pool, counting)), "Stato scansione non disponibile");
  EXPECT_EQ(shell::library_scan_snapshot(broken).error().text(), "Stato scansione non disponibile");

  LibraryJobs exiting;
  exiting.gate->set_exiting();
  EXPECT_EQ(text_of(shell::claim_library_scan(exiting, pool, counting)), "Uscita in corso.");

  EXPECT_EQ(runs.load(), 0);

  // The exit cancels the running scan through its own flag, and progress reports after the slot broke are dropped.
  LibraryJobs running;
  // Written on the pool's thread and read here. The latch orders the two: without the wait, the
  // pointer could still be null when it is dereferenced.
  std::shared_ptr<std::atomic<bool>> seen;
  Door door;
  std::latch claimed(1);
  ASSERT_TRUE(shell::claim_library_scan(running, pool, [&](auto cancel, auto slot) {
    seen = cancel;
    claimed.count_down();
    door.pass();
    // The door opens only after the slot has been broken, so this report finds a slot it cannot
    // lock.
    shell::scan_progress_callback(slot)(7, 3);
  }));
  claimed.wait();
  // The task is still held at the closed door, so the request can only raise the flag. If it
  // waited for the task, it would never return.
  shell::request_library_jobs_stop(running);
  EXPECT_TRUE(seen->load());
  running.scan->lock_even_if_broken().break_lock();
  door.unlock();
  // The same kind of report, made from this thread, so the check does not depend on when the pool
  // runs the task.
  shell::scan_progress_callback(running.scan)(9, 9);
}

TEST(DownloadCoordinatorAccess, EightFirstCallersCreateOneCoordinatorWithItsSink) {
  test::TempDir root;
  LibraryJobs jobs;
  // The hook refers to the temporary folder, which is declared before the jobs and so outlives
  // them.
  jobs.data_root = [&]() -> base::Result<std::filesystem::path> { return root.path(); };
  std::atomic<int> created{0};
  std::atomic<int> sinks{0};
  // Wraps the real starter to count its calls and turns the pointer it returns into a shared one,
  // since all the callers are to receive the same object.
  jobs.start_coordinator = [&](const std::filesystem::path& data_root)
      -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> {
    ++created;
    auto made = downloads::start_download_coordinator(data_root, {});
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<downloads::DownloadCoordinator>(std::move(*made));
  };
  struct Quiet : downloads::NotificationSink {
    base::Result<void> show(const records::Notice&) override { return {}; }
  };
  jobs.notification_sink = [&] {
    ++sinks;
    return std::make_shared<Quiet>();
  };

  // The count must equal the number of threads: each arrives and waits, and the eighth lets them
  // all go, so the first calls compete.
  std::latch go(8);
  // Sized in advance, so that each thread writes only its own element and no lock is needed.
  std::vector<std::shared_ptr<downloads::DownloadCoordinator>> got(8);
  {
    // The threads join when this vector leaves its scope, so the counters and pointers are read
    // below with no caller still running.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        auto c = shell::download_coordinator(jobs);
        // A failed assertion leaves only this thread's function, with null in its place. One null
        // beside a real pointer already makes the set below hold two values instead of one.
        ASSERT_TRUE(c) << c.error().internal;
        got[i] = *c;
      });
  }
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(sinks.load(), 1);
  EXPECT_EQ(std::set(got.begin(), got.end()).size(), 1u);

  // While exiting the existing coordinator is not handed out; the exit takes it out of its slot.
  jobs.gate->set_exiting();
  auto refused = shell::download_coordinator(jobs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Uscita in corso.");
  // Drops the test's eight references, which would otherwise keep the coordinator alive past the
  // stop.
  got.clear();
  shell::request_library_jobs_stop(jobs);
  shell::stop_library_jobs(jobs);
  // The first star unwraps the lock's result, the second reaches the guarded pointer, which the
  // stop has left null.
  EXPECT_EQ(**jobs.coordinator.lock(), nullptr);
}

TEST(DownloadCoordinatorAccess, FailuresReachThePageAsTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(LibraryJobs&)> arrange;
    std::string text;
  };
  // The text is captured by value at both levels, because the hooks outlive this call. The data
  // root must succeed here, or its own error would come before the starter's.
  auto starter_failing_with = [](std::string text) {
    return [text](LibraryJobs& jobs) {
      jobs.data_root = []() -> base::Result<std::filesystem::path> { return std::filesystem::path("/nowhere"); };
      jobs.start_coordinator = [text](const std::filesystem::path&)
          -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> {
        return std::unexpected(base::text_error(text));
      };
    };
  };
  std::vector<Case> cases = {
      {"broken slot", [](LibraryJobs& j) { j.coordinator.lock_even_if_broken().break_lock(); },
       "Coordinatore download non disponibile"},
      {"no data root",
       [](LibraryJobs& j) {
         j.data_root = []() -> base::Result<std::filesystem::path> {
           return base::fail("KEL_DO_DATA_ROOT must be an absolute path");
         };
       },
       "Archivio locale non disponibile"},
      {"user text of the coordinator", starter_failing_with("Coordinatore download occupato da /home/anna/x"),
       "Coordinatore download occupato da <redacted-path>"},
      {"internal text of the coordinator", starter_failing_with("database is locked"),
       "Operazione non riuscita. Consulta la diagnostica locale."},
  };
  for (const Case& c : cases) {
    // New jobs for each case, since a broken slot or a replaced hook would carry over into the
    // next one.
    LibraryJobs jobs;
    c.arrange(jobs);
    auto got = shell::download_coordinator(jobs);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
}

TEST(FollowSlot, ANewSchedulerReplacesTheOldOneAndABrokenSlotStopsIt) {
  // Counts the live scheduler threads of this process by name. Linux keeps at most 15 characters
  // in comm, so the constant goes through os_thread_name before it is compared.
  auto follower_threads = [] {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == base::os_thread_name(downloads::kFollowSchedulerThreadName)) ++count;
    }
    return count;
  };
  // A thread names itself once it runs: wait for the count to settle, bounded.
  auto settles_at = [&](int expected) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (follower_threads() != expected && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return follower_threads();
  };
  test::TempDir root;
  LibraryJobs jobs;
  jobs.data_root = [&]() -> base::Result<std::filesystem::path> { return root.path(); };
  auto coordinator = shell::download_coordinator(jobs);
  ASSERT_TRUE(coordinator) << coordinator.error().internal;
  auto start = [&] {
    auto scheduler = downloads::start_follow_scheduler(root.path(), **coordinator);
    // A non-fatal check, because the fatal form cannot be used in a function that returns a value.
    // On failure a null scheduler is handed on.
    EXPECT_TRUE(scheduler) << scheduler.error().internal;
    return scheduler ? std::move(*scheduler) : nullptr;
  };
  shell::install_follow_scheduler(jobs, start());
  EXPECT_EQ(settles_at(1), 1);
  shell::install_follow_scheduler(jobs, start());
  EXPECT_EQ(settles_at(1), 1) << "the one replaced was stopped";

  // The scheduler installed before stays in the slot and keeps running. The next one cannot be
  // stored, so the count must stay at one, not grow to two.
  jobs.follow.lock_even_if_broken().break_lock();
  shell::install_follow_scheduler(jobs, start());
  EXPECT_EQ(settles_at(1), 1) << "the one refused by the broken slot was stopped";
  // The exit stops the follower before the coordinator it runs over goes, even with its slot broken.
  coordinator->reset();
  shell::stop_library_jobs(jobs);
  // Asked without settling: the thread must already be gone when the stop returns.
  EXPECT_EQ(follower_threads(), 0);
}

TEST(UserErrorText, OnlyKnownItalianOpeningsReachThePage) {
  const std::string generic = "Operazione non riuscita. Consulta la diagnostica locale.";
  struct Case {
    std::string in;
    std::string out;
  };
  // The opening is compared exactly from the first character: another letter case, a leading space
  // or a typographic apostrophe in place of the ASCII one gives the generic text. A known opening
  // keeps its sentence, but addresses inside it are masked.
  std::vector<Case> cases = {
      {"AniList non risponde", "AniList non risponde"},
      {"Anilist non risponde", generic},
      {"", generic},
      {"Fonte non trovata: https://catalogo.example/a?x=1", "Fonte non trovata: <redacted-url>"},
      {"L'ID AniList deve essere positivo", "L'ID AniList deve essere positivo"},
      {"L\xE2\x80\x99ID AniList deve essere positivo", generic},
      {"Attendi la fine dei trasferimenti prima di cambiare riserva",
       "Attendi la fine dei trasferimenti prima di cambiare riserva"},
      {" AniList", generic},
      {"Uscita in corso.", generic},
      {"database is locked", generic},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::user_error_text(c.in), c.out) << c.in;
  // The user text wins over the internal one. Without it, as in the second check, the internal
  // text is shown because it has a known opening.
  EXPECT_EQ(shell::error_text_to_user(base::Error{"sqlite busy", "Riserva download non valida"}),
            "Riserva download non valida");
  EXPECT_EQ(shell::error_text_to_user(base::Error{"Riserva download", std::nullopt}), "Riserva download");
}

TEST(PlaybackGeneration, DecimalTextsOnly) {
  const std::string invalid = "Generazione playback non valida";
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  // The largest value accepted is 2^64 - 1, which ends in 615; one more is refused instead of
  // wrapping to 0. A single leading plus is dropped, while spaces, a minus, exponents and hex are
  // refused.
  std::vector<Case> cases = {
      {"42", "42"},
      {"+42", "42"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", invalid},
      {"99999999999999999999", invalid},
      {"", invalid},
      {"+", invalid},
      {"++1", invalid},
      {"-1", invalid},
      {" 1", invalid},
      {"1 ", invalid},
      {"1e3", invalid},
      {"0x10", invalid},
      {std::nullopt, "Generazione playback mancante"},
  };
  auto shown = [](const base::Result<std::uint64_t>& r) { return r ? std::to_string(*r) : r.error().text(); };
  for (const Case& c : cases) {
    auto got = shell::parse_playback_generation(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt);
    EXPECT_EQ(shown(got), c.out) << (c.in ? *c.in : "(absent)");
  }
  base::json::Value null_arg = nullptr;
  base::json::Value number_arg = 42;
  base::json::Value text_arg = "7";
  // A null pointer and a JSON null both count as missing. The JSON number 42 is present but
  // invalid, because only text is parsed.
  EXPECT_EQ(shown(shell::parse_playback_generation(nullptr)), "Generazione playback mancante");
  EXPECT_EQ(shown(shell::parse_playback_generation(&null_arg)), "Generazione playback mancante");
  EXPECT_EQ(shown(shell::parse_playback_generation(&number_arg)), invalid);
  EXPECT_EQ(shown(shell::parse_playback_generation(&text_arg)), "7");
}
