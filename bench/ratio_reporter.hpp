#pragma once
// The console reporter of the benchmark programs, which also keeps each benchmark's bytes per
// second (and CPU seconds per GiB where measured) by name, for the ratios printed at the end.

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
      auto cpu = r.counters.find("cpu_s_per_GiB");
      if (cpu != r.counters.end()) cpuPerGiB[r.benchmark_name()] = cpu->second;
    }
  }
  std::map<std::string, double> rate;
  /// The counter "cpu_s_per_GiB" of the benchmarks that set it.
  std::map<std::string, double> cpuPerGiB;
};

}  // namespace kav::bench
