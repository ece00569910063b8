/*
 * Tests TunnelController against fake tools in a private folder, whose runs are recorded under the
 * FakeTools root and read back to check which wg-quick and pfctl runs happened, in what order and
 * with what input. The cases cover the owner-only config file, down before up, how failed runs
 * keep or clear the in-memory record, the kill-switch hook, and the config path taken from HOME or
 * USERPROFILE.
 */
#include "platform/process.hpp"
#include "support/fake_tools.hpp"
#include "tunnel.hpp"
#include "wireguard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A controller on a configuration file under the temporary folder, with a fake wg-quick in
// its own tools folder.
class Controller : public FakeTools {
protected:
  // The controller gets tools_ as its list of tool folders and the default fake succeeds;
  // set_wg_quick rewrites that script in place, so later runs change without a new controller.
  void SetUp() override {
    FakeTools::SetUp();
    tools_ = root_ / "tools";
    fs::create_directories(tools_);
    set_wg_quick("exit 0\n");
    config_ = root_ / "home" / ".queltavpn" / "quelta.conf";
    controller_ = std::make_unique<TunnelController>(config_, std::vector<fs::path>{tools_});
  }

  void set_wg_quick(const std::string& body) { write_fake(tools_ / "wg-quick", "wg-quick", body); }

  // The action and path of each wg-quick run.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& run : calls("wg-quick")) {
      // Dropping the first two recorded fields leaves wg-quick's own arguments, so a run of
      // `wg-quick down <config>` reads {"down", config_}.
      out.emplace_back(run.begin() + 2, run.end());
    }
    return out;
  }

  // Every field derives from the id, so records can be told apart: tunnel("se-1") has the name
  // "Server se-1" and the key "pubkey-se-1", which the status body and current() checks expect.
  static ActiveTunnel tunnel(const std::string& id) {
    return ActiveTunnel{id, "Server " + id, "pubkey-" + id, "10.64.0.2/32"};
  }

  fs::path tools_;
  fs::path config_;
  std::unique_ptr<TunnelController> controller_;
};

std::string body_of(const TunnelStatus& status) {
  std::string out;
  status.serialize(out);
  return out;
}

TEST_F(Controller, StartsWithNoTunnel) {
  const auto status = controller_->status();
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.server_id, std::nullopt);
  EXPECT_EQ(status.server_name, std::nullopt);
  EXPECT_EQ(status.assigned_ip, std::nullopt);
  EXPECT_EQ(body_of(status),
            R"({"connected":false,"server_id":null,"server_name":null,"assigned_ip":null})");
  EXPECT_EQ(controller_->current(), std::nullopt);
  EXPECT_EQ(controller_->stats(), std::nullopt);
}

// Expected trace: the config is written with mode 0600, then wg-quick runs down and up on that
// same path, and the successful up makes status report the server.
TEST_F(Controller, UpWritesTheFileThenRunsDownAndUp) {
  ASSERT_TRUE(controller_->up("[Interface]\nsecret\n", tunnel("se-1")).has_value());
  EXPECT_EQ(read_file(config_), "[Interface]\nsecret\n");
  EXPECT_EQ(fs::status(config_).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{"down", config_.string()},
                                                           {"up", config_.string()}}));
  const auto status = controller_->status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(body_of(status), R"({"connected":true,"server_id":"se-1","server_name":"Server se-1",)"
                             R"("assigned_ip":"10.64.0.2/32"})");
  const auto current = controller_->current();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->client_public_key, "pubkey-se-1");

  // A second connect replaces the record; the existing folder is fine.
  ASSERT_TRUE(controller_->up("[Interface]\n", tunnel("de-2")).has_value());
  EXPECT_EQ(controller_->status().server_id, "de-2");
}

// Quote, backslash and newline come out escaped in the JSON text, while non-ASCII text such as the
// ü is written as is.
TEST_F(Controller, StatusBodyEscapesItsTexts) {
  TunnelStatus status{true, "a\"b", "c\\d\n", "ü"};
  EXPECT_EQ(body_of(status),
            R"({"connected":true,"server_id":"a\"b","server_name":"c\\d\n","assigned_ip":"ü"})");
}

