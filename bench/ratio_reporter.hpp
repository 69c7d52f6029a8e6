#pragma once
// The console reporter of the benchmark programs, which also keeps each benchmark's bytes per
// second by name, for the ratios printed at the end.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kav::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
  }
  std::map<std::string, double> rate;
};

}  // namespace kav::bench
