// The download commands over a real coordinator on a library database, with a scripted attempt in place of the
// transfer: what the page is answered for a start, a replay, a status, a cancel, a retry and the reserve, and
// the job status exactly as the page reads it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../downloads/download_fixture.hpp"
#include "command_kit.hpp"
#include "commands/downloads.hpp"
#include "downloads/download_coordinator.hpp"
#include "shell/library_jobs.hpp"

using namespace keldo;
namespace json = base::json;
using downloads::test::kSeriesA;
using downloads::test::kSeriesB;
using downloads::test::rid;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGeneric = "Operazione non riuscita. Consulta la diagnostica locale.";
constexpr std::string_view kNotThisSource = "Richiesta download non corrispondente alla fonte";

// Holds every claimed item running until its cancel flag rises, so the ledger only moves when a test moves it.
downloads::AttemptRunner holding_attempt() {
  return [](const downloads::WorkerContext& w) -> base::Result<void> {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    while (!w.cancel.load()) cv.wait_for(lock, 5ms);
    return base::fail_user("Download annullato");
  };
}

class DownloadCommands : public downloads::test::DownloadFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    use_library_root();
    add_series(kSeriesA, "Alfa", {{"1", "Uno"}, {"2", "Due"}});
    add_series(kSeriesB, "Beta", {{"1", "Uno"}});
    // The program's jobs make the coordinator on first use, here on the fixture's database.
    jobs->data_root = [this]() -> base::Result<std::filesystem::path> { return data.path(); };
    jobs->start_coordinator = [this](const std::filesystem::path& root)
        -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> {
      downloads::CoordinatorOptions options;
      options.run_attempt = holding_attempt();
      options.pass_interval = 10ms;
      options.exiting = &exiting;
      auto opened = downloads::open_download_coordinator(root, database_path(), std::move(options));
      if (!opened) return std::unexpected(opened.error());
      return std::shared_ptr<downloads::DownloadCoordinator>(std::move(*opened));
    };
    bench.shell.states().manage(jobs);
    // Made before the tests write their rows: opening compacts the ledger, and their dates are old.
    ASSERT_TRUE(shell::download_coordinator(*jobs));
  }
  void TearDown() override { shell::stop_library_jobs(*jobs); }

  test::Answer call(const std::string& name, const std::string& args) { return bench.call(name, args); }
  std::string ok(const std::string& name, const std::string& args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << args << ": " << json::write_compact(answer.value);
    return json::write_compact(answer.value);
  }
  std::string err(const std::string& name, const std::string& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args << ": " << json::write_compact(answer.value);
    const auto* text = answer.value.as_string();
    return text ? *text : json::write_compact(answer.value);
  }
  static std::string args(std::initializer_list<std::pair<std::string, json::Value>> members) {
    json::Object out;
    for (const auto& [key, value] : members) out.push_back(key, value);
    return json::write_compact(out);
  }

  std::string requests_dump() {
    return text("SELECT group_concat(request_id||state||presence, ';') FROM download_request") + "|" +
           text("SELECT group_concat(request_id||item_id||active, ';') FROM download_interest") + "|" +
           text("SELECT count(*) FROM download_item");
  }

  std::atomic<bool> exiting{false};
  std::shared_ptr<shell::LibraryJobs> jobs = std::make_shared<shell::LibraryJobs>();
  test::CommandBench bench;
};

TEST_F(DownloadCommands, StatusWithoutHistoryIsNullAndAForeignOrUnknownJobIsRefused) {
  EXPECT_EQ(ok("library_download_status", args({{"url", std::string(kSeriesA)}})), "null");
  EXPECT_EQ(ok("library_download_status", args({{"url", std::string(kSeriesA)}, {"jobId", nullptr}})), "null");
  // An id the ledger does not hold: nothing to show, but nothing to cancel or retry either.
  EXPECT_EQ(ok("library_download_status", args({{"url", std::string(kSeriesA)}, {"jobId", rid(9)}})), "null");
  EXPECT_EQ(err("library_download_cancel", args({{"url", std::string(kSeriesA)}, {"jobId", rid(9)}})), kNotThisSource);
  EXPECT_EQ(err("library_download_retry", args({{"url", std::string(kSeriesA)}, {"jobId", rid(9)}})), kNotThisSource);

  // A request of series B, asked about as series A, is refused by every command and left as it was.
  const std::string before = ledger_dump();
  ok("library_download_start", args({{"url", std::string(kSeriesB)}, {"requestId", rid(1)}}));
  const std::string recorded = ledger_dump();
  EXPECT_NE(recorded, before);
  for (const char* name : {"library_download_status", "library_download_cancel", "library_download_retry"})
    EXPECT_EQ(err(name, args({{"url", std::string(kSeriesA)}, {"jobId", rid(1)}})), kNotThisSource) << name;
  EXPECT_EQ(request_state(rid(1)), "active/");
}