// The old file is world-writable and longer than the new text; up must narrow it to 0600 before
// wg-quick runs, or the fake fails, and must truncate it so no old bytes follow "short\n".
TEST_F(Controller, UpNarrowsAWiderFileAndEmptiesIt) {
  fs::create_directories(config_.parent_path());
  write_file(config_, std::string(4096, 'x'), fs::perms(0666));
  // The fake checks the mode wg-quick sees; the text is shorter than the old content.
  set_wg_quick("[ \"$(stat -c %a \"$2\")\" = 600 ] || { echo \"mode $(stat -c %a \"$2\")\" >&2; "
               "exit 1; }\n");
  ASSERT_TRUE(controller_->up("short\n", tunnel("se-1")).has_value());
  EXPECT_EQ(read_file(config_), "short\n");
  EXPECT_EQ(fs::status(config_).permissions() & fs::perms::mask, fs::perms(0600));
}

// Four runs: down and up for se-1, then down and a failing up for de-2, the third being that down.
// The new text stays in the file, yet status keeps se-1, and the detail carries the fake's trimmed
// stderr.
TEST_F(Controller, FailedUpAfterAGoodOneKeepsTheEarlierRecord) {
  ASSERT_TRUE(controller_->up("one\n", tunnel("se-1")).has_value());
  set_wg_quick("[ \"$1\" = up ] && { echo ' no handshake ' >&2; exit 1; }\nexit 0\n");
  const auto failed = controller_->up("two\n", tunnel("de-2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "wg-quick up failed: no handshake");
  EXPECT_EQ(controller_->status().server_id, "se-1");
  EXPECT_EQ(read_file(config_), "two\n");
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_EQ(runs()[2][0], "down");
}

TEST_F(Controller, DownBeforeUpMayFail) {
  set_wg_quick("[ \"$1\" = down ] && { echo 'not a WireGuard interface' >&2; exit 1; }\nexit 0\n");
  ASSERT_TRUE(controller_->up("one\n", tunnel("se-1")).has_value());
  EXPECT_TRUE(controller_->status().connected);
}

// A plain file where the home folder should be stops folder creation, and a folder at the config
// path stops the write; either way a Tunnel error names the step with more detail after it, and no
// run or record is made.
TEST_F(Controller, FileFailuresMakeNoRun) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"home is a file", [&] { write_file(root_ / "home", "", fs::perms(0644)); },
       "create config dir: "},
      {"config is a folder", [&] { fs::create_directories(config_); }, "write config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ / "home", ec);
    c.prepare();
    const auto result = controller_->up("text\n", tunnel("se-1"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Tunnel);
    EXPECT_TRUE(result.error().detail().starts_with(c.prefix)) << result.error().detail();
    EXPECT_GT(result.error().detail().size(), std::string(c.prefix).size());
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(controller_->status().connected);
  }
}

// Without the file, down skips wg-quick yet succeeds and clears the record.
TEST_F(Controller, DownWithoutAFileMakesNoRun) {
  ASSERT_TRUE(controller_->up("one\n", tunnel("se-1")).has_value());
  fs::remove(config_);
  const auto before = runs().size();
  EXPECT_TRUE(controller_->down().has_value());
  EXPECT_EQ(runs().size(), before);
  EXPECT_FALSE(controller_->status().connected);
  EXPECT_EQ(controller_->current(), std::nullopt);
}

TEST_F(Controller, DownRemovesTheFile) {
  ASSERT_TRUE(controller_->up("one\n", tunnel("se-1")).has_value());
  EXPECT_TRUE(controller_->down().has_value());
  EXPECT_EQ(runs().back(), (std::vector<std::string>{"down", config_.string()}));
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(controller_->status().connected);
}

// When wg-quick down fails, its stderr comes back in the error, but the file is still removed and
// the record cleared.
TEST_F(Controller, FailedDownStillClearsTheRecordAndRemovesTheFile) {
  ASSERT_TRUE(controller_->up("one\n", tunnel("se-1")).has_value());
  set_wg_quick("echo 'wg-quick: `quelta` is not a WireGuard interface' >&2\nexit 1\n");
  const auto result = controller_->down();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail(),
            "wg-quick down failed: wg-quick: `quelta` is not a WireGuard interface");
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(controller_->status().connected);
}

