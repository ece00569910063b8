#pragma once

// The tunnel's traffic counters as the two tools print them, read apart from running the tools,
// so that they can be driven with output no real tool printed.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelta {

struct TunnelStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  // {"rx_bytes":N,"tx_bytes":N}
  void serialize(std::string& out) const;
};
BOOST_DESCRIBE_STRUCT(TunnelStats, (), (rx_bytes, tx_bytes))

// The interface that carries `address` on an "inet " line of `ifconfig` output, given as the
// tool's raw bytes.
std::optional<std::string> interface_in_ifconfig(std::string_view output, std::string_view address);

// The byte counts on the first row of `netstat -ib -I` output (raw bytes) whose first field is
// `interface`.
std::optional<TunnelStats> counters_in_netstat(std::string_view output, std::string_view interface);

} // namespace quelta
