#pragma once

// The commands that only read: list_servers, tunnel_status, tunnel_stats.

#include "commands/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace quelta {

boost::asio::awaitable<Result<std::vector<Server>>> list_servers(AppState& state);
// These two cannot fail: they answer the controller's record and counters as they are.
boost::asio::awaitable<TunnelStatus> tunnel_status(AppState& state);
boost::asio::awaitable<std::optional<TunnelStats>> tunnel_stats(AppState& state);

} // namespace quelta
