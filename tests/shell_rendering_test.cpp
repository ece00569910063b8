/*
 * Checks has_render_node against a temporary folder standing in for the device directory. For each
 * case the folder is cleared, optionally recreated and filled with one-line files of the listed
 * names. Acceleration is expected only when a renderD name is present.
 */
#include "shell/rendering.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace quelta::shell {
namespace {

namespace fs = std::filesystem;

// Each case a folder standing in for /dev/dri, holding the names listed.
TEST(ShellRendering, AcceleratesOnlyWithARenderNode) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    bool folder;
    bool accelerated;
  } cases[] = {
      {"no folder at all", {}, false, false},
      {"an empty folder", {}, true, false},
      {"a display node only", {"card0", "by-path"}, true, false},
      {"a render node", {"card0", "renderD128"}, true, true},
      {"a render node alone", {"renderD129"}, true, true},
  };
  // The process id in the folder name keeps concurrent runs from clearing each other's folder.
  const fs::path root = fs::temp_directory_path() / ("rendering-test-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    if (c.folder) {
      fs::create_directories(root);
    }
    for (const auto& name : c.names) {
      std::ofstream(root / name).put('\n');
    }
    EXPECT_EQ(has_render_node(root), c.accelerated);
  }
  fs::remove_all(root);
}

} // namespace
} // namespace quelta::shell
