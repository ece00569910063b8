#pragma once

#include "error.hpp"
#include "tunnel_counters.hpp"

#include <boost/describe/class.hpp>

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
BOOST_DESCRIBE_STRUCT(TunnelStatus, (), (connected, server_id, server_name, assigned_ip))

class TunnelController {
public:
  // The configuration path from HOME, else USERPROFILE, else ".".
  TunnelController();
  // A controller on a given configuration path (tests).
  explicit TunnelController(std::filesystem::path config_path);
  // The same, with the tools searched only in the given folders (tests).
  TunnelController(std::filesystem::path config_path,
                   std::vector<std::filesystem::path> tools_candidates);

  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  Result<void> up(std::string config_text, ActiveTunnel tunnel);
  Result<void> down();
  TunnelStatus status() const;
  std::optional<ActiveTunnel> current() const;
  std::optional<TunnelStats> stats() const;

  const std::filesystem::path& config_path() const { return config_path_; }

private:
  Result<void> run(std::string_view action) const;

  const std::filesystem::path config_path_;
  // None: the folders of the running executable, looked up on every run.
  const std::optional<std::vector<std::filesystem::path>> tools_candidates_;
  mutable std::mutex mutex_;
  std::optional<ActiveTunnel> active_tunnel_;
};

} // namespace quelta
