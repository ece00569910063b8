#include "accounts_client.hpp"

#include "curl_ptr.hpp"
#include "http_client.hpp"
#include "records.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>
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

// The reply step the three operations share, after their own status test.
template <class T> Result<T> parse_response(const HttpReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.body_complete) {
      if (auto record = read_reply<T>(reply.body)) {
        return std::move(*record);
      }
    }
    return std::unexpected(
        AppError::Service("malformed response: " + std::string(kDecodeBodyFailure)));
  }
  if (reply.status == 429) {
    return std::unexpected(AppError::Service("too many attempts, please wait a moment"));
  }
  return std::unexpected(AppError::Service("unexpected status " + status_text(reply.status)));
}

// The send step the three operations share: a failure before the status line is a network
// error, and the status `refused` (none when 0) means the number or id is not valid.
template <class T>
boost::asio::awaitable<Result<T>> exchange(std::shared_ptr<HttpClient> client, HttpRequest request,
                                           int refused) {
  HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    co_return std::unexpected(AppError::Network(std::move(outcome.error())));
  }
  if (refused != 0 && outcome->status == refused) {
    co_return std::unexpected(AppError::InvalidCredentials());
  }
  co_return parse_response<T>(*outcome);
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
  auto reply = exchange<CreatedAccount>(std::move(client), std::move(request), 0);
  co_return co_await std::move(reply);
}

boost::asio::awaitable<Result<AuthResult>>
AccountsClient::authenticate(std::string account_number) const {
  std::shared_ptr<HttpClient> client = client_;
  std::string body = string_object({{"account_number", account_number}});
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/accounts/authenticate",
                      std::move(body)};
  auto reply = exchange<AuthResult>(std::move(client), std::move(request), 401);
  co_return co_await std::move(reply);
}

boost::asio::awaitable<Result<StatusResult>> AccountsClient::status(std::string account_id) const {
  std::shared_ptr<HttpClient> client = client_;
  HttpRequest request{HttpRequest::Method::Get,
                      base_url_ + "/v1/accounts/" + encode_segment(account_id) + "/status",
                      std::nullopt};
  auto reply = exchange<StatusResult>(std::move(client), std::move(request), 404);
  co_return co_await std::move(reply);
}

} // namespace quelta