// A new process finds the file of an earlier one and still takes that tunnel down.
TEST_F(Controller, DownOfALeftoverFileRunsDown) {
  fs::create_directories(config_.parent_path());
  write_file(config_, "old\n", fs::perms(0600));
  EXPECT_TRUE(controller_->down().has_value());
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{"down", config_.string()}}));
  EXPECT_FALSE(fs::exists(config_));
}

// The kill-switch hook, run as wg-quick runs it, gives pfctl the six rules on its input.
TEST_F(Controller, KillSwitchHookFeedsPfctl) {
  PeerConfigDto peer;
  peer.server_public_key = "key";
  peer.endpoint = "[2001:db8::1]:443";
  peer.assigned_ip = "10.64.0.2/32";
  peer.allowed_ips = {"0.0.0.0/0"};
  // The fake wg-quick acts only on up: it takes the PostUp line from the config, puts the
  // interface name quelta for %i, and runs the result in a shell.
  const auto text = render_wg_quick("private", peer, true);
  ASSERT_TRUE(text.has_value());
  set_wg_quick("[ \"$1\" = up ] || exit 0\n"
               "hook=$(sed -n 's/^PostUp = //p' \"$2\" | sed 's/%i/quelta/g')\n"
               "sh -c \"$hook\"\n");
  // On its -a call the fake pfctl saves its standard input, which is read back from the calls
  // folder below.
  write_fake(tools_ / "pfctl", "pfctl", "[ \"$1\" = -a ] && cat > \"$d/../pfctl.stdin\"\nexit 0\n");
  ASSERT_TRUE(controller_->up(*text, tunnel("se-1")).has_value());

  const auto pfctl = calls("pfctl");
  ASSERT_EQ(pfctl.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(pfctl[0].begin() + 2, pfctl[0].end()),
            (std::vector<std::string>{"-a", "com.queltavpn", "-f", "-"}));
  // The IPv6 endpoint loses its brackets and its port becomes a separate clause; other outbound
  // traffic is blocked except loopback, the tunnel and UDP ports 67 and 68.
  EXPECT_EQ(read_file(root_ / "calls" / "pfctl.stdin"),
            "block drop out inet6 all\n"
            "block drop out all\n"
            "pass out quick on lo0 all\n"
            "pass out quick on quelta all\n"
            "pass out quick proto udp from any to 2001:db8::1 port 443\n"
            "pass out quick proto udp from any to any port { 67, 68 }");
  EXPECT_EQ(std::vector<std::string>(pfctl[1].begin() + 2, pfctl[1].end()),
            (std::vector<std::string>{"-E"}));
}

// HOME wins when set and valid UTF-8, even when empty, which yields a relative path with no "./";
// a non-UTF-8 value falls through to USERPROFILE, and with neither usable the path starts at "./".
TEST(ControllerPath, FromTheEnvironmentOnceAtConstruction) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"home", "/home/q", "/users/q", "/home/q/.queltavpn/quelta.conf"},
      {"userprofile", std::nullopt, "/users/q", "/users/q/.queltavpn/quelta.conf"},
      {"neither", std::nullopt, std::nullopt, "./.queltavpn/quelta.conf"},
      {"empty home", "", "/users/q", ".queltavpn/quelta.conf"},
      {"home not UTF-8", "/home/\xff", "/users/q", "/users/q/.queltavpn/quelta.conf"},
      {"both not UTF-8", "/home/\xff", "/users/\xfe", "./.queltavpn/quelta.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ScopedEnv userprofile("USERPROFILE", c.userprofile);
    TunnelController controller;
    EXPECT_EQ(controller.config_path(), c.expected);
    ::setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(controller.config_path(), c.expected);
  }
}

} // namespace
} // namespace quelta
