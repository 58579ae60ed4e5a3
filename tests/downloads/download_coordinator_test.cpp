// The coordinator against a real library database, with a scripted attempt in place of the transfer: one
// coordinator per database, the caps it runs with, workers cancelled when their item is no longer wanted,
// settling after errors, exceptions and stops, recovery of crash states, and the request operations.
#include "downloads/download_coordinator.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "download_fixture.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/download_publication.hpp"
#include "downloads/gio/desktop_notification_sink.hpp"
#include "storage/download_limits.hpp"

namespace keldo::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kSeriesA;
using test::kSeriesB;
using test::rid;

// An attempt that holds until told what to return, and counts how many run at once.
struct ScriptedAttempt {
  // Guards running, peak, started and release. The outcome function is called outside this mutex,
  // so a test sets it before it opens the coordinator whose workers will call it.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  int started = 0;
  bool release = false;
  std::function<base::Result<void>(const WorkerContext&)> outcome = [](const WorkerContext&) {
    return base::Result<void>{};
  };

  // The runner captures this object by address, so the object must outlive any coordinator holding
  // the runner. As a fixture member it does: coordinators are locals of the test bodies and go
  // first.
  AttemptRunner runner() {
    return [this](const WorkerContext& w) -> base::Result<void> {
      {
        // The lock covers the hold alone and is dropped before the outcome runs. Outcomes can
        // therefore run side by side, and one that throws leaves the running count already
        // lowered.
        std::unique_lock lock(mutex);
        ++running;
        ++started;
        // Updated under the same lock as running, so the peak cannot miss a moment of overlap, and
        // it keeps the highest count after workers have ended.
        peak = std::max(peak, running);
        changed.notify_all();
        // The cancel flag is a plain atomic the coordinator raises without notifying: look at it often.
        for (int i = 0; i < 4000 && !release && !w.cancel.load(); ++i) changed.wait_for(lock, 5ms);
        // Reached on release, on cancellation, or once 4000 waits of at most 5 ms (about 20 s) are
        // used up, so a worker that is never released still ends. The count drops before the
        // result reaches the coordinator; a test that needs the settled row must still poll the
        // ledger.
        --running;
        changed.notify_all();
      }
      // The flag is read again after the hold and wins over the scripted outcome: a cancelled
      // worker reports the cancellation even if release came at the same moment.
      if (w.cancel.load()) return base::fail_user("Download annullato");
      return outcome(w);
    };
  }
  // The started count never falls, so this also succeeds when the attempt has already ended. It
  // returns false after 20 s instead of hanging the test.
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return started >= n; });
  }
  // Asks for the exact number, so a count that only passes through n can be missed. Waiting for 0
  // is true at once if nothing has started; tests therefore wait for 1 first.
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return running == n; });
  }
  // Release is never lowered again. Later attempts, including those of a coordinator opened
  // afterwards in the same test, run straight through to their outcome.
  void let_go() {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
};

struct Coordinator : test::DownloadFixture, ::testing::Test {
  ScriptedAttempt attempt;
  // Handed to the coordinator by address, so raising it in a test body reaches a coordinator that
  // is already open.
  std::atomic<bool> exiting{false};

