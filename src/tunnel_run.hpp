#pragma once

// Finding the WireGuard tools and running `wg-quick` with administrator rights through
// osascript.

#include "error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quelta {

// Runs `wg-quick ACTION CONFIG` with administrator rights through osascript.
Result<void> run_wg_quick(std::string_view action, const std::filesystem::path& config_path);
// The same run, with the tools searched in the given folders instead (tests).
Result<void> run_wg_quick(std::string_view action, const std::filesystem::path& config_path,
                          std::vector<std::filesystem::path> candidates);

// The folders searched for the WireGuard tools, in order: beside the given executable (the
// bundle's resources), then the package managers' folders.
std::vector<std::filesystem::path>
tools_dir_candidates(const std::optional<std::filesystem::path>& executable);
// The same, for the running executable.
std::vector<std::filesystem::path> tools_dir_candidates();

// The first candidate folder that holds `wg-quick` (links followed).
std::optional<std::filesystem::path> find_tools_dir(std::vector<std::filesystem::path> candidates);

} // namespace quelta
