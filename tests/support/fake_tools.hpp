#pragma once

// Fake system tools for the tunnel tests: a temporary folder whose fakes record every run, with
// the osascript stand-in first on PATH.

#include "support/files.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace quelta::testing_support {

namespace fs = std::filesystem;

inline std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A temporary folder with a recorder for fake tools: each run of a fake writes its $0, its
// PATH and its arguments, NUL-separated, to calls/<tool>/<n>.
class FakeTools : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_.path();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "calls");
    fs::create_directories(root_ / "elevate");
    // Not root: the osascript stand-in asks pkexec, which here simply runs the command.
    if (::geteuid() != 0) {
      write_file(root_ / "elevate" / "pkexec", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
    }
    write_fake(root_ / "bin" / "chmod", "chmod", "exec /bin/chmod \"$@\"\n");
    path_ = std::make_unique<ScopedEnv>(
        "PATH", std::string(QUELTA_TOOLS_DIR) + ":" + (root_ / "elevate").string() + ":" +
                    (root_ / "bin").string() + ":" + std::getenv("PATH"));
  }
  void TearDown() override { path_.reset(); }

  // A fake tool at `path` that records its run under `name`, then runs `body`.
  void write_fake(const fs::path& path, const std::string& name, const std::string& body,
                  fs::perms mode = fs::perms(0755)) {
    const auto dir = root_ / "calls" / name;
    fs::create_directories(dir);
    write_file(path,
               "#!/bin/sh\n"
               "d=" +
                   quoted(dir.string()) + "\n" +
                   "n=$(ls \"$d\" | wc -l)\n"
                   "{ printf '%s\\0' \"$0\" \"$PATH\"; for a in \"$@\"; do printf '%s\\0' "
                   "\"$a\"; done; } > \"$d/$n\"\n" +
                   body,
               mode);
  }

  // Each recorded run of `name`: $0, PATH, then the arguments.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (int n = 0;; ++n) {
      const auto file = root_ / "calls" / name / std::to_string(n);
      if (!fs::exists(file)) {
        break;
      }
      std::vector<std::string> run;
      std::string text = read_file(file);
      for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        run.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      out.push_back(run);
    }
    return out;
  }

  TempDir dir_{"quelta-run"};
  fs::path root_;
  std::unique_ptr<ScopedEnv> path_;
};

} // namespace quelta::testing_support