  // Gives both series ten episodes with keys "1" to "10", which is more than the eight parallel
  // episodes the caps test allows.
  void SetUp() override {
    use_library_root();
    std::vector<std::pair<std::string, std::string>> episodes;
    for (int i = 1; i <= 10; ++i) episodes.push_back({std::to_string(i), "Episodio " + std::to_string(i)});
    add_series(kSeriesA, "Alfa", episodes);
    add_series(kSeriesB, "Beta", episodes);
  }
  CoordinatorOptions options() {
    CoordinatorOptions o;
    o.run_attempt = attempt.runner();
    // A short pass keeps the tests quick and gives their fixed sleeps a meaning: 50 ms leaves room
    // for about five passes, 30 ms for about three.
    o.pass_interval = 10ms;
    o.exiting = &exiting;
    return o;
  }
  // A failed open is recorded with its internal message and comes back as null. EXPECT does not
  // end the test, so a caller that goes on to use the pointer has to check it or know that the
  // open succeeds.
  std::unique_ptr<DownloadCoordinator> open() {
    auto c = open_download_coordinator(data.path(), database_path(), options());
    EXPECT_TRUE(c) << (c ? "" : c.error().internal);
    return c ? std::move(*c) : nullptr;
  }
  // Puts a queued item in the ledger together with a request that wants it. Without a request id,
  // one is derived from the item's id, so such items do not share a request. It works before or
  // after the coordinator opens, since a later pass picks up new rows.
  std::int64_t wanted(std::string_view url, std::string_view key, const std::string& request = "") {
    const std::int64_t id = insert_item(url, presence(url), key, "queued");
    const std::string r = request.empty() ? rid(static_cast<int>(id)) : request;
    // Two items may share one request: with rid(1) given for episodes 1 and 2, the second call
    // finds the request row and adds only its interest.
    if (integer("SELECT count(*) FROM download_request WHERE request_id=?", r) == 0)
      insert_request(r, url, presence(url));
    insert_interest(r, id);
    return id;
  }
  // Polls the ledger (the coordinator works on its own threads).
  bool eventually(const std::function<bool()>& condition) {
    // About 10 s in steps of 5 ms, then one last look after the final sleep, so a condition that
    // came true during that sleep still counts.
    for (int i = 0; i < 2000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }
};

TEST_F(Coordinator, OnePerDatabaseAndTheCapsItRunsWith) {
  auto limits = storage::default_download_settings();
  limits.max_total_connections = 24;
  limits.max_parallel_episodes = 8;
  limits.max_connections_per_host = 16;
  ASSERT_TRUE(storage::store_download_limits(c(), limits));
  // Ten queued items against a limit of eight leave two waiting, so a coordinator that ignored the
  // limit would have a ninth to start.
  for (int i = 1; i <= 10; ++i) wanted(kSeriesA, std::to_string(i));
  auto first = open();
  ASSERT_TRUE(first);
  // The 24 total connections stored above come back as 12, while the limit of 8 parallel episodes
  // is kept as stored.
  EXPECT_EQ(first->total_connections(), 12u);
  EXPECT_EQ(first->parallel_limit(), 8u);
  EXPECT_EQ(first->reserve(), kDefaultDownloadReserve);

  auto second = open_download_coordinator(data.path(), database_path(), options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Coordinatore download già attivo o lock non disponibile");

  ASSERT_TRUE(attempt.wait_running(8));
  std::this_thread::sleep_for(50ms);  // several passes: still no ninth
  {
    // The peak is checked instead of the current count, because a ninth worker that started and
    // ended during the sleep would still show in it.
    std::lock_guard lock(attempt.mutex);
    EXPECT_EQ(attempt.peak, 8);
  }
  attempt.let_go();
  // The scripted attempt "succeeds" without completing the item, which is the attempt's own business; the rows
  // stay running, so the coordinator claims nothing more while they do.
  ASSERT_TRUE(eventually([&] { return integer("SELECT count(*) FROM download_item WHERE state='running'") == 8; }));
  first.reset();
  // The lock went with the coordinator.
  EXPECT_TRUE(open());
}

TEST_F(Coordinator, ReservesOutOfRangeAreRefusedAtOpen) {
  // The first two values lie one byte below 512 MiB and one byte above 100 GiB. Read as a number,
  // 1e9 would fall inside that range, yet it is refused too.
  for (const char* bad : {"536870911", "107374182401", "", "1e9"}) {
    ASSERT_TRUE(storage::put_setting(c(), kDownloadReserveKey, bad));
    auto refused = open_download_coordinator(data.path(), database_path(), options());
    ASSERT_FALSE(refused) << bad;
  }
  // Both ends of the range are valid. The coordinator opened here is destroyed at the end of each
  // round, which frees the database for the next one.
  for (const char* good : {"536870912", "107374182400"}) {
    ASSERT_TRUE(storage::put_setting(c(), kDownloadReserveKey, good));
    auto opened = open();
    ASSERT_TRUE(opened) << good;
    EXPECT_EQ(std::to_string(opened->reserve()), good);
  }
}

TEST_F(Coordinator, AnItemNoLongerWantedHasItsWorkerCancelledWithinAPass) {
  const auto item = wanted(kSeriesA, "1");
  auto coordinator = open();
  ASSERT_TRUE(attempt.wait_running(1));
  // Nothing releases the attempt in this test, so after the source is removed the worker's hold is
  // ended by its cancel flag.
  remove_source(kSeriesA);
  ASSERT_TRUE(attempt.wait_running(0)) << "the cancel flag ended the attempt";
  // The attempt ends before its row is settled, so the wait goes past both running and cancelling
  // and the check below sees the final state.
  ASSERT_TRUE(eventually([&] { return item_state(item) != "running" && item_state(item) != "cancelling"; }));
  EXPECT_EQ(item_state(item), "cancelled");
}

TEST_F(Coordinator, AnExitStopsWorkersAsInterruptedAndRefusesOperations) {
  const auto item = wanted(kSeriesA, "1");
  // A pausable error must not pause a worker that an exit stopped.
  attempt.outcome = [](const WorkerContext&) {
    return base::Result<void>(std::unexpected(download_error(DownloadErrorKind::destination_busy)));
  };
  auto coordinator = open();
  ASSERT_TRUE(attempt.wait_running(1));
  exiting = true;  // the desktop raises the exiting flag before it stops the coordinator
  auto refused = check_coordinator_available(*coordinator);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Uscita in corso");
  attempt.let_go();
  // The hold may end through the release or through the cancel flag. In either case the row must
  // say the exit stopped it; a destination_busy error would otherwise pause the item as
  // destination_in_use.
  ASSERT_TRUE(eventually([&] { return item_state(item) != "running"; }));
  EXPECT_EQ(item_state(item), "interrupted");
  EXPECT_EQ(item_reason(item), "shutdown");
}

TEST_F(Coordinator, WorkerEndingsAreSettledByKind) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(const WorkerContext&)> outcome;
    const char* state;
    const char* reason;
  };
  // Typed errors pause the item under their own reason. An untyped error whose text carries the
  // system's "No space left on device" pauses it like the typed space error. Other errors, and an
  // exception thrown by the attempt, end as failed with worker_stopped.
  const Case cases[] = {
      {"space", [](const WorkerContext&) -> base::Result<void> {
         return std::unexpected(download_error(DownloadErrorKind::space_unavailable));
       }, "paused", "space_unavailable"},
      {"busy", [](const WorkerContext&) -> base::Result<void> {
         return std::unexpected(download_error(DownloadErrorKind::destination_busy));
       }, "paused", "destination_in_use"},
      {"hard links", [](const WorkerContext&) -> base::Result<void> {
         return std::unexpected(download_error(DownloadErrorKind::hard_links_unsupported));
       }, "paused", "hard_links_unsupported"},
      {"disk full", [](const WorkerContext&) -> base::Result<void> {
         return base::fail("Could not write staging: No space left on device (os error 28)");
       }, "paused", "space_unavailable"},
      {"plain error", [](const WorkerContext&) -> base::Result<void> { return base::fail_user("Errore"); },
       "failed", "worker_stopped"},
      {"exception", [](const WorkerContext&) -> base::Result<void> {
         throw std::runtime_error("boom");
       }, "failed", "worker_stopped"},
  };
  // Released before the first coordinator opens, so no attempt in the loop holds and each case
  // goes straight to its outcome.
  attempt.let_go();
  for (const Case& c : cases) {
    attempt.outcome = c.outcome;
    const auto item = wanted(kSeriesA, "1");
    {
      // The inner block destroys the coordinator before the row is compared, so the next round can
      // open its own on the same database.
      auto coordinator = open();
      ASSERT_TRUE(eventually([&] { return item_state(item) != "queued" && item_state(item) != "running"; }))
          << c.name;
    }
    EXPECT_EQ(item_state(item), c.state) << c.name;
    EXPECT_EQ(item_reason(item), c.reason) << c.name;
    // Takes the row out of its paused state before the next round inserts the same episode again.
    run("UPDATE download_item SET state='failed' WHERE id=?", item);
  }
}

