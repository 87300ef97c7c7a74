// Small measuring helpers shared by the benchmarks: elapsed milliseconds,
// the median of a sample, and a console reporter that keeps each
// benchmark's median real time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zolvex::bench {

using Steady = std::chrono::steady_clock;

inline double Ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints the runs as the console reporter does and keeps the "median"
// aggregate of each benchmark in microseconds, whatever unit it reports in.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      medians[r.run_name.function_name] =
          r.GetAdjustedRealTime() * 1e6 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  std::map<std::string, double> medians;  // microseconds
};

}  // namespace zolvex::bench