TEST_F(DownloadCommands, TheSameRequestIdTwiceAnswersOneJobAndRecordsNothingNew) {
  const std::string start = args({{"url", std::string(kSeriesA)}, {"requestId", rid(7)}, {"episodeKey", nullptr},
                                  {"refreshGuard", nullptr}});
  auto first = json::parse(ok("library_download_start", start));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->find("jobId"), json::Value(rid(7)));
  EXPECT_EQ(*first->find("replayed"), json::Value(false));
  EXPECT_EQ(*first->find("running"), json::Value(true));
  EXPECT_EQ(first->find("episodes")->as_array()->size(), 2u);
  const auto rows = integer("SELECT count(*) FROM download_request");
  const auto items = integer("SELECT count(*) FROM download_item");

  auto second = json::parse(ok("library_download_start", start));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->find("jobId"), json::Value(rid(7)));
  EXPECT_EQ(*second->find("replayed"), json::Value(true));
  EXPECT_EQ(integer("SELECT count(*) FROM download_request"), rows);
  EXPECT_EQ(integer("SELECT count(*) FROM download_item"), items);

  // The latest request of the series is this one; a target request of one episode names it.
  auto latest = json::parse(ok("library_download_status", args({{"url", std::string(kSeriesA)}})));
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest->find("jobId"), json::Value(rid(7)));
  EXPECT_EQ(*latest->find("replayed"), json::Value(false));
  EXPECT_EQ(*latest->find("targetEpisode"), json::Value());

  // The same id with other arguments is another request: refused, and nothing is written (the items may move
  // meanwhile: the coordinator claims them).
  const std::string dump = requests_dump();
  EXPECT_EQ(err("library_download_start",
                args({{"url", std::string(kSeriesA)}, {"requestId", rid(7)}, {"episodeKey", "1"}})),
            "ID richiesta riutilizzato con dati diversi");
  EXPECT_EQ(requests_dump(), dump);
}

TEST_F(DownloadCommands, StartRefusals) {
  const std::string url(kSeriesA);
  const std::string presence = std::to_string(this->presence(kSeriesA));
  json::Object guard;
  guard.push_back("presence", presence);
  guard.push_back("request_seq", "0");
  json::Object foreign_guard;
  foreign_guard.push_back("presence", std::to_string(this->presence(kSeriesA) + 1));
  foreign_guard.push_back("request_seq", "0");
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      // A series not in the library.
      {args({{"url", "https://www.animeworld.so/play/altro.zz"}, {"requestId", rid(2)}}), "Fonte non trovata"},
      // Not a request id; a guard with a key; a guard of another presence (English or unlisted texts: filtered).
      {args({{"url", url}, {"requestId", "abc"}}), std::string(kGeneric)},
      {args({{"url", url}, {"requestId", rid(3)}, {"episodeKey", "1"}, {"refreshGuard", guard}}), std::string(kGeneric)},
      {args({{"url", url}, {"requestId", rid(4)}, {"refreshGuard", foreign_guard}}), std::string(kGeneric)},
      // Argument errors name the key.
      {args({{"url", url}}), "invalid args `requestId` for command `library_download_start`: command "
                             "library_download_start missing required key requestId"},
      {args({{"url", url}, {"requestId", rid(5)}, {"refreshGuard", json::Array{json::Value(presence)}}}), ""},
      {args({{"url", url}, {"requestId", rid(5)}, {"refreshGuard", json::Array{json::Value(presence), json::Value(0)}}}),
       ""},
  };
  const std::string dump = ledger_dump();
  for (const auto& c : cases) {
    const std::string answer = err("library_download_start", c.args);
    if (c.answer.empty())
      EXPECT_EQ(answer.rfind("invalid args `refreshGuard` for command `library_download_start`: ", 0), 0u) << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.args;
  }
  EXPECT_EQ(ledger_dump(), dump);

  // The guard as the page sends it, object or array, for the presence the page showed.
  EXPECT_TRUE(call("library_download_start", args({{"url", url}, {"requestId", rid(6)}, {"refreshGuard", guard}})).ok);
  EXPECT_TRUE(call("library_download_start",
                   args({{"url", url},
                         {"requestId", rid(7)},
                         {"refreshGuard", json::Array{json::Value(presence), json::Value("0")}}}))
                  .ok);
}