TEST_F(Coordinator, EachEndedWorkerLeavesOneEventWithoutPathsOrAddresses) {
  auto log = storage::open_diagnostic_log(data.path() / "logs", "desktop", "downloads");
  ASSERT_TRUE(log) << log.error().internal;
  attempt.outcome = [](const WorkerContext&) -> base::Result<void> {
    return std::unexpected(download_error(DownloadErrorKind::space_unavailable));
  };
  attempt.let_go();
  const auto item = wanted(kSeriesA, "1");
  {
    // Built by hand instead of through open(), because the log has to be in the options before the
    // coordinator starts.
    CoordinatorOptions o = options();
    o.log = *log;
    auto coordinator = open_download_coordinator(data.path(), database_path(), std::move(o));
    ASSERT_TRUE(coordinator);
    ASSERT_TRUE(eventually([&] { return item_state(item) == "paused"; }));
  }
  // The log is read only after the block above has destroyed the coordinator, so an event written
  // while it stops is counted as well.
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  std::size_t events = 0;
  for (auto at = text.find("download_worker_end"); at != std::string::npos; at = text.find("download_worker_end", at + 1))
    ++events;
  EXPECT_EQ(events, 1u) << text;
  EXPECT_NE(text.find("\"outcome\":\"space_unavailable\""), std::string::npos) << text;
  EXPECT_NE(text.find("Spazio o volume non disponibile"), std::string::npos) << text;
  // The message and outcome may be logged, but neither the site's name nor the series title may
  // appear anywhere in the text.
  EXPECT_EQ(text.find("animeworld"), std::string::npos) << text;
  EXPECT_EQ(text.find("Alfa"), std::string::npos) << text;
}

