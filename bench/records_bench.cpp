// Reads a 500-server list reply with the strict reader and, for comparison, parses the same
// body into a Boost.JSON DOM. The two alternate in random order over repeated runs, so that a
// change in the machine's load reaches both; prints both medians and their ratio. The strict
// reader is meant to be no slower than the DOM parse.

#include "records.hpp"
#include "relay_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::string server_list(int count) {
  std::string body = "{\"servers\":[";
  for (int i = 0; i < count; ++i) {
    quelta::Server server{"srv-" + std::to_string(i), "Relay Server Number " + std::to_string(i),
                          i % 2 ? "SE" : "DE", i % 3 ? "Stockholm" : "Frankfurt am Main"};
    if (i > 0) {
      body += ',';
    }
    server.serialize(body);
  }
  body += "]}";
  return body;
}

const std::string& body() {
  static const std::string text = server_list(500);
  return text;
}

void BM_StrictReader(benchmark::State& state) {
  for (auto _ : state) {
    auto servers = quelta::read_reply<quelta::ServersResponse>(body());
    if (!servers || servers->servers.size() != 500) {
      state.SkipWithError("the strict reader refused the list");
      break;
    }
    benchmark::DoNotOptimize(servers);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_BoostJsonDom(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::error_code ec;
    auto value = boost::json::parse(body(), ec);
    if (ec) {
      state.SkipWithError("boost::json::parse refused the list");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

constexpr int kRepetitions = 12;
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BoostJsonDom)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

// Keeps each benchmark's times per iteration, one per repetition, for the closing ratio.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
  // Alternate the subjects unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto strict = collector.times.find("BM_StrictReader");
  const auto dom = collector.times.find("BM_BoostJsonDom");
  if (strict != collector.times.end() && dom != collector.times.end() && !strict->second.empty() &&
      !dom->second.empty()) {
    const double a = median(strict->second);
    const double b = median(dom->second);
    std::printf("500-server list (%zu bytes), medians of %d alternating runs: strict reader "
                "%.1f us, DOM parse %.1f us, strict/DOM = %.2f (goal: at most 1)\n",
                body().size(), kRepetitions, a, b, a / b);
  }
  benchmark::Shutdown();
  return 0;
}
