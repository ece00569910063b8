#pragma once

#include "error.hpp"
#include "http_client.hpp"
#include "records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quelta {

class RelayClient {
public:
  // Fails (with the HTTP client's reason) only when the HTTP client cannot be built.
  // `deadline` is for tests; production code never passes it.
  static std::expected<RelayClient, std::string>
  create(std::string base_url, std::chrono::milliseconds deadline = kRequestDeadline);

  boost::asio::awaitable<Result<std::vector<Server>>> list_servers() const;
  boost::asio::awaitable<Result<PeerConfigDto>>
  connect(std::string account_id, std::string server_id, std::string client_public_key) const;
  boost::asio::awaitable<Result<void>> disconnect(std::string server_id,
                                                  std::string client_public_key) const;

  const std::string& base_url() const { return base_url_; }

private:
  RelayClient(std::string base_url, std::shared_ptr<HttpClient> client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

} // namespace quelta
