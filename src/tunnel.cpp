/*
 * Runs a WireGuard-style tunnel through run_wg_quick. up writes the config file and restarts the
 * tunnel, and down stops it and deletes the file. Both record under the mutex which tunnel is
 * active. status and current read that record, and stats joins it with ifconfig and netstat output
 * to find the byte counters of the interface that holds the tunnel's address.
 */
#include "tunnel.hpp"

#include "json_write.hpp"
#include "platform/process.hpp"
#include "tunnel_config_file.hpp"
#include "tunnel_run.hpp"

#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace quelta {

namespace fs = std::filesystem;

void TunnelStatus::serialize(std::string& out) const {
  append_json(out, *this);
}

TunnelController::TunnelController() : config_path_(default_config_path()) {}

TunnelController::TunnelController(fs::path config_path) : config_path_(std::move(config_path)) {}

TunnelController::TunnelController(fs::path config_path, std::vector<fs::path> tools_candidates)
    : config_path_(std::move(config_path)), tools_candidates_(std::move(tools_candidates)) {}

// The two-argument run_wg_quick is used unless tool candidates were given to the constructor.
Result<void> TunnelController::run(std::string_view action) const {
  if (tools_candidates_) {
    return run_wg_quick(action, config_path_, *tools_candidates_);
  }
  return run_wg_quick(action, config_path_);
}

Result<void> TunnelController::up(std::string config_text, ActiveTunnel tunnel) {
  if (auto written = write_config(config_path_, config_text); !written) {
    return written;
  }
  // Clears whatever an earlier run left; its failure (usually: nothing was up) is no concern.
  (void)run("down");
  if (auto started = run("up"); !started) {
    return started;
  }
  // The tunnel is recorded only after the file write and the start both succeed; on failure the
  // record is left unchanged.
  std::lock_guard lock(mutex_);
  active_tunnel_ = std::move(tunnel);
  return {};
}

Result<void> TunnelController::down() {
  Result<void> result;
  struct stat info {};
  // "down" runs only when the config file exists; otherwise result keeps its default-constructed
  // value.
  if (::stat(config_path_.c_str(), &info) == 0) {
    result = run("down");
  }
  std::error_code ignored;
  // Removal errors, a missing file included, are ignored, and the record is cleared even when
  // "down" failed.
  fs::remove(config_path_, ignored);
  std::lock_guard lock(mutex_);
  active_tunnel_.reset();
  return result;
}

TunnelStatus TunnelController::status() const {
  std::lock_guard lock(mutex_);
  if (!active_tunnel_) {
    return {};
  }
  return TunnelStatus{true, active_tunnel_->server_id, active_tunnel_->server_name,
                      active_tunnel_->assigned_ip};
}

std::optional<ActiveTunnel> TunnelController::current() const {
  std::lock_guard lock(mutex_);
  return active_tunnel_;
}

std::optional<TunnelStats> TunnelController::stats() const {
  const auto tunnel = current();
  if (!tunnel) {
    return std::nullopt;
  }
  const std::string_view assigned = tunnel->assigned_ip;
  const auto address = assigned.substr(0, assigned.find('/'));

  // Each failing step below, whether a tool failed to run or no interface was found, gives no
  // stats rather than an error.
  const auto ifconfig = platform::run_process({"ifconfig"});
  if (!ifconfig) {
    return std::nullopt;
  }
  const auto interface = interface_in_ifconfig(ifconfig->standard_output, address);
  if (!interface) {
    return std::nullopt;
  }
  const auto netstat = platform::run_process({"netstat", "-ib", "-I", *interface});
  if (!netstat) {
    return std::nullopt;
  }
  return counters_in_netstat(netstat->standard_output, *interface);
}

} // namespace quelta
