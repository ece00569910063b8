#pragma once

// What the suites of the HTTPS client and of the two service clients share: a client with a test
// deadline, and a plain GET.

#include "http_client.hpp"

#include "support/run_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quelta::test {

inline std::shared_ptr<HttpClient>
make_client(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  auto client = HttpClient::create(deadline);
  EXPECT_TRUE(client) << client.error();
  return *client;
}

inline HttpOutcome get(HttpClient& client, std::string url) {
  return run_sync(client.send({HttpRequest::Method::Get, std::move(url), std::nullopt}));
}

// A service client (AccountsClient, RelayClient) of the service at `base`.
template <class Client>
Client make_client(const std::string& base,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  auto client = Client::create(base, deadline);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

} // namespace quelta::test
