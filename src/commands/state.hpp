#pragma once

// The state that the commands share, built once at start-up.

#include "accounts_client.hpp"
#include "relay_client.hpp"
#include "tunnel.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

} // namespace quelta
