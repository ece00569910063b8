#include "accounts_client.hpp"

#include "curl_ptr.hpp"
#include "http_client.hpp"
#include "records.hpp"
#include "service_exchange.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace quelta {

namespace {

// One path segment: every byte but the unreserved characters as %XX, so that no id can change
// the path or add a query.
std::string encode_segment(std::string_view text) {
  // curl takes an int length and reads 0 as "up to the NUL": so it gets pieces, none empty.
  constexpr std::size_t kPiece = 1 << 20;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    const curl::Text escaped(
        curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size())));
    if (!escaped) {
      throw std::bad_alloc();
    }
    out += escaped.get();
  }
  return out;
}

// The statuses of the three operations: `refused` (none when 0) means the number or id is not
// valid; a success has its body read.
auto statuses(int refused) {
  return [refused](int status) -> std::optional<AppError> {
    if (refused != 0 && status == refused) {
      return AppError::InvalidCredentials();
    }
    if (is_success(status)) {
      return std::nullopt;
    }
    if (status == 429) {
      return AppError::Service("too many attempts, please wait a moment");
    }
    return AppError::Service("unexpected status " + status_text(status));
  };
}

std::string malformed() {
  return "malformed response: " + std::string(kDecodeBodyFailure);
}

} // namespace

std::expected<AccountsClient, std::string>
AccountsClient::create(std::string base_url, std::chrono::milliseconds deadline) {
  auto client = HttpClient::create(deadline);
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  return AccountsClient(std::move(base_url), std::move(*client));
}

// Each operation takes what it needs from the client before it suspends.

boost::asio::awaitable<Result<CreatedAccount>> AccountsClient::create_account() const {
  std::shared_ptr<HttpClient> client = client_;
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/accounts", std::nullopt};
  auto reply =
      exchange<CreatedAccount>(std::move(client), std::move(request), statuses(0), malformed());
  co_return co_await std::move(reply);
}

boost::asio::awaitable<Result<AuthResult>>
AccountsClient::authenticate(std::string account_number) const {
  std::shared_ptr<HttpClient> client = client_;
  std::string body = string_object({{"account_number", account_number}});
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/accounts/authenticate",
                      std::move(body)};
  auto reply =
      exchange<AuthResult>(std::move(client), std::move(request), statuses(401), malformed());
  co_return co_await std::move(reply);
}

boost::asio::awaitable<Result<StatusResult>> AccountsClient::status(std::string account_id) const {
  std::shared_ptr<HttpClient> client = client_;
  HttpRequest request{HttpRequest::Method::Get,
                      base_url_ + "/v1/accounts/" + encode_segment(account_id) + "/status",
                      std::nullopt};
  auto reply =
      exchange<StatusResult>(std::move(client), std::move(request), statuses(404), malformed());
  co_return co_await std::move(reply);
}

} // namespace quelta
