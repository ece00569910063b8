// Reads a 500-server list reply with the strict reader and, for comparison, parses the same
// body into a Boost.JSON DOM, and with Boost.JSON's parser handing every event to a handler
// that does nothing: the floor, the tokenizing alone. They alternate in random order over
// repeated runs, so that a change in the machine's load reaches all alike; prints the medians
// and the ratios. The strict reader is meant to be no slower than the DOM parse.

#include "goal.hpp"
#include "records.hpp"
#include "relay_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds {"servers":[...]} from `count` servers, each written by Server::serialize, with a comma
// before every entry but the first; the fields alternate with i, so i=0 gives "DE" and "Frankfurt
// am Main", and i=1 gives "SE" and "Stockholm".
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

// The static local builds the 500-server body once, on first call, so no benchmark times its
// building, and all three parse the same text.
const std::string& body() {
  static const std::string text = server_list(500);
  return text;
}

void BM_StrictReader(benchmark::State& state) {
  for (auto _ : state) {
    auto servers = quelta::read_reply<quelta::ServersResponse>(body());
    // A list that fails to read, or that holds a count other than 500, ends the benchmark with an
    // error; the Collector then drops its runs, and no ratio is printed.
    if (!servers || servers->servers.size() != 500) {
      state.SkipWithError("the strict reader refused the list");
      break;
    }
    benchmark::DoNotOptimize(servers);
  }
  // Bytes per second comes from iterations times the body's size, the same size for all three
  // subjects.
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

// Every event accepted and dropped, with the limits and checks the strict reader parses under.
struct NullHandler {
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  // basic_parser reads these members as the handler's size limits; setting each to the maximum of
  // size_t leaves objects, arrays, keys and strings unbounded.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

void BM_NullHandler(benchmark::State& state) {
  boost::json::parse_options options;
  options.max_depth = 1000;
  for (auto _ : state) {
    // A fresh parser in each iteration keeps one run's state from reaching the next; write_some
    // with `more` false treats the body as the whole document.
    boost::json::basic_parser<NullHandler> parser(options);
    boost::json::error_code ec;
    parser.write_some(false, body().data(), body().size(), ec);
    if (ec) {
      state.SkipWithError("the null handler's parse refused the list");
      break;
    }
    // The handler keeps no result to pass to DoNotOptimize, so ClobberMemory keeps the parse from
    // being dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

// Each repetition adds one time per iteration to the Collector, so every median is taken over 12
// values.
constexpr int kRepetitions = 12;
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BoostJsonDom)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_NullHandler)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

// Keeps each benchmark's times per iteration, one per repetition, for the closing ratio.
class Collector : public benchmark::ConsoleReporter {
public:
  Collector() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Only plain iteration runs without errors are kept, not the aggregates that repetitions
      // also report; they are keyed by function name, so all repetitions of one benchmark share a
      // list.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;
};

// Called only with non-empty lists; for an even count it averages the middle two, so {3,1,4,2}
// sorts to 1,2,3,4 and gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
  // Alternate the subjects unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  // Writable storage, since benchmark::Initialize takes the arguments as char*; placed right after
  // the program's name, so any flag the caller gives is parsed after it.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const auto strict = collector.times.find("BM_StrictReader");
  const auto dom = collector.times.find("BM_BoostJsonDom");
  const auto floor = collector.times.find("BM_NullHandler");
  const auto end = collector.times.end();
  // The summary is printed only when all three benchmarks left times to take a median of.
  if (strict != end && dom != end && floor != end && !strict->second.empty() &&
      !dom->second.empty() && !floor->second.empty()) {
    const double a = median(strict->second);
    const double b = median(dom->second);
    const double c = median(floor->second);
    std::printf("500-server list (%zu bytes), medians of %d alternating runs: strict reader "
                "%.1f us, DOM parse %.1f us, null handler (the floor) %.1f us\n",
                body().size(), kRepetitions, a, b, c);
    // For example, 300 us for the strict reader over 100 us for the null handler prints 3.00.
    std::printf("  strict / null handler = %.2f: what reading the records adds to tokenizing\n",
                a / c);
    // The strict reader's median over the DOM parse's median is checked against a goal of 1.0.
    bench::goal_ratio("500-server list, strict reader / DOM parse", a, b, "us", 1.0);
  }
  benchmark::Shutdown();
  return 0;
}
