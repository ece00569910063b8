#include "platform/process.hpp"
#include "support/fake_tools.hpp"
#include "tunnel_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The tail of the PATH the script sets, after the tools folder, so that wg-quick finds wg and
// wireguard-go in that folder before the Homebrew and system folders.
constexpr std::string_view kSuffix =
    ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

TEST(ToolsDirCandidates, FromTheExecutablePath) {
  using Paths = std::vector<fs::path>;
  // From an executable path come the bundle's Resources folder (reached through ".."), the folder
  // beside the executable, then the two Homebrew prefixes; with no path, or a bare name with no
  // parent folder, only the two prefixes remain.
  EXPECT_EQ(tools_dir_candidates(fs::path("/Applications/Q.app/Contents/MacOS/queltavpn")),
            (Paths{"/Applications/Q.app/Contents/MacOS/../Resources/resources/macos",
                   "/Applications/Q.app/Contents/MacOS/resources/macos", "/opt/homebrew/bin",
                   "/usr/local/bin"}));
  EXPECT_EQ(tools_dir_candidates(std::nullopt), (Paths{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(tools_dir_candidates(fs::path("queltavpn")),
            (Paths{"/opt/homebrew/bin", "/usr/local/bin"}));

  // With no argument, the path of the running executable is used, so the second entry is the
  // folder beside this test binary.
  const auto running = tools_dir_candidates();
  ASSERT_EQ(running.size(), 4u);
  EXPECT_EQ(running[1], fs::read_symlink("/proc/self/exe").parent_path() / "resources/macos");
}

TEST_F(FakeTools, FindToolsDirTakesTheFirstFolderWhoseWgQuickExists) {
  for (const char* dir : {"empty", "dangling", "plain", "bundle", "later"}) {
    fs::create_directories(root_ / dir);
  }
  fs::create_symlink(root_ / "nowhere", root_ / "dangling" / "wg-quick");
  write_file(root_ / "plain" / "wg-quick", "", fs::perms(0600));
  write_file(root_ / "bundle" / "wg-quick", "", fs::perms(0755));
  fs::create_symlink(root_ / "bundle" / "wg-quick", root_ / "later" / "wg-quick");

  // "plain" wins although its mode is 0600: only the existence of wg-quick counts, not its execute
  // bits, and a dangling link does not count as existing.
  EXPECT_EQ(
      find_tools_dir({root_ / "empty", root_ / "dangling", root_ / "plain", root_ / "bundle"}),
      root_ / "plain");
  // A link to a real wg-quick counts as present, so the order of the list alone decides between
  // "bundle" and "later".
  EXPECT_EQ(find_tools_dir({root_ / "bundle", root_ / "later"}), root_ / "bundle");
  EXPECT_EQ(find_tools_dir({root_ / "later", root_ / "bundle"}), root_ / "later");
  EXPECT_EQ(find_tools_dir({root_ / "missing", root_ / "empty", root_ / "dangling"}), std::nullopt);
  EXPECT_EQ(find_tools_dir({}), std::nullopt);
}

// Neither folder holds a wg-quick, so the error comes before osascript could be started, and the
// osascript log stays empty.
TEST_F(FakeTools, NoToolsFolderFailsWithoutStartingAnything) {
  fs::create_directories(root_ / "fake");
  write_fake(root_ / "fake" / "osascript", "osascript", "exit 0\n");
  ScopedEnv path("PATH", (root_ / "fake").string() + ":" + std::getenv("PATH"));
  const auto result = run_wg_quick("up", root_ / "quelta.conf", {root_ / "none", root_});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Tunnel);
  EXPECT_EQ(result.error().detail(),
            "WireGuard tools not found; reinstall the app (or on a dev machine run `brew install "
            "wireguard-tools wireguard-go`)");
  EXPECT_EQ(result.error().detail().size(), 114u);
  EXPECT_TRUE(calls("osascript").empty());
}

// A wg-quick with mode 0644 is accepted; the script's chmod step makes it executable. Its errors
// are discarded and it is followed by ";", so wg-quick runs even when chmod fails.
TEST_F(FakeTools, OsascriptGetsOneAppleScriptSource) {
  fs::create_directories(root_ / "fake");
  write_fake(root_ / "fake" / "osascript", "osascript", "exit 0\n");
  ScopedEnv path("PATH", (root_ / "fake").string() + ":" + std::getenv("PATH"));
  const auto tools = root_ / "tools";
  fs::create_directories(tools);
  write_file(tools / "wg-quick", "", fs::perms(0644));
  const auto config = root_ / "quelta.conf";

  ASSERT_TRUE(run_wg_quick("down", config, {tools}).has_value());
  const auto runs = calls("osascript");
  ASSERT_EQ(runs.size(), 1u);
  const std::string t = tools.string();
  const std::string script = "chmod +x '" + t + "/wg-quick' '" + t + "/wg' '" + t +
                             "/wireguard-go' 2>/dev/null; PATH='" + t + std::string(kSuffix) +
                             "' '" + t + "/wg-quick' down '" + config.string() + "'";
  // The first two logged entries are taken from the log itself, so only the "-e" flag and the one
  // script argument are pinned.
  EXPECT_EQ(runs[0], (std::vector<std::string>{runs[0][0], runs[0][1], "-e",
                                               "do shell script \"" + script +
                                                   "\" with administrator privileges"}));
}

// Through the real osascript stand-in: each hostile path reaches chmod and wg-quick as one
// argument, with nothing expanded.
TEST_F(FakeTools, HostilePathsReachTheToolsUnchanged) {
  // Spaces, both quote kinds, a backslash, a variable, a backtick command, a $() command and a ";"
  // together. If any shell expanded them, a file named pwned or pwned2 would appear.
  const std::string hostile = "a b 'c' \"d\" \\e $HOME `touch pwned` $(touch pwned2) ;x";
  const auto tools = root_ / ("tools " + hostile);
  const auto config_dir = root_ / ("conf " + hostile);
  fs::create_directories(tools);
  fs::create_directories(config_dir);
  const auto config = config_dir / "quelta.conf";
  // Without execute bits: the script's chmod step sets them.
  write_fake(tools / "wg-quick", "wg-quick", "exit 0\n", fs::perms(0644));

  for (const char* action : {"up", "down"}) {
    SCOPED_TRACE(action);
    const auto result = run_wg_quick(action, config, {root_ / "none", tools});
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }
  const auto runs = calls("wg-quick");
  ASSERT_EQ(runs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // Each logged wg-quick run holds the program's own path, the PATH it saw, then its arguments.
    EXPECT_EQ(runs[i][0], (tools / "wg-quick").string());
    EXPECT_EQ(runs[i][1], tools.string() + std::string(kSuffix));
    EXPECT_EQ(std::vector<std::string>(runs[i].begin() + 2, runs[i].end()),
              (std::vector<std::string>{i == 0 ? "up" : "down", config.string()}));
  }
  const auto chmods = calls("chmod");
  // One chmod per action; the two entries skipped here are the same two as in the wg-quick log.
  ASSERT_EQ(chmods.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(chmods[0].begin() + 2, chmods[0].end()),
            (std::vector<std::string>{"+x", (tools / "wg-quick").string(), (tools / "wg").string(),
                                      (tools / "wireguard-go").string()}));
  // The 0644 file has become owner-executable, so the chmod step reached the real file at its
  // awkward path.
  EXPECT_NE(fs::status(tools / "wg-quick").permissions() & fs::perms::owner_exec, fs::perms::none);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pwned")) << entry.path();
  }
  // Checked in the working folder as well, in case an expansion ran there.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(FakeTools, FailuresThroughTheStandIn) {
  const auto tools = root_ / "tools";
  fs::create_directories(tools);
  struct Case {
    const char* name;
    std::string wg_quick;
    std::string chmod;
    std::optional<std::string> failure;
  };
  // First case: surrounding blanks, tabs and empty lines in wg-quick's errors are trimmed away.
  // Second: a failing chmod alone does not fail the run. Third: wg-quick kills the script's shell,
  // and the detail names the signal.
  const std::vector<Case> cases = {
      {"wg-quick fails", "printf '  \\n\\tboom: `quelta` already exists \\n\\n' >&2; exit 1\n", "",
       "wg-quick up failed: boom: `quelta` already exists"},
      {"only chmod fails", "exit 0\n", "echo 'chmod: nope' >&2; exit 1\n", std::nullopt},
      {"script killed", "kill -9 $PPID\n", "",
       "wg-quick up failed: osascript: the script was ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_fake(tools / "wg-quick", "wg-quick", c.wg_quick);
    // The fake chmod runs the case's text first; in the failing case its exit 1 stops it before
    // the real chmod is reached.
    write_fake(root_ / "bin" / "chmod", "chmod", c.chmod + "exec /bin/chmod \"$@\"\n");
    const auto result = run_wg_quick("up", root_ / "quelta.conf", {tools});
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), AppError::Kind::Tunnel);
      EXPECT_EQ(result.error().detail(), *c.failure);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  }
}

