// A fresh HTTPS client's first request to a loopback HTTPS service, once with the built-in root
// list (plus the test CA that signed the service's certificate) and once with a list of that
// one certificate, alternating in one run. Setting up TLS should cost about the same with the
// full list as with one certificate (ratio <= 1.20).

#include "support/loopback_service.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quelta {
double bench_first_request(const std::string& url);
}
namespace quelta_one_root {
double bench_first_request(const std::string& url);
}

namespace {

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace

int main() {
  using quelta::test::LoopbackService;
  LoopbackService service(LoopbackService::Options::tls_from_files(QUELTA_TEST_TLS "/server.pem",
                                                                   QUELTA_TEST_TLS "/server.key"));
  service.on("GET", "/x", quelta::test::Reply(200, "{}"));
  const std::string url = service.base_url() + "/x";

  // The first of each in the process: whatever is set up once per process happens here.
  const double first_full = quelta::bench_first_request(url);
  const double first_one = quelta_one_root::bench_first_request(url);
  if (first_full < 0 || first_one < 0) {
    std::fprintf(stderr, "tls_setup_bench: a request failed\n");
    return 1;
  }

  constexpr int kRounds = 40;
  std::vector<double> full;
  std::vector<double> one;
  for (int i = 0; i < kRounds; ++i) {
    // Each goes first in every other round, so that drift in the machine hits both alike.
    const bool full_first = i % 2 == 0;
    const double a =
        full_first ? quelta::bench_first_request(url) : quelta_one_root::bench_first_request(url);
    const double b =
        full_first ? quelta_one_root::bench_first_request(url) : quelta::bench_first_request(url);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "tls_setup_bench: a request failed\n");
      return 1;
    }
    full.push_back(full_first ? a : b);
    one.push_back(full_first ? b : a);
  }

  const double full_median = median(full);
  const double one_median = median(one);
  std::printf("fresh client's first HTTPS request, built-in roots (median of %d): %.3f ms\n",
              kRounds, full_median);
  std::printf("the same with a one-certificate root list (median of %d): %.3f ms\n", kRounds,
              one_median);
  std::printf("ratio: %.3f (goal: at most 1.20)\n", full_median / one_median);
  std::printf("the first such request in the process: %.3f ms built-in roots, %.3f ms one "
              "certificate\n",
              first_full, first_one);
  return 0;
}
