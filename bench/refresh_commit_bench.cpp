// What a series refresh commit costs as the observation registry grows, beside the registry size read that
// hands every observation text to the program (the peer).
//
// The program adds sources one by one to a fresh library and commits one refresh of each (a baseline page of
// `episodes` episodes), timing every `complete_series_refresh`. At checkpoints (10, 100, 500, 1,000 sources, and
// the last one) it prints the mean time of the ten commits up to that point and times the registry size both ways:
//   sql   `observation_registry_bytes`: SQLite sums the byte lengths (what a commit near the byte limit pays);
//   rows  the peer: every text of the registry read into the program and measured there;
// with the ratio rows / sql. A commit far from the byte limit decides from the tables' page sizes and pays
// neither, so its time stays flat while both columns grow with the registry. Usage: keldo_bench_refresh_commit [--full] [--sources N] [--episodes M]
// (default 120 sources x 50 episodes; --full is 1,000 x 200). Past 100,000 recorded keys in all, commits end
// "limite_registro" and record no more keys: the registry stops growing there, the commit still counts it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "storage/observations.hpp"
#include "storage/refresh_commit.hpp"
#include "storage/sources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keldo;
using namespace keldo::storage;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().internal.c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The peer: every registry text read into the program and its length added there.
std::uint64_t registry_bytes_by_rows(Connection& c) {
  auto stmt = must(c.prepare("SELECT source_url FROM observation_source UNION ALL SELECT baseline_final_url FROM "
                             "observation_source UNION ALL SELECT key_text FROM observation_key UNION ALL SELECT "
                             "raw_label FROM observation_key UNION ALL SELECT key_text FROM observation_collision "
                             "UNION ALL SELECT raw_label FROM observation_collision"),
                   "prepare");
  std::uint64_t total = 0;
  while (must(stmt.step(), "step")) total += stmt.column_text(0).size();
  return total;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 120, episodes = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      sources = 1000;
      episodes = 200;
    } else if (std::strcmp(argv[i], "--sources") == 0 && i + 1 < argc) {
      sources = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--episodes") == 0 && i + 1 < argc) {
      episodes = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--full] [--sources N] [--episodes M]\n", argv[0]);
      return 2;
    }
  }

  std::string templ = (fs::temp_directory_path() / "keldo-refresh-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  auto db = must(open_database(dir / "kel-do.sqlite3", dir / "root"), "open");
  Connection& c = db.connection();

  std::printf("refresh commits: %d sources x %d episodes\n", sources, episodes);
  std::printf("%8s %12s %10s %12s %12s %8s  %s\n", "sources", "keys", "commit_ms", "sql_ms", "rows_ms", "ratio",
              "last outcome");
  std::vector<double> recent;
  for (int i = 1; i <= sources; ++i) {
    const std::string url = "https://www.animeworld.so/play/serie-" + std::to_string(i) + ".b" + std::to_string(i);
    const std::vector<std::string> one{url};
    must(insert_library_sources(c, one), "add");
    auto request = must(begin_observation_request(c, url, false, std::nullopt, false), "begin");
    records::AnimeMetadata series;
    series.title = "Serie " + std::to_string(i);
    series.status = "in corso";
    series.language = "sub ita";
    series.source_url = url;
    std::vector<EpisodeLabel> labels;
    for (int e = 1; e <= episodes; ++e) {
      const std::string n = std::to_string(e);
      series.episodes.push_back({n, static_cast<double>(e), "Episodio " + n, url + "/" + n});
      labels.push_back({n, n});
    }
    series.total_episodes = series.episodes.size();
    RefreshRecords records;
    records.source_url = url;
    records.source_generation = "g" + std::to_string(i);

    const auto start = Clock::now();
    auto outcome = must(complete_series_refresh(c, request, series, records, url, labels, std::nullopt), "commit");
    recent.push_back(ms_since(start));
    if (recent.size() > 10) recent.erase(recent.begin());

    if (i == 10 || i == 100 || i == 500 || i == 1000 || i == sources) {
      double mean = 0;
      for (double v : recent) mean += v;
      mean /= static_cast<double>(recent.size());
      std::uint64_t a = 0, b = 0;
      const double sql = best_of(3, [&] { a = must(observation_registry_bytes(c), "bytes"); });
      const double rows = best_of(3, [&] { b = registry_bytes_by_rows(c); });
      if (a != b) {
        std::fprintf(stderr, "registry sizes differ: %llu and %llu\n", static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(b));
        return 1;
      }
      const auto keys = must(count_observation_keys(c, url), "count").all;
      const char* word = outcome.kind == ObservationOutcome::Kind::baseline ? "baseline" : outcome.reason.c_str();
      std::printf("%8d %12lld %10.3f %12.3f %12.3f %8.1f  %s\n", i, static_cast<long long>(keys), mean, sql, rows,
                  rows / sql, word);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