TEST_F(Coordinator, ACancellingItemWantedAgainGoesBackToTheQueue) {
  const auto item = wanted(kSeriesA, "1", rid(1));
  // On its own this error would settle the item as failed with worker_stopped. Here the cancelling
  // state and the active interest must decide instead.
  attempt.outcome = [](const WorkerContext&) -> base::Result<void> { return base::fail_user("Errore"); };
  auto coordinator = open();
  ASSERT_TRUE(attempt.wait_running(1));
  // A second request wants the item while the first is cancelled: the item is `cancelling` with an active interest.
  run("UPDATE download_item SET state='cancelling' WHERE id=?", item);
  insert_request(rid(2), kSeriesA, presence(kSeriesA));
  insert_interest(rid(2), item);
  // The first claim made the attempt number 1, so 2 shows a second claim. The number is polled,
  // not the state, because the second attempt no longer holds and its running state could be over
  // between two looks.
  attempt.let_go();
  // The item goes back to the queue and, still wanted, is claimed again with a new attempt.
  ASSERT_TRUE(eventually([&] { return integer("SELECT attempt FROM download_item WHERE id=?", item) == 2; }));
}

TEST_F(Coordinator, CancelLeavesASharedItemToTheOtherRequest) {
  const auto item = wanted(kSeriesA, "1", rid(1));
  insert_request(rid(2), kSeriesA, presence(kSeriesA));
  insert_interest(rid(2), item);
  auto coordinator = open();
  ASSERT_TRUE(attempt.wait_running(1));
  auto first = cancel_download_request(*coordinator, rid(1));
  // The result has two layers: the outer one tells whether the operation succeeded, the inner one
  // whether there is a request status to read.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().internal);
  EXPECT_EQ((*first)->state, "cancelled");
  EXPECT_EQ(item_state(item), "running");
  // Gives the coordinator a few passes to act on the cancelled request, so a worker wrongly
  // stopped a moment later would be noticed.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lock(attempt.mutex);
    EXPECT_EQ(attempt.running, 1) << "the worker goes on for the other request";
  }
  // This removes the last interest in the item, so now the worker itself is cancelled and the item
  // follows its request.
  auto second = cancel_download_request(*coordinator, rid(2));
  ASSERT_TRUE(second);
  ASSERT_TRUE(attempt.wait_running(0)) << "the worker's cancel flag is set";
  ASSERT_TRUE(eventually([&] { return item_state(item) == "cancelled"; }));
  EXPECT_EQ(request_state(rid(2)), "cancelled/cancelled");
  // An id the ledger does not know is an error with its own text, not a success with an empty
  // status.
  auto unknown = cancel_download_request(*coordinator, rid(99));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Richiesta download inesistente");
}

TEST_F(Coordinator, TheReserveChangesOnlyWhileNothingRuns) {
  auto coordinator = open();
  auto low = set_download_reserve(*coordinator, kMinDownloadReserve - 1);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().text(), "Riserva download non valida");
  // An accepted reserve takes effect in the open coordinator and is also written to the settings,
  // where the next open reads it.
  ASSERT_TRUE(set_download_reserve(*coordinator, kMinDownloadReserve));
  EXPECT_EQ(coordinator->reserve(), kMinDownloadReserve);
  EXPECT_EQ(text("SELECT value FROM settings WHERE key=?", kDownloadReserveKey), "536870912");
  wanted(kSeriesA, "1");
  ASSERT_TRUE(attempt.wait_running(1));
  // The maximum is a valid reserve, so this refusal comes from the running worker alone. The value
  // in force must stay as it was.
  auto busy = set_download_reserve(*coordinator, kMaxDownloadReserve);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Attendi la fine dei trasferimenti prima di cambiare riserva");
  EXPECT_EQ(coordinator->reserve(), kMinDownloadReserve);
}

