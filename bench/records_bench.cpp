// Reads a 500-server list reply with the strict reader and, for comparison, parses the same
// body into a Boost.JSON DOM. Prints both times and their ratio; the strict reader is meant to
// be no slower than the DOM parse.

#include "records.hpp"
#include "relay_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <map>
#include <string>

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

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostJsonDom)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the closing ratio.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto strict = collector.times.find("BM_StrictReader");
  const auto dom = collector.times.find("BM_BoostJsonDom");
  if (strict != collector.times.end() && dom != collector.times.end() && dom->second > 0) {
    std::printf("500-server list (%zu bytes): strict reader %.1f us, DOM parse %.1f us, "
                "strict/DOM = %.2f\n",
                body().size(), strict->second, dom->second, strict->second / dom->second);
  }
  benchmark::Shutdown();
  return 0;
}
