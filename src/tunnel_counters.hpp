#pragma once

// How TunnelController::stats reads the two tools' output, apart from running them, so that it
// can be driven with output no real tool printed.

#include "tunnel.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quelta {

// The interface that carries `address` on an "inet " line of `ifconfig` output, given as the
// tool's raw bytes.
std::optional<std::string> interface_in_ifconfig(std::string_view output, std::string_view address);

// The byte counts on the first row of `netstat -ib -I` output (raw bytes) whose first field is
// `interface`.
std::optional<TunnelStats> counters_in_netstat(std::string_view output, std::string_view interface);

} // namespace quelta