TEST_F(Coordinator, RetryRequeuesPausedItemsAndTheLatestRequestIsTheActiveOne) {
  const auto paused = wanted(kSeriesA, "1", rid(1));
  // Changed before the coordinator opens, so no pass can claim the item while it is still queued.
  run("UPDATE download_item SET state='paused',reason='space_unavailable' WHERE id=?", paused);
  const auto failed = wanted(kSeriesA, "2", rid(1));
  run("UPDATE download_item SET state='failed',reason='worker_stopped' WHERE id=?", failed);
  // This request is added after rid(1) but is already done, so the lookup below must prefer the
  // older request that is still active.
  insert_request(rid(3), kSeriesA, presence(kSeriesA), "done", test::kNow);
  attempt.let_go();
  auto coordinator = open();
  auto latest = latest_download_request(*coordinator, kSeriesA);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->request_id, rid(1));
  auto retried = retry_download_request(*coordinator, rid(1));
  ASSERT_TRUE(retried) << retried.error().internal;
  // The item starts with attempt 0 and a claim adds one, so 1 proves it was queued and taken. The
  // failed item of the same request is left alone by the retry.
  ASSERT_TRUE(eventually([&] { return integer("SELECT attempt FROM download_item WHERE id=?", paused) == 1; }))
      << "requeued and claimed again";
  EXPECT_EQ(item_state(failed), "failed");
  EXPECT_FALSE(latest_download_request(*coordinator, kSeriesB).value_or(std::nullopt));
}