TEST_F(DownloadCommands, JobStatusAsThePageReadsIt) {
  const auto presence = this->presence(kSeriesA);
  // A finished request: one episode completed with its size, one whose counts are not numbers.
  insert_request(rid(20), kSeriesA, presence, "done", downloads::test::kNow);
  auto one = insert_item(kSeriesA, presence, "01", "completed");
  run("UPDATE download_item SET received='1048576', total='1048576' WHERE id=?", one);
  auto two = insert_item(kSeriesA, presence, "02", "completed");
  run("UPDATE download_item SET received='0', total=NULL WHERE id=?", two);
  insert_interest(rid(20), one, false);
  insert_interest(rid(20), two, false);
  const std::string rows =
      R"([{"episode_number":"01","phase":"completed","downloaded_bytes":1048576,"total_bytes":1048576,"message":null},)"
      R"({"episode_number":"02","phase":"completed","downloaded_bytes":0,"total_bytes":null,"message":null}])";
  EXPECT_EQ(ok("library_download_status", args({{"url", std::string(kSeriesA)}, {"jobId", rid(20)}})),
            R"({"jobId":")" + rid(20) +
                R"(","targetEpisode":"01","running":false,"cancelRequested":false,"episodeNumber":null,"phase":null,)"
                R"("downloadedBytes":0,"totalBytes":null,"episodes":)" +
                rows + R"(,"summary":{"cancelled":false,"episodes":)" + rows +
                R"(,"failed":0,"unsupported":0},"message":"Download completato.","retryable":false,)"
                R"("needsVerification":false,"shared":false,"detailsCompacted":false,"terminalResult":"completed",)"
                R"("replayed":false})");

  // A cancelled one with a failed episode and a reason: counted, and the reason is the row's message.
  insert_request(rid(21), kSeriesA, presence, "cancelled", downloads::test::kNow);
  auto three = insert_item(kSeriesA, presence, "03", "failed");
  run("UPDATE download_item SET reason='worker_stopped' WHERE id=?", three);
  insert_interest(rid(21), three, false);
  auto cancelled = json::parse(ok("library_download_status", args({{"url", std::string(kSeriesA)}, {"jobId", rid(21)}})));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(json::write_compact(*cancelled->find("summary")),
            R"({"cancelled":true,"episodes":[{"episode_number":"03","phase":"failed","downloaded_bytes":0,)"
            R"("total_bytes":null,"message":"worker_stopped"}],"failed":1,"unsupported":0})");
  EXPECT_EQ(*cancelled->find("cancelRequested"), json::Value(true));
  EXPECT_EQ(*cancelled->find("message"), json::Value("Download terminato: controlla gli esiti."));
}

