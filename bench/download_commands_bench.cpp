// How long the download commands that answer on the event loop hold it, beside a bare SQLite read of the same
// request, with the ledger free and while another connection holds the database's write lock.
//
// One library with one series and one finished request of 20 episodes; the program's jobs make the coordinator.
// Measured, each as the time the loop spends inside the command (it answers before it returns):
//   status_free      library_download_status with the job id, nothing else writing;
//   status_locked    the same while another connection holds BEGIN IMMEDIATE the whole time;
//   cancel_locked/H  library_download_cancel of that request while the writer keeps the lock for H ms and then
//                    commits (H = 50, 500; the cancel needs the write lock itself);
//   bare_read        sqlite3 reading the request's row and its items on an open connection, the peer.
// At the end it prints each one's ratio to the peer and the longest loop stall seen.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "fake_shell.hpp"
#include "shell/library_jobs.hpp"
#include "shell/states.hpp"
#include "storage/library_database.hpp"
#include "storage/sources.hpp"
#include "storage/sqlite.hpp"
#include "timing_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo;

constexpr const char* kUrl = "https://www.animeworld.so/play/alfa.a1";
constexpr const char* kJob = "00000000000000000000000000000001";

struct Bench {
  fs::path root;
  fs::path database;
  std::unique_ptr<test::FakeShell> shell;
  std::shared_ptr<shell::LibraryJobs> jobs;
  double longest_stall = 0;
};

Bench& fixture() {
  static Bench b = [] {
    Bench out;
    char pattern[] = "/tmp/keldo-bench-dl-XXXXXX";
    out.root = ::mkdtemp(pattern);
    auto db = storage::open_library_database(out.root);
    if (!db) std::abort();
    out.database = db->path();
    auto& c = db->connection();
    (void)storage::insert_library_sources(c, std::vector<std::string>{kUrl});
    auto presence = storage::read_presence_token(c, kUrl);
    const std::int64_t token = presence && *presence ? **presence : 1;
    const std::vector<std::uint8_t> digest(32, 0);
    (void)c.execute("INSERT INTO download_request (request_id,payload_digest,source_url,presence,kind,state,"
                    "terminal_result,created_at,finished_at) VALUES (?,?,?,?,'all_missing','done','completed',?,?)",
                    kJob, storage::Blob(digest), kUrl, token, std::int64_t{4'000'000'000}, std::int64_t{4'000'000'000});
    for (int i = 1; i <= 20; ++i) {
      (void)c.execute("INSERT INTO download_item (source_url,presence,episode_key,state,attempt,created_at,received,"
                      "total) VALUES (?,?,?,'completed',1,0,'1048576','1048576')",
                      kUrl, token, std::to_string(i));
      (void)c.execute("INSERT INTO download_interest (request_id,item_id,active) VALUES (?,?,0)", kJob,
                      c.last_insert_rowid());
    }
    out.shell = std::make_unique<test::FakeShell>(8);
    out.jobs = std::make_shared<shell::LibraryJobs>();
    out.jobs->data_root = [root = out.root]() -> base::Result<fs::path> { return root; };
    out.shell->states().manage(out.jobs);
    if (!shell::download_coordinator(*out.jobs)) std::abort();
    return out;
  }();
  return b;
}

// The time the loop spends in one synchronous command.
double loop_time(const std::string& name, const std::string& args) {
  Bench& b = fixture();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  double seconds = 0;
  auto parsed = json::parse(args);
  b.shell->post([&] {
    struct Null final : shell::ReplySink {
      void resolve(json::Value) override {}
      void reject(std::string) override {}
    };
    shell::Invocation invocation{name, *parsed, "main", shell::Responder(std::make_shared<Null>())};
    const auto start = std::chrono::steady_clock::now();
    commands::invoke_command(*b.shell, invocation);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  b.longest_stall = std::max(b.longest_stall, seconds);
  return seconds;
}

const std::string kStatus = std::string(R"({"url":")") + kUrl + R"(","jobId":")" + kJob + R"("})";

void status_free(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(loop_time("library_download_status", kStatus));
}

// Another connection holding the write lock, the way a refresh commit or a transfer checkpoint does.
struct Writer {
  sqlite3* db = nullptr;
  explicit Writer(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  ~Writer() {
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

void status_locked(benchmark::State& state) {
  Writer writer(fixture().database);
  for (auto _ : state) state.SetIterationTime(loop_time("library_download_status", kStatus));
}

void cancel_locked(benchmark::State& state) {
  const auto hold = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    auto writer = std::make_unique<Writer>(fixture().database);
    std::thread release([&] {
      std::this_thread::sleep_for(hold);
      writer.reset();
    });
    state.SetIterationTime(loop_time("library_download_cancel", kStatus));
    release.join();
  }
}

void bare_read(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture().database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* request = nullptr;
  sqlite3_stmt* items = nullptr;
  sqlite3_prepare_v2(db, "SELECT source_url,presence,kind,state,terminal_result FROM download_request WHERE request_id=?",
                     -1, &request, nullptr);
  sqlite3_prepare_v2(db, "SELECT x.id,x.episode_key,x.state,x.reason,x.received,x.total FROM download_interest i JOIN "
                     "download_item x ON x.id=i.item_id WHERE i.request_id=? ORDER BY x.id", -1, &items, nullptr);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (sqlite3_stmt* s : {request, items}) {
      sqlite3_bind_text(s, 1, kJob, -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
      sqlite3_reset(s);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_finalize(request);
  sqlite3_finalize(items);
  sqlite3_close(db);
}

BENCHMARK(status_free)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(status_locked)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(cancel_locked)->Arg(50)->Arg(500)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_read)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double* peer = reporter.find("bare_read");
  for (const char* name : {"status_free", "status_locked", "cancel_locked/50", "cancel_locked/500"}) {
    const double* mine = reporter.find(name);
    if (mine && peer && *peer > 0) std::printf("%-18s %10.1f us  %8.1fx bare_read\n", name, *mine * 1e6, *mine / *peer);
  }
  std::printf("longest event-loop stall: %.1f ms\n", fixture().longest_stall * 1e3);
  keldo::shell::stop_library_jobs(*fixture().jobs);
  std::error_code ec;
  fs::remove_all(fixture().root, ec);
  benchmark::Shutdown();
  return 0;
}