// An item whose staging file was proven before a crash is parked `interrupted` ("ready_to_publish") by the
// recovery at open; the retry publishes it under its proof's destination, or refuses when that destination's
// folder is gone or leads elsewhere now, or when a file took the name meanwhile.
TEST_F(Coordinator, RetryRepublishesAParkedProvenItem) {
  enum class Change { none, folder_gone, folder_linked, name_taken };
  struct Case {
    const char* name;
    Change change;
    const char* refusal;  // nullptr: published
    const char* state;
  };
  // The expected state is written as state/reason, with <null> for no reason. A folder problem
  // leaves the item parked, so it can be retried; a taken name moves it to verify.
  const Case cases[] = {
      {"intact", Change::none, nullptr, "completed/<null>"},
      {"folder gone", Change::folder_gone, "Cartella destinazione assente", "interrupted/ready_to_publish"},
      {"folder linked elsewhere", Change::folder_linked, "Destinazione pubblicazione cambiata",
       "interrupted/ready_to_publish"},
      {"name taken", Change::name_taken, kDestinationExistsText, "verify/destination_exists"},
  };
  // 70004 bytes with a distinct ending, so a published file that was cut short would not compare
  // equal.
  const std::string content = std::string(70000, 'r') + "fine";
  struct Parked {
    std::int64_t item;
    fs::path folder, destination;
  };
  std::vector<Parked> parked;
  int n = 0;
  for (const Case& k : cases) {
    ++n;
    // Inserted as running on attempt 1, the way a crash leaves an item; the coordinator opened
    // further down finds it and parks it.
    const auto item = insert_item(kSeriesA, presence(kSeriesA), std::to_string(n), "running", 1);
    insert_request(rid(n), kSeriesA, presence(kSeriesA));
    insert_interest(rid(n), item);
    const fs::path folder = library() / ("caso" + std::to_string(n));
    fs::create_directories(folder);
    StagingFile staging{folder / ".kel-do-owned-stage.part", -1, item, presence(kSeriesA), 1};
    // O_EXCL makes the open fail if the file already exists, so the staging file is certainly the
    // one created here.
    staging.fd = ::open(staging.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(staging.fd, 0) << k.name;
    ASSERT_EQ(::write(staging.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    struct stat st {};
    ::fstat(staging.fd, &st);
    const fs::path destination = folder / "Episodio.mp4";
    // The device and inode come from the open staging file itself, and attempt and presence match
    // the item's row, so the ledger describes the real file.
    run("INSERT INTO download_attempt (item_id,attempt,presence,stage_path,destination,device,file_id,received) "
        "VALUES (?,1,?,?,?,?,?,?)",
        item, presence(kSeriesA), staging.path.string(), destination.string(), std::to_string(st.st_dev),
        std::to_string(st.st_ino), static_cast<std::int64_t>(content.size()));
    // The proof is recorded once the bytes are written and the attempt row exists. The descriptor
    // is closed only afterwards, because the staging record passed in carries it.
    auto proven = record_completion_proof(
        c(), staging, destination, records::CompletionSequential{content.size(), content.size(), true});
    ::close(staging.fd);
    ASSERT_TRUE(proven) << k.name << ": " << proven.error().internal;
    parked.push_back({item, folder, destination});
  }
  auto coordinator = open();
  ASSERT_TRUE(coordinator);
  // The items are checked as parked before any folder is touched, so the refusals below come from
  // the retry and not from the recovery.
  for (std::size_t i = 0; i < parked.size(); ++i)
    ASSERT_EQ(item_state(parked[i].item) + "/" + item_reason(parked[i].item), "interrupted/ready_to_publish") << i;

  for (std::size_t i = 0; i < parked.size(); ++i) {
    const Case& k = cases[i];
    const Parked& p = parked[i];
    const fs::path moved = p.folder.string() + "-spostata";
    switch (k.change) {
      case Change::none: break;
      case Change::folder_gone: fs::rename(p.folder, moved); break;
      case Change::folder_linked:
        // The link keeps the old name and leads to the moved folder, so the staging file can still
        // be reached by its recorded path. The refusal is therefore about where the folder leads,
        // not about a missing file.
        fs::rename(p.folder, moved);
        fs::create_directory_symlink(moved, p.folder);
        break;
      case Change::name_taken: keldo::test::touch(p.destination); break;
    }
    // Requests were numbered from 1 while the index starts at 0, so case 0 retries rid(1).
    auto retried = retry_download_request(*coordinator, rid(static_cast<int>(i) + 1));
    if (k.refusal) {
      ASSERT_FALSE(retried) << k.name;
      EXPECT_EQ(retried.error().text(), k.refusal) << k.name;
    } else {
      ASSERT_TRUE(retried && *retried) << k.name << ": " << (retried ? "no status" : retried.error().internal);
      EXPECT_EQ((*retried)->state, "done") << k.name;
      std::ifstream in(p.destination, std::ios::binary);
      std::stringstream published;
      published << in.rdbuf();
      EXPECT_EQ(published.str(), content) << k.name;
      EXPECT_FALSE(fs::exists(p.folder / ".kel-do-owned-stage.part")) << k.name << ": the proof was retired";
    }
    EXPECT_EQ(item_state(p.item) + "/" + item_reason(p.item), k.state) << k.name;
  }
  std::lock_guard lock(attempt.mutex);
  EXPECT_EQ(attempt.started, 0) << "a parked proven item is published, never downloaded again";
}

// The desktop's sink with no session bus to talk to: every completed episode's notice fails to show, the absence
// is logged once and without a backtrace, and the coordinator goes on completing the episodes after it.
TEST_F(Coordinator, WithoutASessionBusNoticesAreLoggedAndDownloadsGoOn) {
  // Changes the process environment for this test and restores it in the destructor, even when an
  // ASSERT returns early. It is declared before the coordinator, so the change precedes the
  // coordinator's threads and is undone after the coordinator is gone.
  struct BusAddress {
    // Empty means the variable was not set at all; it is then removed again at the end instead of
    // being set to some value.
    std::optional<std::string> saved;
    BusAddress() {
      if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved = v;
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    ~BusAddress() {
      if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
      else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } no_bus;
  auto log = storage::open_diagnostic_log(data.path() / "logs", "desktop", "downloads");
  ASSERT_TRUE(log) << log.error().internal;
  // The scripted attempt completes its item as a publication would, queueing the item's notice.
  attempt.outcome = [](const WorkerContext& w) -> base::Result<void> {
    auto connection = storage::Connection::open(w.database_path);
    if (!connection) return std::unexpected(connection.error());
    // Three workers and the coordinator write to the same database, each worker here through its
    // own connection, so a writer waits up to 5 s for the lock before it fails.
    if (auto busy = connection->set_busy_timeout(5s); !busy) return busy;
    // An immediate transaction takes the write lock at its start, so waiting for other writers
    // happens here and not halfway through the completion.
    auto tx = storage::Transaction::immediate(*connection);
    if (!tx) return std::unexpected(tx.error());
    if (auto done = complete_download_item(*connection, w.item.item_id, w.item.attempt, test::kNow); !done)
      return done;
    return tx->commit();
  };
  std::vector<std::int64_t> items;
  for (int i = 1; i <= 3; ++i) items.push_back(wanted(kSeriesA, std::to_string(i)));
  CoordinatorOptions o = options();
  o.log = *log;
  o.notification_pace = 10ms;
  auto coordinator = open_download_coordinator(data.path(), database_path(), std::move(o));
  ASSERT_TRUE(coordinator) << coordinator.error().internal;
  // The sink is set while the attempts are still held, so no episode can complete before it is in
  // place.
  ASSERT_TRUE(set_notification_sink(**coordinator, desktop_notification_sink(std::make_shared<platform::Notifier>(), *log)));
  attempt.let_go();
  ASSERT_TRUE(eventually([&] {
    // Both halves are needed: an episode is completed before its notice is dealt with, so the
    // pending notices must be gone too before the log is read.
    return integer("SELECT count(*) FROM download_item WHERE state='completed'") == 3 &&
           integer("SELECT count(*) FROM settings WHERE key GLOB 'download.notification.pending.*'") == 0;
  }));
  // A notice that could not be shown still counts as claimed, so the three failures leave three
  // claimed marks and nothing pending.
  EXPECT_EQ(integer("SELECT count(*) FROM settings WHERE key GLOB 'download.notification.claimed.*'"), 3);
  // The arrow reaches the owning pointer inside the result, so this destroys the coordinator
  // before the log files are read.
  coordinator->reset();
  std::string text;
  for (const auto& entry : fs::directory_iterator(data.path() / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  std::size_t lines = 0;
  for (auto at = text.find("\"download_notification\""); at != std::string::npos;
       at = text.find("\"download_notification\"", at + 1))
    ++lines;
  // Three notices failed, yet the missing bus is reported in one line.
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("no D-Bus session bus"), std::string::npos) << text;
  EXPECT_NE(text.find("\"outcome\":\"unavailable\""), std::string::npos) << text;
  EXPECT_EQ(text.find("backtrace"), std::string::npos) << text;
}

TEST_F(Coordinator, EnqueueRecordsOnceAndTheWorkerRunsTheMissingEpisode) {
  auto coordinator = open();
  DownloadIntakeRequest request;
  request.request_id = rid(7);
  request.source_url = std::string(kSeriesA);
  request.presence = presence(kSeriesA);
  request.kind = "target";
  request.requested_key = "3";
  request.now = test::kNow;
  RequestedEpisodesInput input;
  input.source_url = std::string(kSeriesA);
  input.episode_key = "3";
  auto first = enqueue_download_request(*coordinator, request, input);
  ASSERT_TRUE(first) << first.error().internal;
  EXPECT_FALSE(first->replayed);
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].episode_key, "3");
  // The same request id with the same content is answered from what was recorded, marked as
  // replayed, and adds no second item.
  auto again = enqueue_download_request(*coordinator, request, input);
  ASSERT_TRUE(again) << again.error().internal;
  EXPECT_TRUE(again->replayed);
  ASSERT_TRUE(attempt.wait_started(1));
  {
    std::lock_guard lock(attempt.mutex);
    // The attempt is still held, so one start after two enqueues shows that the replay brought no
    // second worker.
    EXPECT_EQ(attempt.started, 1);
  }
  exiting = true;
  // The exit is checked ahead of the replay: even a request already recorded is refused once the
  // flag is up.
  auto refused = enqueue_download_request(*coordinator, request, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Uscita in corso");
}

TEST_F(Coordinator, RecoveryPutsCrashStatesRight) {
  struct Case {
    const char* start;
    bool attempt_row;
    bool destination_exists;
    bool wanted;
    const char* state;
    const char* reason;
  };
  // A running item becomes interrupted, unless its attempt names a destination that exists: that
  // file may or may not be the finished episode, so the item goes to verify. A cancelling item
  // nobody wants finishes its cancellation.
  const Case cases[] = {
      {"running", false, false, true, "interrupted", "interrupted"},
      {"cancelling", false, false, false, "cancelled", "interrupted"},
      {"running", true, true, true, "verify", "unverified_publication"},
      {"running", true, false, true, "interrupted", "interrupted"},
  };
  std::vector<std::int64_t> items;
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = std::to_string(++n);
    const auto id = insert_item(kSeriesA, presence(kSeriesA), key, c.start, 1);
    insert_request(rid(100 + n), kSeriesA, presence(kSeriesA));
    insert_interest(rid(100 + n), id, c.wanted);
    if (c.attempt_row) {
      const auto destination = library() / ("dest" + key + ".mp4");
      if (c.destination_exists) keldo::test::touch(destination);
      // Only the destination matters in these cases: the staging path is never created, and the
      // device and file id are placeholders that go with no real file.
      run("INSERT INTO download_attempt(item_id,attempt,presence,stage_path,destination,device,file_id) "
          "VALUES(?,1,?,?,?,'1','1')",
          id, presence(kSeriesA), (library() / ("stage" + key)).string(), destination.string());
    }
    items.push_back(id);
  }
  // The recovery is called directly, without a coordinator, so nothing can queue or claim the rows
  // between the recovery and the checks.
  ASSERT_TRUE(recover_download_ledger(c(), test::kNow));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(item_state(items[i]), cases[i].state) << i;
    EXPECT_EQ(item_reason(items[i]), cases[i].reason) << i;
  }
}

// An opening coordinator queues again what a crash, a kill or an exit stopped, once, while the request still
// wants it; a pause the user must see to, an item nobody wants and one of a removed series stay as they are.
TEST_F(Coordinator, AnOpeningCoordinatorTakesUpInterruptedItemsButLeavesPausesToTheUser) {
  struct Case {
    const char* state;
    const char* reason;
    bool wanted;
    bool requeued;
  };
  // Only the first two rows are taken up again. The third differs from the second in nothing but
  // its inactive interest, and the last is left for a retry to publish.
  const Case cases[] = {
      {"interrupted", "interrupted", true, true},       {"interrupted", "shutdown", true, true},
      {"interrupted", "shutdown", false, false},        {"paused", "space_unavailable", true, false},
      {"paused", "resume_unverified", true, false},     {"paused", "hard_links_unsupported", true, false},
      {"interrupted", "ready_to_publish", true, false},
  };
  std::vector<std::int64_t> items;
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = std::to_string(++n);
    const auto id = insert_item(kSeriesA, presence(kSeriesA), key, c.state, 1);
    run("UPDATE download_item SET reason=? WHERE id=?", c.reason, id);
    insert_request(rid(200 + n), kSeriesA, presence(kSeriesA));
    insert_interest(rid(200 + n), id, c.wanted);
    items.push_back(id);
  }
  auto coordinator = open();
  // Two is the number of rows marked as requeued. The attempts stay held, so those rows are still
  // running while the whole table is compared.
  ASSERT_TRUE(attempt.wait_running(2));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(item_state(items[i]), cases[i].requeued ? "running" : cases[i].state);
    if (!cases[i].requeued) {
      EXPECT_EQ(item_reason(items[i]), cases[i].reason);
    }
  }
  // The scripted success leaves the rows running, so they are not claimed again and the count of
  // starts stays at two.
  attempt.let_go();
  coordinator.reset();
  EXPECT_EQ(attempt.started, 2) << "once, at the open";
}

TEST_F(Coordinator, AReplacedDatabaseStopsTheCoordinator) {
  auto coordinator = open();
  ASSERT_TRUE(check_coordinator_available(*coordinator));
  const auto copy = data.path() / "copy.sqlite";
  std::filesystem::copy_file(database_path(), copy);
  // Renaming a copy over the database keeps the path and the content but puts a different file
  // there, so only the file's identity can give the change away.
  std::filesystem::rename(copy, database_path());
  ASSERT_TRUE(eventually([&] { return !check_coordinator_available(*coordinator); }));
  EXPECT_EQ(check_coordinator_available(*coordinator).error().text(),
            "Coda download non disponibile: riavvia e verifica lo stato");
  // This request was never recorded, so the text shows that the lost database is reported before
  // the request is looked up.
  auto snapshot = download_request_snapshot(*coordinator, rid(1));
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text(), "Coda download non disponibile: riavvia e verifica lo stato");
}

}  // namespace
}  // namespace keldo::downloads
