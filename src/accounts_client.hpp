#pragma once

#include "error.hpp"
#include "http_client.hpp"
#include "records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quelta {

class AccountsClient {
public:
  // Fails (with the HTTP client's reason) only when the HTTP client cannot be built.
  // `deadline` is for tests; production code never passes it.
  static std::expected<AccountsClient, std::string>
  create(std::string base_url, std::chrono::milliseconds deadline = kRequestDeadline);

  boost::asio::awaitable<Result<CreatedAccount>> create_account() const;
  boost::asio::awaitable<Result<AuthResult>> authenticate(std::string account_number) const;
  boost::asio::awaitable<Result<StatusResult>> status(std::string account_id) const;

  const std::string& base_url() const { return base_url_; }

private:
  AccountsClient(std::string base_url, std::shared_ptr<HttpClient> client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
};

} // namespace quelta