TEST_F(FakeTools, FailuresOfOsascriptItself) {
  const auto tools = root_ / "tools";
  fs::create_directories(tools);
  write_file(tools / "wg-quick", "", fs::perms(0755));
  fs::create_directories(root_ / "fake");
  struct Case {
    const char* osascript;
    const char* failure;
  };
  // osascript's own error text becomes the detail; with no error text the detail ends at the
  // colon. A lone invalid byte between spaces comes back as one replacement character. Output on
  // stdout only is ignored, even when osascript dies by a signal.
  for (const Case c : {
           Case{"echo '0:150: execution error: User canceled. (-128)' >&2; exit 1",
                "wg-quick down failed: 0:150: execution error: User canceled. (-128)"},
           Case{"exit 1", "wg-quick down failed: "},
           Case{"echo ' \xff ' >&2; exit 2", "wg-quick down failed: \xEF\xBF\xBD"},
           Case{"echo 'on stdout only'; kill -TERM $$", "wg-quick down failed: "},
       }) {
    SCOPED_TRACE(c.osascript);
    write_file(root_ / "fake" / "osascript", std::string("#!/bin/sh\n") + c.osascript + "\n",
               fs::perms(0755));
    // Scoped to each case, so PATH is put back after each run.
    ScopedEnv path("PATH", (root_ / "fake").string() + ":" + std::getenv("PATH"));
    const auto result = run_wg_quick("down", root_ / "quelta.conf", {tools});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), c.failure);
  }
}

