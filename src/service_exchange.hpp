#pragma once

// The one reply path of the service clients: send, then a failure before the status line is a
// network error, then the operation's own reading of the status, then the body read into its
// record. Each operation says only what its statuses mean and what an unreadable body is called.

#include "error.hpp"
#include "http_client.hpp"
#include "records.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quelta {

// `refusal(status)`: the error that the status means, or none when the body is to be read (for
// a record of type void, when the operation succeeded).
template <class T, class Refusal>
boost::asio::awaitable<Result<T>> exchange(std::shared_ptr<HttpClient> client, HttpRequest request,
                                           Refusal refusal, std::string undecodable) {
  HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome) {
    co_return std::unexpected(AppError::Network(std::move(outcome.error())));
  }
  if (std::optional<AppError> refused = refusal(outcome->status)) {
    co_return std::unexpected(std::move(*refused));
  }
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    if (outcome->body_complete) {
      if (auto record = read_reply<T>(outcome->body)) {
        co_return std::move(*record);
      }
    }
    co_return std::unexpected(AppError::Service(std::move(undecodable)));
  }
}

} // namespace quelta
