// What the library snapshot costs, beside one SQL query that reads the same rows.
//
// A library of series x episodes is generated once through the library's own stores: sources with their
// watchlist rows, series rows with their episodes, an acquisition status per source, a manual mark on every
// tenth episode and a player resume point on every fifth. For that library the program measures:
//   snapshot_batched     read_library_snapshot as the program runs it (a fixed number of set-based queries in
//                        one read transaction);
//   snapshot_one_by_one  the same snapshot read source by source, each episode's resume point on its own;
//   single_query         one SQL statement over the same sources, series, episodes, marks and settings rows,
//                        stepping through every row: the peer;
// and prints each one's ratio to the peer at the end.
//
// The default library (50 x 20) runs in seconds; `--library_size=1000x200` measures the large one.
#include <benchmark/benchmark.h>

#include "timing_reporter.hpp"
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/library_snapshot.hpp"
#include "records/codec.hpp"
#include "records/player_records.hpp"
#include "storage/library_database.hpp"
#include "storage/player_store.hpp"
#include "storage/settings.hpp"
#include "storage/source_keys.hpp"
#include "storage/sources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keldo;

int g_series = 50;
int g_episodes = 20;

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "keldo-snapshot-bench-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    return made != nullptr ? fs::path(made) : fs::temp_directory_path();
  }();
  return dir;
}

template <class T>
void check(const base::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().internal.c_str());
    std::exit(1);
  }
}

std::string address_of(int s) {
  return "https://www.animeworld.so/play/series-" + std::to_string(s) + ".abc" + std::to_string(s);
}

fs::path generate() {
  const fs::path root = bench_dir() / "root";
  auto db = storage::open_library_database(root);
  check(db, "open");
  storage::Connection& c = db->connection();
  std::vector<std::string> urls;
  for (int s = 1; s <= g_series; ++s) urls.push_back(address_of(s));
  check(storage::insert_library_sources(c, urls), "sources");

  auto tx = storage::Transaction::immediate(c);
  check(tx, "begin");
  check(c.exec("CREATE TABLE IF NOT EXISTS manual_episode_watch (source_url TEXT NOT NULL, episode_number TEXT "
               "NOT NULL, state TEXT NOT NULL CHECK(state IN ('not_watched','watching','watched')), updated_at "
               "TEXT NOT NULL, PRIMARY KEY(source_url, episode_number))"),
        "marks table");
  auto anime = c.prepare("INSERT INTO anime VALUES (?, ?, 'in corso', 'sub ita', '2026-01-01 00:00:00')");
  auto episode = c.prepare("INSERT INTO episodes (anime_url, episode_number, episode_sort_value, title, direct_url) "
                           "VALUES (?, ?, ?, ?, ?)");
  auto mark = c.prepare("INSERT INTO manual_episode_watch VALUES (?, ?, 'watched', '2026-01-01T00:00:00+00:00')");
  check(anime, "prepare");
  check(episode, "prepare");
  check(mark, "prepare");
  for (int s = 1; s <= g_series; ++s) {
    const std::string& url = urls[static_cast<std::size_t>(s - 1)];
    anime->reset();
    check(anime->bind_all(url, "Serie " + std::to_string(g_series - s)), "bind");
    check(anime->run(), "anime");
    check(storage::put_setting(c, storage::acquisition_status_key(url),
                               R"({"phase":"ready","message":"Scheda aggiornata.","checked_at":null,)"
                               R"("poster_mime":null,"references":{"anilist":null,"myanimelist":null}})"),
          "acquisition");
    for (int e = 1; e <= g_episodes; ++e) {
      const std::string number = (e < 10 ? "0" : "") + std::to_string(e);
      episode->reset();
      check(episode->bind_all(url, number, static_cast<double>(e), "Episodio " + number, url + "/ep-" + number),
            "bind");
      check(episode->run(), "episode");
      if (e % 10 == 0) {
        mark->reset();
        check(mark->bind_all(url, number), "bind");
        check(mark->run(), "mark");
      }
      if (e % 5 == 1) {
        records::V2ProgressIndex index{url, number, {}};
        index.editions["edition"] = records::PlaybackProgress{e % 2 == 0 ? 0.0 : 300.0, 1400.0, e == 1,
                                                              std::string("2026-01-01T00:00:00.000000")};
        auto key = storage::player_state_key("latest", url, number, std::nullopt);
        check(key, "key");
        check(storage::put_setting(c, *key, records::write(index)), "progress");
      }
    }
  }
  check(tx->commit(), "commit");
  return root;
}

const fs::path& library_root() {
  static const fs::path root = generate();
  return root;
}

void snapshot_batched(benchmark::State& state) {
  const auto& root = library_root();
  for (auto _ : state) {
    auto snapshot = library::read_library_snapshot(root, library::SnapshotReads::batched);
    if (!snapshot) state.SkipWithError(snapshot.error().internal.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
}

void snapshot_one_by_one(benchmark::State& state) {
  const auto& root = library_root();
  for (auto _ : state) {
    auto snapshot = library::read_library_snapshot(root, library::SnapshotReads::one_at_a_time);
    if (!snapshot) state.SkipWithError(snapshot.error().internal.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
}

// The same rows in one statement: every source with its series row, episodes and marks, then the settings rows
// the snapshot reads (per-source records and resume points).
constexpr const char* kSingleQuery =
    "SELECT u.url, a.title, a.status, a.language, a.last_updated, e.episode_number, e.title, m.state, m.updated_at "
    "FROM anime_urls u LEFT JOIN anime a ON a.anime_url = u.url "
    "LEFT JOIN episodes e ON e.anime_url = u.url "
    "LEFT JOIN manual_episode_watch m ON m.source_url = u.url AND m.episode_number = e.episode_number "
    "UNION ALL SELECT key, value, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM settings "
    "WHERE key >= 'library.' AND key < 'library/' OR key >= 'player.state.v2.latest.' AND key < "
    "'player.state.v2.latest/'";

void single_query(benchmark::State& state) {
  const auto& root = library_root();
  for (auto _ : state) {
    auto db = storage::open_library_database(root);
    if (!db) {
      state.SkipWithError(db.error().internal.c_str());
      break;
    }
    auto stmt = db->connection().prepare(kSingleQuery);
    if (!stmt) {
      state.SkipWithError(stmt.error().internal.c_str());
      break;
    }
    std::size_t bytes = 0;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      for (int i = 0; i < 9; ++i) bytes += stmt->column_text(i).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(snapshot_batched)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(snapshot_one_by_one)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(single_query)->Unit(benchmark::kMillisecond)->MinTime(0.5);


// "--library_size=SxE", taken out of the arguments before the benchmark library reads them.
void take_size_flag(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--library_size=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      if (std::sscanf(argv[i] + kFlag.size(), "%dx%d", &g_series, &g_episodes) != 2 || g_series < 1 ||
          g_episodes < 1) {
        std::fprintf(stderr, "bad %s\n", argv[i]);
        std::exit(2);
      }
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  take_size_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("library of %d series x %d episodes\n", g_series, g_episodes);
  (void)library_root();
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double* peer = reporter.find("single_query");
  if (peer != nullptr && *peer > 0) {
    std::printf("\nratio to one SQL query over the same rows (%d x %d):\n", g_series, g_episodes);
    for (const char* name : {"snapshot_batched", "snapshot_one_by_one"}) {
      if (const double* time = reporter.find(name)) {
        std::printf("  %-20s %.2f\n", name, *time / *peer);
      }
    }
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
