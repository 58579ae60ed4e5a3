// What opening the library database costs, beside what SQLite alone needs to open the same file and check it.
//
// Libraries of 10 x 12, 100 x 100 and 1,000 x 200 series x episodes are generated once (series, sources,
// episodes, watchlist rows, one observation source per series and one observation key per episode, so the
// foreign-key checks have rows to walk). For each size the program measures:
//   open_first   open_database as the first open of the file in the process (full verification + registry);
//   open_again   a later open in the same process (version and table shapes only + registry);
//   integrity    PRAGMA integrity_check on an open connection;
//   foreign_keys the eight PRAGMA foreign_key_check runs of the verification;
//   registry     the rewrite of opened-databases.json;
//   bare         sqlite3_open_v2 + PRAGMA integrity_check + close, the peer;
// and prints each one's ratio to the peer at the end.
#include <benchmark/benchmark.h>

#include "timing_reporter.hpp"
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/registry.hpp"
#include "storage/settings.hpp"
#include "storage/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keldo::storage;

struct Library {
  fs::path root;
  fs::path database;
};

// The static is initialised once, so all sizes share one temporary folder. mkdtemp writes the
// final name over the X characters, which is why it gets the string's own writable buffer.
fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "keldo-open-bench-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    return made != nullptr ? fs::path(made) : fs::temp_directory_path();
  }();
  return dir;
}

// Ends the program at the first failed write, since a partly filled library would be measured
// under a size it doesn't have.
void check(const keldo::base::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().internal.c_str());
    std::exit(1);
  }
}

// Lets open_database create the file and its tables, then fills them directly with SQL. This open
// already counts as one in this process, which is why open_first and open_again call
// forget_verified_databases before they measure.
Library generate(int series, int episodes) {
  Library lib;
  const fs::path dir = bench_dir() / (std::to_string(series) + "x" + std::to_string(episodes));
  fs::create_directories(dir);
  lib.root = dir / "root";
  lib.database = dir / "kel-do.sqlite3";
  auto db = open_database(lib.database, lib.root);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().internal.c_str());
    std::exit(1);
  }
  Connection& c = db->connection();
  // One transaction covers all rows. With a commit per statement, the largest library would need
  // more than 400,000 of them, as it has 200,000 episodes and as many observation keys.
  auto tx = Transaction::immediate(c);
  if (!tx) {
    std::fprintf(stderr, "begin: %s\n", tx.error().internal.c_str());
    std::exit(1);
  }
  // The statements are prepared once and reused for every row. This one and the watchlist insert
  // name no columns, so their values must match those tables' columns in number and order.
  auto anime = c.prepare("INSERT INTO anime VALUES (?, ?, 'in corso', 'sub ita', '2026-01-01 00:00:00')");
  auto source = c.prepare("INSERT INTO anime_urls (url, presence_token) VALUES (?, ?)");
  auto watch = c.prepare("INSERT INTO local_series_watchlist VALUES (?, 'planned', '2026-01-01T00:00:00.000Z')");
  auto observed = c.prepare("INSERT INTO observation_source (id, source_url, key_rule, baseline_final_url) "
                            "VALUES (?, ?, 1, ?)");
  auto episode = c.prepare("INSERT INTO episodes (anime_url, episode_number, episode_sort_value, title, direct_url) "
                           "VALUES (?, ?, ?, ?, ?)");
  auto key = c.prepare("INSERT INTO observation_key (source_id, key_text, raw_label) VALUES (?, ?, ?)");
  for (int s = 1; s <= series; ++s) {
    const std::string url = "https://www.animeworld.so/play/series-" + std::to_string(s) + ".abc" + std::to_string(s);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so every
    // reuse starts with a reset. On the first pass it does nothing.
    anime->reset();
    check(anime->bind_all(url, "Serie " + std::to_string(s)), "bind");
    check(anime->run(), "anime");
    source->reset();
    check(source->bind_all(url, s), "bind");
    check(source->run(), "source");
    watch->reset();
    check(watch->bind_all(url), "bind");
    check(watch->run(), "watch");
    observed->reset();
    // The id is set to s explicitly, so the observation_key rows below can refer to their source
    // without reading back a generated id.
    check(observed->bind_all(s, url, url), "bind");
    check(observed->run(), "observed");
    for (int e = 1; e <= episodes; ++e) {
      const std::string number = std::to_string(e);
      episode->reset();
      check(episode->bind_all(url, number, static_cast<double>(e), "Episodio " + number, url + "/ep-" + number),
            "bind");
      check(episode->run(), "episode");
      key->reset();
      check(key->bind_all(s, number, number), "bind");
      check(key->run(), "key");
    }
  }
  // Sources got the presence tokens 1 to series, so the stored counter equals the highest token in
  // use.
  check(put_setting(c, "observation.presence_counter.v1", std::to_string(series)), "counter");
  check(tx->commit(), "commit");
  return lib;
}

