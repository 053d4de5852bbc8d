#pragma once
// A console reporter that remembers each benchmark's time per iteration and,
// after the table, prints chosen times as ratios of a baseline's:
//   "<label>: 1.23x the time of <baseline text>".
// With repetitions (--benchmark_repetitions) the medians are compared.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vellmark::bench {

struct Ratio {
  std::string label;     // what the line is about
  std::string name;      // the benchmark measured
  std::string baseline;  // the benchmark it is compared with
  std::string baseline_text;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  // A benchmark run with repetitions is compared by its median, which a
  // busy machine moves least; otherwise by its one run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !medians_.contains(run.run_name.str())) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        medians_.insert(run.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    for (const Ratio& r : ratios_) {
      const auto a = times_.find(r.name), b = times_.find(r.baseline);
      if (a == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("%s: %.2fx the time of %s\n", r.label.c_str(), a->second / b->second, r.baseline_text.c_str());
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// Runs the benchmarks selected on the command line and prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vellmark::bench
