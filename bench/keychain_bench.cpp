// One read of the stored account number through the keychain layer, against a private
// gnome-keyring-daemon: the read that every connect and every session check makes. Prints the
// median of the repetitions. Unless it already runs inside one, it starts itself again through
// tests/support/keyring-session.

#include "medians.hpp"
#include "session.hpp"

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

} // namespace

int main(int argc, char** argv) {
  bench::ensure_keyring(argc, argv, QUELTA_KEYRING_SESSION);
  bench::initialize_interleaved(argc, argv);

  if (!quelta::SecretStore::save_number("1111222233334444")) {
    std::fprintf(stderr, "keychain_bench: cannot store the account number\n");
    return 1;
  }
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& [name, median] : reporter.medians) {
    std::printf("%s (median): %.3f ms\n", name.c_str(), median);
  }
  return 0;
}
