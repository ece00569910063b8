#pragma once

// The tunnel commands: connect_tunnel, disconnect_tunnel.

#include "commands/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta {

// The first server whose id has exactly these bytes.
std::optional<Server> find_server_by_id(std::vector<Server> servers, std::string_view id);

boost::asio::awaitable<Result<TunnelStatus>> connect_tunnel(AppState& state, std::string server_id,
                                                            bool kill_switch);
boost::asio::awaitable<Result<TunnelStatus>> disconnect_tunnel(AppState& state);

} // namespace quelta
