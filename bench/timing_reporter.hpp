// The console table of Google Benchmark, plus each run's real time per iteration, so a program can print its
// side-by-side ratios once every run is done.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace keldo::bench {

class TimingReporter : public benchmark::ConsoleReporter {
 public:
  TimingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // The first run whose name is `name` or begins with `name` + "/" (its arguments and options follow).
  const double* find(const std::string& name) const {
    for (const auto& [key, value] : seconds) {
      if (key == name || key.rfind(name + "/", 0) == 0) return &value;
    }
    return nullptr;
  }

  // Benchmark name as Google Benchmark prints it → seconds per iteration.
  std::map<std::string, double> seconds;
};

}  // namespace keldo::bench
