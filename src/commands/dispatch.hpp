#pragma once

// The ten page commands by name: which arguments each reads and which function runs it.

#include "commands/state.hpp"
#include "ipc.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace quelta {

// What the dispatcher hands the commands: the registered shared state and the worker pool.
struct CommandContext {
  AppState& state;
  VpnFlag flag;
  boost::asio::any_io_executor executor;
};

// True when the name is one of the ten commands: the call is then answered (set_vpn_state) or
// running as a task that will answer it. False leaves `call` untouched and unanswered.
bool dispatch_command(const CommandContext& context, Call&& call);

} // namespace quelta
