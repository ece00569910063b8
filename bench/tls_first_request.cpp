// One subject of tls_setup_bench: a fresh HTTPS client's first request. The bench builds this
// file twice, each time with the HTTPS client and a different compiled-in root list, the second
// copy under another namespace name so that both live in one program.

#include "http_client.hpp"
#include "support/run_sync.hpp"

#include <chrono>
#include <string>

namespace quelta {

double bench_first_request(const std::string& url) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto client = HttpClient::create(std::chrono::seconds(15));
  if (!client) {
    return -1;
  }
  auto outcome = test::run_sync((*client)->send({HttpRequest::Method::Get, url, std::nullopt}));
  const auto end = Clock::now();
  if (!outcome || outcome->status != 200) {
    return -1;
  }
  // The client's shutdown (joining its thread) is not part of the request.
  return std::chrono::duration<double, std::milli>(end - start).count();
}

} // namespace quelta