TEST_F(FakeTools, OsascriptMissingFromTheSearchPath) {
  const auto tools = root_ / "tools";
  fs::create_directories(tools);
  write_file(tools / "wg-quick", "", fs::perms(0755));
  // This folder holds no osascript, so starting it fails and the detail is "spawn osascript: "
  // followed by a reason that is not empty.
  ScopedEnv path("PATH", (root_ / "calls").string());
  const auto result = run_wg_quick("up", root_ / "quelta.conf", {tools});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Tunnel);
  EXPECT_TRUE(result.error().detail().starts_with("spawn osascript: ")) << result.error().detail();
  EXPECT_GT(result.error().detail().size(), std::string("spawn osascript: ").size());
}

TEST_F(FakeTools, StandInRefusesEveryOtherForm) {
  // Refused: no script, an unknown flag, no administrator clause, another command, an unescaped
  // quote, a backslash that swallows the closing quote, an unknown escape, and extra arguments.
  const std::vector<std::vector<std::string>> refused = {
      {"osascript"},
      {"osascript", "-e"},
      {"osascript", "-x", "do shell script \"true\" with administrator privileges"},
      {"osascript", "-e", "do shell script \"true\""},
      {"osascript", "-e", "display dialog \"hi\""},
      {"osascript", "-e", "do shell script \"a\"b\" with administrator privileges"},
      {"osascript", "-e", "do shell script \"a\\\" with administrator privileges"},
      {"osascript", "-e", "do shell script \"\\q\" with administrator privileges"},
      {"osascript", "-e", "do shell script \"true\" with administrator privileges", "-e", "x"},
  };
  for (const auto& argv : refused) {
    SCOPED_TRACE(argv.size() > 2 ? argv[2] : "short");
    const auto run = platform::run_process(argv);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_TRUE(run->error_output.starts_with("osascript: ")) << run->error_output;
  }
  const auto ok = platform::run_process(
      {"osascript", "-e",
       "do shell script \"printf '%s' \\\"a\\\\\\\\b\\\" >&2; exit 7\" with administrator "
       "privileges"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exit_code, 7);
  EXPECT_EQ(ok->error_output, "a\\b");
}

// The two output streams are kept apart, and an exit code of 3 means no success. A death by signal
// leaves exit_code empty. Arguments reach the program with no shell expanding them, and a NUL byte
// in the output is kept. A missing program or an empty argv is an error, not an output.
TEST(RunProcess, CapturesBothOutputsAndTheStatus) {
  const auto run = platform::run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "out");
  EXPECT_EQ(run->error_output, "err");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->success);

  const auto killed = platform::run_process({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_FALSE(killed->success);

  const auto no_shell = platform::run_process({"echo", "$HOME", "`id`"});
  ASSERT_TRUE(no_shell.has_value());
  EXPECT_TRUE(no_shell->success);
  EXPECT_EQ(no_shell->standard_output, "$HOME `id`\n");

  const auto binary = platform::run_process({"printf", "a\\000b"});
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->standard_output, std::string("a\0b", 3));

  const auto missing = platform::run_process({"quelta-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(platform::run_process({}).has_value());
}

// Descriptor 57 stays open across exec unless the runner closes it. `cat` ends only because the
// child's input is empty from the start; with an open input the test would hang.
TEST(RunProcess, ChildGetsNoOtherDescriptorAndNoInput) {
  // Not close-on-exec on purpose: it must still stay out of the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, 57), 57);
  ::close(opened);
  const auto run = platform::run_process(
      {"sh", "-c", "cat; if [ -e /proc/$$/fd/57 ]; then echo inherited; else echo closed; fi"});
  ::close(57);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->standard_output, "closed\n");
}

} // namespace
} // namespace quelta
