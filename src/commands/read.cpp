/*
 * Answers the read-only commands from the shared state: the relay client's awaited server list,
 * and the tunnel controller's status and counters unchanged.
 */
#include "commands/read.hpp"

namespace quelta {

boost::asio::awaitable<Result<std::vector<Server>>> list_servers(AppState& state) {
  co_return co_await state.relay.list_servers();
}

boost::asio::awaitable<TunnelStatus> tunnel_status(AppState& state) {
  co_return state.tunnel.status();
}

boost::asio::awaitable<std::optional<TunnelStats>> tunnel_stats(AppState& state) {
  co_return state.tunnel.stats();
}

} // namespace quelta
