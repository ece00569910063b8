/*
 * Calls the relay service over HTTP. Each operation builds one request against base_url_ and hands
 * it to exchange() together with a function that says which statuses succeed and which error the
 * others mean; the record is then read from the body. create() builds the HttpClient once, and
 * each operation copies that shared pointer into its own coroutine, so the client stays alive for
 * the whole exchange. Request bodies are flat JSON objects of strings built by string_object.
 */
#include "relay_client.hpp"

#include "http_client.hpp"
#include "records.hpp"
#include "service_exchange.hpp"

#include <optional>
#include <string>
#include <utility>

namespace quelta {

std::expected<RelayClient, std::string> RelayClient::create(std::string base_url,
                                                            std::chrono::milliseconds deadline) {
  // The HTTP client's failure reason is passed on unchanged.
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
  // When is_success accepts the status, the body is read as a ServersResponse, and only its server
  // list is returned.
  auto reply = exchange<ServersResponse>(
      std::move(client), std::move(request),
      [](int status) -> std::optional<AppError> {
        if (is_success(status)) {
          return std::nullopt;
        }
        return AppError::Service("list servers: status " + status_text(status));
      },
      std::string(kDecodeBodyFailure));
  auto response = co_await std::move(reply);
  if (!response) {
    co_return std::unexpected(std::move(response.error()));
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
  auto reply = exchange<PeerConfigDto>(
      std::move(client), std::move(request),
      [](int status) -> std::optional<AppError> {
        // 404 and 403 each get their own error; only 200 leads to the body being read as a
        // PeerConfigDto.
        switch (status) {
        case 200:
          return std::nullopt;
        case 404:
          return AppError::Service("server not found");
        case 403:
          return AppError::AccountInactive();
        default:
          return AppError::Service("connect: status " + status_text(status));
        }
      },
      std::string(kDecodeBodyFailure));
  co_return co_await std::move(reply);
}

boost::asio::awaitable<Result<void>> RelayClient::disconnect(std::string server_id,
                                                             std::string client_public_key) const {
  std::shared_ptr<HttpClient> client = client_;
  std::string body =
      string_object({{"client_public_key", client_public_key}, {"server_id", server_id}});
  HttpRequest request{HttpRequest::Method::Post, base_url_ + "/v1/disconnect", std::move(body),
                      [](int) { return false; }};
  auto reply = exchange<void>(
      std::move(client), std::move(request),
      [](int status) -> std::optional<AppError> {
        // Only 204 succeeds. With void as the record no body is read, so the empty undecodable
        // text is never used.
        if (status == 204) {
          return std::nullopt;
        }
        return AppError::Service("disconnect: status " + status_text(status));
      },
      std::string());
  co_return co_await std::move(reply);
}

} // namespace quelta
