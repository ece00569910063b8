#pragma once

#include "accounts_client.hpp"
#include "ipc.hpp"
#include "relay_client.hpp"
#include "tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelta {

inline constexpr std::string_view kDefaultAccountsBaseUrl = "https://api.queltavpn.app";
inline constexpr std::string_view kDefaultRelayBaseUrl = "https://relay.queltavpn.app";

// The variable's value when it is set, valid UTF-8 and not empty; otherwise the default.
std::string env_or(const char* name, std::string_view fallback);

// The state every asynchronous command shares; built once and never replaced.
struct AppState {
  AccountsClient accounts;
  RelayClient relay;
  TunnelController tunnel;

  // Stops the process with "failed to build HTTP client" when a client cannot be built.
  static AppState from_env();

  // Tests only: given base URLs, request deadline, configuration path and tools folders; fails
  // like from_env.
  static AppState make(std::string accounts_base_url, std::string relay_base_url,
                       std::chrono::milliseconds deadline, std::filesystem::path config_path,
                       std::vector<std::filesystem::path> tools_candidates);
};

// Whether the page shows the tunnel as connected. Written by set_vpn_state on the main thread,
// read by the tray animation thread; relaxed on both sides.
struct VpnFlag {
  std::shared_ptr<std::atomic<bool>> value = std::make_shared<std::atomic<bool>>(false);
};

// What create_account answers: the number as the service issued it, and its session.
struct NewAccountResult {
  std::string account_number;
  StatusResult session;

  // Appends {"account_number":…,"session":{…}}.
  void serialize(std::string& out) const;
};
BOOST_DESCRIBE_STRUCT(NewAccountResult, (), (account_number, session))

// The first server whose id has exactly these bytes.
std::optional<Server> find_server_by_id(std::vector<Server> servers, std::string_view id);

// Turns a successful authentication into the page's session record; never fails.
boost::asio::awaitable<StatusResult> session_from_auth(AuthResult auth,
                                                       const AccountsClient& accounts);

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
