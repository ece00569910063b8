/*
 * Locates the folder that holds wg-quick and runs it with administrator rights.
 * tools_dir_candidates lists folders in search order, find_tools_dir takes the first that has
 * wg-quick, and run_wg_quick builds a shell script that marks the three tools executable and calls
 * wg-quick with a PATH led by that folder. The script runs through osascript via
 * applescript::privileged_shell_script, and a failed run becomes a tunnel error carrying the
 * trimmed error output.
 */
#include "tunnel_run.hpp"

#include "applescript.hpp"
#include "glib_ptr.hpp"
#include "platform/process.hpp"
#include "text.hpp"
#include "utf8_scan.hpp"

#include <glib.h>

#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolsNotFound =
    "WireGuard tools not found; reinstall the app (or on a dev machine run `brew install "
    "wireguard-tools wireguard-go`)";
// Put after the tools folder, so wg-quick finds wg and wireguard-go there before any system copy.
constexpr std::string_view kSearchPathSuffix =
    ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// One shell word in single quotes: the shell expands nothing in it. Paths hold no NUL, so
// GLib's C string sees the whole text.
std::string shell_quote(const std::string& value) {
  const glib::Text quoted(g_shell_quote(value.c_str()));
  return std::string(quoted.get());
}

} // namespace

std::vector<fs::path> tools_dir_candidates(const std::optional<fs::path>& executable) {
  std::vector<fs::path> candidates;
  // An executable given as a bare name has no parent, so only the two package folders are listed.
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
  // When the link cannot be read, the list holds only the package folders.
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
  // The paths are made valid UTF-8 before they become script text.
  const std::string dir = utf8_lossy(tools_dir->string());
  const std::string wg_quick = utf8_lossy((*tools_dir / "wg-quick").string());
  const std::string config = utf8_lossy(config_path.string());

  // chmod's errors are discarded, and the semicolon lets wg-quick run even when chmod fails.
  std::string script = "chmod +x " + shell_quote(dir + "/wg-quick") + " " +
                       shell_quote(dir + "/wg") + " " + shell_quote(dir + "/wireguard-go") +
                       " 2>/dev/null; ";
  // Every path is quoted, but the action goes in unquoted, so it reaches the shell exactly as
  // passed.
  script += "PATH=" + shell_quote(dir + std::string(kSearchPathSuffix)) + " " +
            shell_quote(wg_quick) + " " + std::string(action) + " " + shell_quote(config);

  const auto run =
      platform::run_process({"osascript", "-e", applescript::privileged_shell_script(script)});
  // A spawn failure means osascript itself could not start; a run that started but failed is
  // reported with the script's error output instead.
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

} // namespace quelta
