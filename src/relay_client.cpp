#include "relay_client.hpp"

#include "http_client.hpp"
#include "records.hpp"

#include <utility>

namespace quelta {

namespace {

AppError decoding_failure() {
  return AppError::Service(std::string(kDecodeBodyFailure));
}

} // namespace

std::expected<RelayClient, std::string> RelayClient::create(std::string base_url,
                                                            std::chrono::milliseconds deadline) {
  auto client = HttpClient::create(deadline);
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  return RelayClient(std::move(base_url), std::move(*client));
}

// Each operation takes what it needs from the client before it suspends.

boost::asio::awaitable<Result<std::vector<Server>>> RelayClient::list_servers() const {
  std::shared_ptr<HttpClient> client = client_;
  HttpRequest request{HttpRequest::Method::Get, base_url_ + "/v1/servers", std::nullopt};
  HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    co_return std::unexpected(AppError::Network(std::move(outcome.error())));
  }
  if (outcome->status < 200 || outcome->status > 299) {
    co_return std::unexpected(
        AppError::Service("list servers: status " + status_text(outcome->status)));
  }
  if (!outcome->body_complete) {
    co_return std::unexpected(decoding_failure());
  }
  auto response = read_reply<ServersResponse>(outcome->body);
  if (!response) {
    co_return std::unexpected(decoding_failure());
  }
  co_return std::move(response->servers);
}

boost::asio::awaitable<Result<PeerConfigDto>>
RelayClient::connect(std::string account_id, std::string server_id,
                     std::string client_public_key) const {
  std::shared_ptr<HttpClient> client = client_;
  std::string body = string_object({{"account_id", account_id},
                                    {"client_public_key", client_public_key},
                                    {"server_id", server_id}});
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/connect", std::move(body),
                      [](int status) { return status == 200; }};
  HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    co_return std::unexpected(AppError::Network(std::move(outcome.error())));
  }
  switch (outcome->status) {
  case 404:
    co_return std::unexpected(AppError::Service("server not found"));
  case 403:
    co_return std::unexpected(AppError::AccountInactive());
  case 200:
    break;
  default:
    co_return std::unexpected(AppError::Service("connect: status " + status_text(outcome->status)));
  }
  if (!outcome->body_complete) {
    co_return std::unexpected(decoding_failure());
  }
  auto peer = read_reply<PeerConfigDto>(outcome->body);
  if (!peer) {
    co_return std::unexpected(decoding_failure());
  }
  co_return std::move(*peer);
}

boost::asio::awaitable<Result<void>> RelayClient::disconnect(std::string server_id,
                                                             std::string client_public_key) const {
  std::shared_ptr<HttpClient> client = client_;
  std::string body =
      string_object({{"client_public_key", client_public_key}, {"server_id", server_id}});
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/disconnect", std::move(body),
                      [](int) { return false; }};
  HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    co_return std::unexpected(AppError::Network(std::move(outcome.error())));
  }
  if (outcome->status != 204) {
    co_return std::unexpected(
        AppError::Service("disconnect: status " + status_text(outcome->status)));
  }
  co_return Result<void>{};
}

} // namespace quelta
