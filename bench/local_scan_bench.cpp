// What the library folder scan costs, beside a plain recursive listing of the same folders.
//
// A library of series folders is generated once in a temporary folder: root / "Serie NNNN" / 200 episode files,
// and one library series per folder (so every folder is matched against every title). By default 100 series
// folders; `--full` makes 1,000 x 200 (200,000 files). The scan reads at most 512 folders, so the full library
// is scanned partially, as a user's would be. Measured:
//   scan  scan_library_folder: the walk, the entry limits, the title and path-word matching, the report;
//   peer  std::filesystem::recursive_directory_iterator over the same folders, counting files (it stops after as
//         many folders as the scan read), with no matching;
// and the ratio scan / peer is printed at the end.
#include <benchmark/benchmark.h>

#include "timing_reporter.hpp"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "library/local_scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace keldo::library;

struct Library {
  fs::path root;
  std::vector<ScanSeries> candidates;
  std::uint64_t directories = 0;  // folders the scan reads
};

std::string series_name(int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "Serie %04d", i);
  return buffer;
}

Library generate(int series, int files) {
  Library lib;
  std::string templ = (fs::temp_directory_path() / "keldo-scan-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::exit(1);
  lib.root = templ;
  for (int s = 0; s < series; ++s) {
    const fs::path folder = lib.root / series_name(s);
    fs::create_directory(folder);
    for (int f = 0; f < files; ++f) {
      const fs::path file = folder / (series_name(s) + " Ep " + std::to_string(f + 1) + ".mkv");
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) std::exit(1);
      ::close(fd);
    }
    lib.candidates.push_back(ScanSeries{"https://example.invalid/anime/" + std::to_string(s), series_name(s),
                                        s % 2 ? "finito" : "in corso", "ita"});
  }
  return lib;
}

Library& library() {
  static Library lib;
  return lib;
}

void scan(benchmark::State& state) {
  ScanCancel cancel{false};
  std::size_t found = 0;
  for (auto _ : state) {
    auto report = scan_library_folder(library().root, library().candidates, cancel, nullptr);
    if (!report) {
      state.SkipWithError(report.error().internal.c_str());
      return;
    }
    found = report->series.size();
    library().directories = report->directories_read;
    benchmark::DoNotOptimize(report->series.data());
  }
  state.counters["series_folders"] = static_cast<double>(found);
}

void peer(benchmark::State& state) {
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    std::uint64_t directories = 1;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(library().root, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->is_directory(ec)) {
        if (++directories > library().directories) break;
      } else {
        ++files;
      }
    }
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  const int series = full ? 1000 : 100;
  library() = generate(series, 200);
  std::printf("generated %d series folders x 200 files in %s\n", series, library().root.c_str());
  benchmark::Initialize(&argc, argv);
  // The scan runs first: it tells the peer how many folders to read.
  benchmark::RegisterBenchmark("scan", scan)->Unit(benchmark::kMillisecond)->MinTime(0.5);
  benchmark::RegisterBenchmark("peer", peer)->Unit(benchmark::kMillisecond)->MinTime(0.5);
  keldo::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double* scan_time = reporter.find("scan");
  const double* peer_time = reporter.find("peer");
  if (scan_time && peer_time && *peer_time > 0)
    std::printf("\nscan / plain recursive listing of the same %llu folders: %.2f\n",
                static_cast<unsigned long long>(library().directories), *scan_time / *peer_time);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(library().root, ec);
  return 0;
}
