// The blocker's choice of the hosts-file domains: 100k blocked domains
// filtered by 100k exceptions (none of them matching, so every lookup
// misses), against the same domains with no exceptions. The ratio is what
// the exceptions add to an apply; it must stay a small constant however
// many exceptions a policy holds. Each is run five times and compared by
// its median.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "endpoint/blocker.h"

namespace {

namespace blocker = vellmark::endpoint::blocker;

constexpr std::size_t kDomains = 100'000;
constexpr std::size_t kExceptions = 100'000;

std::vector<std::string> names(std::string_view prefix, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".example");
  return out;
}

const std::vector<std::string>& domains() {
  static const auto value = names("blocked-site-", kDomains);
  return value;
}

const std::vector<std::string>& exceptions() {
  static const auto value = names("allowed-site-", kExceptions);
  return value;
}

blocker::BlockedEntries entries(bool with_exceptions) {
  blocker::BlockedEntries out;
  out.domains.assign(domains().begin(), domains().end());
  if (with_exceptions) out.exceptions.assign(exceptions().begin(), exceptions().end());
  return out;
}

void filter(benchmark::State& state, bool with_exceptions) {
  const blocker::BlockedEntries blocked = entries(with_exceptions);
  for (auto _ : state) {
    auto kept = blocker::hosts_domains(blocked);
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDomains));
}

void no_exceptions(benchmark::State& state) { filter(state, false); }
void many_exceptions(benchmark::State& state) { filter(state, true); }

BENCHMARK(no_exceptions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(many_exceptions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  return vellmark::bench::run_with_ratios(
      argc, argv,
      {{"Hosts domains of 100k domains with 100k exceptions", "many_exceptions/repeats:5", "no_exceptions/repeats:5",
        "the same domains with none"}});
}
