// Built with a root list that holds only a test CA in place of the ca-certificates bundle.

#include "http_client.hpp"

#include "http_client_harness.hpp"
#include "support/loopback_service.hpp"

#include <gtest/gtest.h>

namespace quelta {
namespace {

using test::get;
using test::LoopbackService;
using test::make_client;
using test::Reply;

TEST(HttpClientRoots, TrustsWhatChainsToTheCompiledInRoots) {
  LoopbackService signed_by_root(LoopbackService::Options::tls_from_files(
      QUELTA_TEST_TLS "/server.pem", QUELTA_TEST_TLS "/server.key"));
  signed_by_root.on("GET", "/x", Reply(200, "trusted"));
  LoopbackService self_signed(LoopbackService::Options::self_signed_tls());
  self_signed.on("GET", "/x", Reply(200, "not trusted"));
  auto client = make_client();

  for (int i = 0; i < 3; ++i) {
    auto trusted = get(*client, signed_by_root.base_url() + "/x");
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(trusted->body, "trusted");
  }
  // One TLS connection serves them all.
  EXPECT_EQ(signed_by_root.connections(), 1u);

  const std::string url = self_signed.base_url() + "/x";
  auto refused = get(*client, url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + url + ")");
}

} // namespace
} // namespace quelta
