// One read of the stored account number through the keychain layer, against a private
// gnome-keyring-daemon: the read that every connect and every session check makes. Prints the
// median of the repetitions. Unless it already runs inside one, it starts itself again through
// tests/support/keyring-session.

#include "platform/keychain.hpp"
#include "secret_store.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace kc = quelta::platform;

void BM_FindItem(benchmark::State& bench) {
  kc::KeychainBackend& keychain = kc::keychain();
  for (auto _ : bench) {
    const kc::Found found = keychain.find_generic_password(quelta::SecretStore::kService,
                                                           quelta::SecretStore::kAccount);
    if (!found.status.ok()) {
      bench.SkipWithError(found.status.message.c_str());
      break;
    }
  }
}

void BM_FindMissingItem(benchmark::State& bench) {
  kc::KeychainBackend& keychain = kc::keychain();
  for (auto _ : bench) {
    const kc::Found found =
        keychain.find_generic_password(quelta::SecretStore::kService, "no-such-account");
    if (found.status.code != kc::errSecItemNotFound) {
      bench.SkipWithError(found.status.message.c_str());
      break;
    }
  }
}

BENCHMARK(BM_FindItem)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_FindMissingItem)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

[[noreturn]] void restart_in_keyring(int argc, char** argv) {
  std::vector<std::string> args = {QUELTA_KEYRING_SESSION,
                                   std::filesystem::read_symlink("/proc/self/exe")};
  args.insert(args.end(), argv + 1, argv + argc);
  std::vector<char*> c_args;
  for (auto& arg : args) {
    c_args.push_back(arg.data());
  }
  c_args.push_back(nullptr);
  ::execv(c_args[0], c_args.data());
  std::perror("exec keyring-session");
  std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
  const char* marker = std::getenv("KEYRING_SESSION");
  if (marker == nullptr || std::string_view(marker) != "1") {
    restart_in_keyring(argc, argv);
  }
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  if (!quelta::SecretStore::save_number("1111222233334444")) {
    std::fprintf(stderr, "keychain_bench: cannot store the account number\n");
    return 1;
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, median] : reporter.medians) {
    std::printf("%s (median): %.3f ms\n", name.c_str(), median);
  }
  return 0;
}