// Generates a size on first request and reuses it afterwards, also when the benchmark library
// calls a function several times to settle its iteration count. Callers ask before their timed
// loop, so generation isn't measured. References stay valid when other sizes are added, because a
// std::map doesn't move its elements.
const Library& library(int series, int episodes) {
  static std::map<std::pair<int, int>, Library> made;
  auto it = made.find({series, episodes});
  if (it == made.end()) it = made.emplace(std::pair{series, episodes}, generate(series, episodes)).first;
  return it->second;
}

void open_first(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // Must be inside the loop: without it, every pass after the first would measure the shorter
    // later open.
    forget_verified_databases();
    auto db = open_database(lib.database, lib.root);
    if (!db) state.SkipWithError(db.error().internal.c_str());
  }
}

void open_again(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Forgetting and then opening once outside the loop puts the process in the same state whichever
  // benchmarks ran before, so that every timed open is a later one.
  forget_verified_databases();
  (void)open_database(lib.database, lib.root);
  for (auto _ : state) {
    auto db = open_database(lib.database, lib.root);
    if (!db) state.SkipWithError(db.error().internal.c_str());
  }
}

void integrity(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto c = Connection::open(lib.database);
  for (auto _ : state) {
    auto stmt = c->prepare("PRAGMA integrity_check");
    // One step is enough: on a sound file SQLite finishes the whole check before it returns its
    // single ok row.
    benchmark::DoNotOptimize(stmt->step());
  }
}

void foreign_keys(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto c = Connection::open(lib.database);
  for (auto _ : state) {
    for (const char* table : {"observation_key", "observation_collision", "observation_event", "observation_ack",
                              "observation_ack_item", "download_request", "download_item", "download_interest"}) {
      auto stmt = c->prepare(std::string("PRAGMA foreign_key_check(") + table + ")");
      benchmark::DoNotOptimize(stmt->step());
    }
  }
}

void registry(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Resolved before the loop to keep path lookups out of the time. canonical needs an existing
  // file, which library() has just provided.
  const fs::path canonical = fs::canonical(lib.database);
  for (auto _ : state) {
    auto done = register_opened_database(lib.root, canonical);
    if (!done) state.SkipWithError(done.error().internal.c_str());
  }
}

void bare(benchmark::State& state) {
  const Library& lib = library(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(lib.database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    benchmark::DoNotOptimize(sqlite3_step(stmt));
    // The statement goes before the connection: sqlite3_close_v2 would otherwise put off the real
    // close until the statement is finalized.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

// Shared by all six benchmarks, so each size has a bare time to divide by. The arguments and the
// minimum time end up in the benchmark names, which main takes apart.
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({10, 12})->Args({100, 100})->Args({1000, 200})->Unit(benchmark::kMillisecond)->MinTime(0.3);
}

BENCHMARK(open_first)->Apply(sizes);
BENCHMARK(open_again)->Apply(sizes);
BENCHMARK(integrity)->Apply(sizes);
BENCHMARK(foreign_keys)->Apply(sizes);
BENCHMARK(registry)->Apply(sizes);
BENCHMARK(bare)->Apply(sizes);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // size ("10/12") → benchmark → time: names read "open_first/10/12/min_time:…".
  std::map<std::string, std::map<std::string, double>> times;
  for (const auto& [name, seconds] : reporter.seconds) {
    const auto slash = name.find('/');
    const auto options = name.find("/min_time");
    // For open_first/10/12/min_time:0.300 the first slash is at 10 and the option at 16, so 5
    // characters from position 11 give 10/12. Without the option, npos as the length takes the
    // rest of the name.
    const std::string size = name.substr(slash + 1, options == std::string::npos ? options : options - slash - 1);
    times[size][name.substr(0, slash)] = seconds;
  }
  std::printf("\nratio to bare sqlite3_open_v2 + PRAGMA integrity_check on the same file:\n");
  // The keys sort as text, yet the sizes come out in rising order, because a slash sorts before
  // the digit 0: 10/12, 100/100, 1000/200.
  for (const auto& [size, by_name] : times) {
    auto peer = by_name.find("bare");
    // A filter can leave out the peer; without a positive time for it there is no ratio to print
    // for this size.
    if (peer == by_name.end() || peer->second <= 0) continue;
    std::printf("  %-9s", size.c_str());
    // A fixed list sets the column order, since the map would sort by name, and benchmarks that
    // didn't run are passed over. 30 ms against 20 ms for bare prints 1.50.
    for (const char* name : {"open_first", "open_again", "integrity", "foreign_keys", "registry"}) {
      auto it = by_name.find(name);
      if (it != by_name.end()) std::printf("  %s %.2f", name, it->second / peer->second);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
