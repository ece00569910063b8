// Built with a root list that holds only a test CA in place of the ca-certificates bundle.

#include "http_client.hpp"

#include "support/loopback_service.hpp"
#include "support/run_sync.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

using namespace std::chrono_literals;
using test::LoopbackService;
using test::Reply;
using test::run_sync;

TEST(HttpClientRoots, TrustsWhatChainsToTheCompiledInRoots) {
  LoopbackService signed_by_root(LoopbackService::Options::tls_from_files(
      QUELTA_TEST_TLS "/server.pem", QUELTA_TEST_TLS "/server.key"));
  signed_by_root.on("GET", "/x", Reply(200, "trusted"));
  LoopbackService self_signed(LoopbackService::Options::self_signed_tls());
  self_signed.on("GET", "/x", Reply(200, "not trusted"));
  auto client = HttpClient::create(5000ms);
  ASSERT_TRUE(client) << client.error();

  for (int i = 0; i < 3; ++i) {
    auto trusted = run_sync((*client)->send(
        {HttpRequest::Method::Get, signed_by_root.base_url() + "/x", std::nullopt}));
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(trusted->body, "trusted");
  }
  // One TLS connection serves them all.
  EXPECT_EQ(signed_by_root.connections(), 1u);

  const std::string url = self_signed.base_url() + "/x";
  auto refused = run_sync((*client)->send({HttpRequest::Method::Get, url, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + url + ")");
}

} // namespace
} // namespace quelta
