// kel-do as a user runs it, beside the least a program could do for the same answer.
//
// `list` on a library of 1,000 series × 200 episodes: the real program (start-up, diagnostics log, database
// open with its checks, the report) against a bare program that opens the file with SQLite, reads the ordered
// addresses and prints the same JSON. Both run as fresh processes, so the ratio is what a user waits for.
// Options: --series N --episodes M to change the library's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "storage/database.hpp"
#include "storage/sources.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path g_database;
std::string g_self;

int baseline_list(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT url FROM anime_urls ORDER BY url", -1, &stmt, nullptr);
  keldo::base::json::Array urls;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    urls.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::string out = keldo::base::json::write_pretty(keldo::base::json::Value(std::move(urls))) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run_quietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void build_library(const fs::path& db, int series, int episodes) {
  auto opened = keldo::storage::open_database_at(db);
  if (!opened) std::abort();
  std::vector<std::string> urls;
  for (int s = 0; s < series; ++s) urls.push_back("https://www.animeworld.so/play/serie-" + std::to_string(s) + ".Ab");
  if (!keldo::storage::insert_library_sources(opened->connection(), urls)) std::abort();
  auto tx = keldo::storage::Transaction::immediate(opened->connection());
  if (!tx) std::abort();
  for (const auto& url : urls) {
    std::vector<keldo::storage::EpisodeRecord> list;
    for (int e = 1; e <= episodes; ++e) {
      list.push_back({std::to_string(e), static_cast<double>(e), "Episodio " + std::to_string(e), url + "/" + std::to_string(e)});
    }
    auto series_row = keldo::storage::new_anime_metadata("Serie", "in corso", "sub ita", url, std::move(list));
    if (!keldo::storage::save_scraped_series(opened->connection(), series_row, url, "2026-01-01T00:00:00.000000", {})) {
      std::abort();
    }
  }
  if (!tx->commit()) std::abort();
}

void KelDoList(benchmark::State& state) {
  for (auto _ : state) {
    if (run_quietly({KELDO_KEL_DO, "--db", g_database.string(), "list"}) != 0) state.SkipWithError("kel-do failed");
  }
}
BENCHMARK(KelDoList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareSqliteList(benchmark::State& state) {
  for (auto _ : state) {
    if (run_quietly({g_self, "--baseline-list", g_database.string()}) != 0) state.SkipWithError("baseline failed");
  }
}
BENCHMARK(BareSqliteList)->Unit(benchmark::kMillisecond)->UseRealTime();

double average_ms(const std::vector<std::string>& args, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run_quietly(args);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--baseline-list") == 0) return baseline_list(argv[2]);
  g_self = fs::canonical("/proc/self/exe").string();
  int series = 1000, episodes = 200;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--series") == 0 && i + 1 < argc) series = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--episodes") == 0 && i + 1 < argc) episodes = std::atoi(argv[++i]);
    else rest.push_back(argv[i]);
  }
  char pattern[] = "/tmp/keldo-e2e-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  ::setenv("KEL_DO_DATA_ROOT", (dir / "root").c_str(), 1);
  ::setenv("KEL_DO_DIAGNOSTICS_DIR", (dir / "logs").c_str(), 1);
  g_database = dir / "library.sqlite3";
  build_library(g_database, series, episodes);

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double ours = average_ms({KELDO_KEL_DO, "--db", g_database.string(), "list"}, 10);
  const double bare = average_ms({g_self, "--baseline-list", g_database.string()}, 10);
  std::printf("list of %d series x %d episodes: kel-do %.1f ms, bare SQLite %.1f ms, ratio %.2f\n", series, episodes,
              ours, bare, ours / bare);
  fs::remove_all(dir);
  return 0;
}
