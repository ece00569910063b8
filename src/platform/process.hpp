#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quelta::platform {

struct ProcessOutput {
  std::string standard_output;
  std::string error_output;
  // Exited normally with code 0.
  bool success = false;
  // The exit code when the process exited normally; none when a signal ended it.
  std::optional<int> exit_code;
};

// Runs argv[0], found on the search path (with /usr/sbin and /sbin after it when it lacks them),
// with the rest as its arguments: no shell, both outputs captured, waits for the end. Fails with
// the system's text when it cannot start.
std::expected<ProcessOutput, std::string> run_process(const std::vector<std::string>& argv);

} // namespace quelta::platform