TEST_F(DownloadCommands, CancelAndRetryAnswerTheRequestAfterTheChange) {
  const auto presence = this->presence(kSeriesA);
  // A paused episode waits for a retry; the coordinator never claims it on its own. Once requeued, the held
  // attempt keeps it running.
  insert_request(rid(30), kSeriesA, presence);
  auto paused = insert_item(kSeriesA, presence, "1", "paused");
  run("UPDATE download_item SET reason='space_unavailable' WHERE id=?", paused);
  insert_interest(rid(30), paused);
  auto before = json::parse(ok("library_download_status", args({{"url", std::string(kSeriesA)}, {"jobId", rid(30)}})));
  ASSERT_TRUE(before);
  EXPECT_EQ(*before->find("retryable"), json::Value(true));
  EXPECT_EQ(*before->find("message"), json::Value("Spazio insufficiente o volume non disponibile: riprova quando pronto."));

  auto retried = json::parse(ok("library_download_retry", args({{"url", std::string(kSeriesA)}, {"jobId", rid(30)}})));
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried->find("retryable"), json::Value(false));
  EXPECT_EQ(*retried->find("running"), json::Value(true));
  EXPECT_NE(item_state(paused), "paused");

  auto cancelled = json::parse(ok("library_download_cancel", args({{"url", std::string(kSeriesA)}, {"jobId", rid(30)}})));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled->find("cancelRequested"), json::Value(true));
  EXPECT_EQ(*cancelled->find("running"), json::Value(false));
  EXPECT_EQ(request_state(rid(30)), "cancelled/cancelled");
  // A second cancel of a finished request changes nothing and answers it again.
  auto again = json::parse(ok("library_download_cancel", args({{"url", std::string(kSeriesA)}, {"jobId", rid(30)}})));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->find("cancelRequested"), json::Value(true));
  EXPECT_EQ(request_state(rid(30)), "cancelled/cancelled");
}

TEST_F(DownloadCommands, ReserveTakesPlainDecimalsOnly) {
  EXPECT_EQ(ok("library_download_reserve", "{}"), R"("2147483648")");
  EXPECT_EQ(ok("library_download_reserve", R"({"bytes":null})"), R"("2147483648")");
  for (const char* bad : {"+1", "", "5 ", " 5", "-1", "1e9", "18446744073709551616", "0x10"})
    EXPECT_EQ(err("library_download_reserve", args({{"bytes", bad}})), "Riserva download non valida") << bad;
  // Plain, but outside the range the coordinator keeps.
  EXPECT_EQ(err("library_download_reserve", args({{"bytes", "18446744073709551615"}})), "Riserva download non valida");
  EXPECT_EQ(err("library_download_reserve", args({{"bytes", "536870911"}})), "Riserva download non valida");
  EXPECT_EQ(ok("library_download_reserve", "{}"), R"("2147483648")");

  EXPECT_EQ(ok("library_download_reserve", args({{"bytes", "536870912"}})), R"("536870912")");
  EXPECT_EQ(ok("library_download_reserve", "{}"), R"("536870912")");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key=?", downloads::kDownloadReserveKey), "536870912");
  EXPECT_EQ(err("library_download_reserve", R"({"bytes":536870912})").rfind("invalid args `bytes`", 0), 0u);
}

TEST_F(DownloadCommands, TheJobsRefusalsReachThePageAsTheyStand) {
  struct Case {
    std::function<void(shell::LibraryJobs&)> setup;
    std::string answer;
  } cases[] = {
      {[](shell::LibraryJobs& j) { j.gate->set_exiting(); }, "Uscita in corso."},
      {[](shell::LibraryJobs& j) {
         j.data_root = []() -> base::Result<std::filesystem::path> { return base::fail("no data root"); };
       },
       "Archivio locale non disponibile"},
      {[](shell::LibraryJobs& j) {
         j.data_root = []() -> base::Result<std::filesystem::path> { return std::filesystem::path("/nonexistent"); };
         j.start_coordinator = [](const std::filesystem::path&)
             -> base::Result<std::shared_ptr<downloads::DownloadCoordinator>> { return base::fail("locked"); };
       },
       std::string(kGeneric)},
  };
  for (const auto& c : cases) {
    test::CommandBench other;
    auto other_jobs = std::make_shared<shell::LibraryJobs>();
    c.setup(*other_jobs);
    other.shell.states().manage(other_jobs);
    for (const auto& [name, call_args] :
         std::vector<std::pair<std::string, std::string>>{
             {"library_download_start", args({{"url", std::string(kSeriesA)}, {"requestId", rid(1)}})},
             {"library_download_status", args({{"url", std::string(kSeriesA)}})},
             {"library_download_cancel", args({{"url", std::string(kSeriesA)}, {"jobId", rid(1)}})},
             {"library_download_reserve", "{}"}}) {
      auto answer = other.call(name, call_args);
      EXPECT_FALSE(answer.ok) << name;
      EXPECT_EQ(json::write_compact(answer.value), json::write_compact(json::Value(c.answer))) << name;
    }
  }
}

}  // namespace
