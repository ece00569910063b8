#include "tunnel.hpp"

#include "glib_ptr.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "text.hpp"
#include "tunnel_counters.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolsNotFound =
    "WireGuard tools not found; reinstall the app (or on a dev machine run `brew install "
    "wireguard-tools wireguard-go`)";
constexpr std::string_view kSearchPathSuffix =
    ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character at the start of `text` (valid UTF-8), or 0.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const gunichar c = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !is_white_space(c)) {
    return 0;
  }
  return static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data());
}

std::string_view trim_start(std::string_view text) {
  while (const auto n = white_space_at(text)) {
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // Walk forward to find where the trailing white space begins.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto n = white_space_at(text.substr(i));
    if (n == 0) {
      i = static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - text.data());
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (const auto n = white_space_at(line.substr(i))) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && white_space_at(line.substr(i)) == 0) {
      i = static_cast<std::size_t>(g_utf8_next_char(line.data() + i) - line.data());
    }
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Lines split at line feeds, a carriage return before a line feed dropped, no empty line
// after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, lf);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// An optional plus sign, then ASCII digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// One shell word in single quotes: the shell expands nothing in it. Paths hold no NUL, so
// GLib's C string sees the whole text.
std::string shell_quote(const std::string& value) {
  const glib::Text quoted(g_shell_quote(value.c_str()));
  return std::string(quoted.get());
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// The home folder's value when the variable is set and valid UTF-8 (empty included).
std::optional<std::string> home_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !g_utf8_validate(value, -1, nullptr)) {
    return std::nullopt;
  }
  return std::string(value);
}

fs::path default_config_path() {
  auto home = home_from("HOME");
  if (!home) {
    home = home_from("USERPROFILE");
  }
  return fs::path(home.value_or(".")) / ".queltavpn" / "quelta.conf";
}

// Writes the whole text to a file that has mode 600 before any of it is in it.
Result<void> write_config(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(AppError::Tunnel("create config dir: " + ec.message()));
    }
  }
  platform::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
  }
  if (::fchmod(file.get(), 0600) != 0) {
    return std::unexpected(AppError::Tunnel("chmod config: " + errno_text(errno)));
  }
  while (!text.empty()) {
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!file.close()) {
    return std::unexpected(AppError::Tunnel("write config: " + errno_text(errno)));
  }
  return {};
}

// The name of the interface that carries `address` on an "inet " line of ifconfig's output.
std::optional<std::string> interface_with_address(std::string_view output,
                                                  std::string_view address) {
  std::string_view current;
  for (const auto line : lines_of(output)) {
    if (white_space_at(line) == 0) {
      const auto colon = line.find(':');
      current = colon == std::string_view::npos ? line : line.substr(0, colon);
      continue;
    }
    const auto rest = trim_start(line);
    if (!rest.starts_with("inet ")) {
      continue;
    }
    for (const auto field : fields_of(rest)) {
      if (field == address) {
        if (!current.empty()) {
          return std::string(current);
        }
        break;
      }
    }
  }
  return std::nullopt;
}

// The byte counts of the first row of BSD `netstat -ib -I` output that names the interface.
std::optional<TunnelStats> counters_of(std::string_view output, std::string_view interface) {
  for (const auto line : lines_of(output)) {
    const auto fields = fields_of(line);
    if (fields.size() < 7 || fields.front() != interface) {
      continue;
    }
    const auto rx = parse_count(fields[fields.size() - 5]);
    const auto tx = parse_count(fields[fields.size() - 2]);
    if (!rx || !tx) {
      return std::nullopt;
    }
    return TunnelStats{*rx, *tx};
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> interface_in_ifconfig(std::string_view output,
                                                 std::string_view address) {
  return interface_with_address(utf8_lossy(output), address);
}

std::optional<TunnelStats> counters_in_netstat(std::string_view output,
                                               std::string_view interface) {
  return counters_of(utf8_lossy(output), interface);
}

void TunnelStatus::serialize(std::string& out) const {
  out += boost::json::serialize(boost::json::value_from(*this));
}

void TunnelStats::serialize(std::string& out) const {
  out += boost::json::serialize(boost::json::value_from(*this));
}

std::vector<fs::path> tools_dir_candidates(const std::optional<fs::path>& executable) {
  std::vector<fs::path> candidates;
  if (executable && executable->has_parent_path()) {
    const auto dir = executable->parent_path();
    candidates.push_back(dir / "../Resources/resources/macos");
    candidates.push_back(dir / "resources/macos");
  }
  candidates.emplace_back("/opt/homebrew/bin");
  candidates.emplace_back("/usr/local/bin");
  return candidates;
}

std::vector<fs::path> tools_dir_candidates() {
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  return tools_dir_candidates(ec ? std::nullopt : std::optional<fs::path>(std::move(executable)));
}

std::optional<fs::path> find_tools_dir(std::vector<fs::path> candidates) {
  for (auto& candidate : candidates) {
    struct stat info {};
    // stat follows links, so a dangling wg-quick counts as absent.
    if (::stat((candidate / "wg-quick").c_str(), &info) == 0) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

Result<void> run_wg_quick(std::string_view action, const fs::path& config_path) {
  return run_wg_quick(action, config_path, tools_dir_candidates());
}

Result<void> run_wg_quick(std::string_view action, const fs::path& config_path,
                          std::vector<fs::path> candidates) {
  const auto tools_dir = find_tools_dir(std::move(candidates));
  if (!tools_dir) {
    return std::unexpected(AppError::Tunnel(std::string(kToolsNotFound)));
  }
  const std::string dir = utf8_lossy(tools_dir->string());
  const std::string wg_quick = utf8_lossy((*tools_dir / "wg-quick").string());
  const std::string config = utf8_lossy(config_path.string());

  std::string script = "chmod +x " + shell_quote(dir + "/wg-quick") + " " +
                       shell_quote(dir + "/wg") + " " + shell_quote(dir + "/wireguard-go") +
                       " 2>/dev/null; ";
  script += "PATH=" + shell_quote(dir + std::string(kSearchPathSuffix)) + " " +
            shell_quote(wg_quick) + " " + std::string(action) + " " + shell_quote(config);

  const std::string source =
      "do shell script \"" + applescript_escape(script) + "\" with administrator privileges";
  const auto run = platform::run_process({"osascript", "-e", source});
  if (!run) {
    return std::unexpected(AppError::Tunnel("spawn osascript: " + run.error()));
  }
  if (!run->success) {
    const std::string errors = utf8_lossy(run->error_output);
    return std::unexpected(AppError::Tunnel("wg-quick " + std::string(action) +
                                            " failed: " + std::string(trim(errors))));
  }
  return {};
}

TunnelController::TunnelController() : config_path_(default_config_path()) {}

TunnelController::TunnelController(fs::path config_path) : config_path_(std::move(config_path)) {}

TunnelController::TunnelController(fs::path config_path, std::vector<fs::path> tools_candidates)
    : config_path_(std::move(config_path)), tools_candidates_(std::move(tools_candidates)) {}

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
  std::lock_guard lock(mutex_);
  active_tunnel_ = std::move(tunnel);
  return {};
}

Result<void> TunnelController::down() {
  Result<void> result;
  struct stat info {};
  if (::stat(config_path_.c_str(), &info) == 0) {
    result = run("down");
  }
  std::error_code ignored;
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
