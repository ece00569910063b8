#pragma once

#include "error.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta {

struct ActiveTunnel {
  std::string server_id;
  std::string server_name;
  std::string client_public_key;
  std::string assigned_ip;
};

struct TunnelStatus {
  bool connected = false;
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::optional<std::string> assigned_ip;

  // {"connected":…,"server_id":…,"server_name":…,"assigned_ip":…}, absent texts as null.
  void serialize(std::string& out) const;
};

struct TunnelStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;

  // {"rx_bytes":N,"tx_bytes":N}
  void serialize(std::string& out) const;
};

// Runs `wg-quick ACTION CONFIG` with administrator rights through osascript.
Result<void> run_wg_quick(std::string_view action, const std::filesystem::path& config_path);

// The first candidate folder that holds `wg-quick` (links followed).
std::optional<std::filesystem::path> find_tools_dir(std::vector<std::filesystem::path> candidates);

class TunnelController {
public:
  // The configuration path from HOME, else USERPROFILE, else ".".
  TunnelController();
  // A controller on a given configuration path (tests).
  explicit TunnelController(std::filesystem::path config_path);

  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  Result<void> up(std::string config_text, ActiveTunnel tunnel);
  Result<void> down();
  TunnelStatus status() const;
  std::optional<ActiveTunnel> current() const;
  std::optional<TunnelStats> stats() const;

  const std::filesystem::path& config_path() const { return config_path_; }

private:
  const std::filesystem::path config_path_;
  mutable std::mutex mutex_;
  std::optional<ActiveTunnel> active_tunnel_;
};

} // namespace quelta
