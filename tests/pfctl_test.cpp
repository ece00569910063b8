// The pfctl stand-in against real nftables, in a network namespace that each test makes and
// removes: what it loads, that it touches no other table, and what it refuses.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using quelta::platform::ProcessOutput;

const std::vector<std::string> kLoad = {"-a", "com.queltavpn", "-f", "-"};
const std::vector<std::string> kEnable = {"-E"};
const std::vector<std::string> kFlush = {"-a", "com.queltavpn", "-F", "all"};
const std::vector<std::string> kDisable = {"-d"};

std::string rules(const std::string& interface, const std::string& host, const std::string& port) {
  return "block drop out inet6 all\nblock drop out all\npass out quick on lo0 all\npass out "
         "quick on " +
         interface + " all\npass out quick proto udp from any to " + host + " port " + port +
         "\npass out quick proto udp from any to any port { 67, 68 }";
}

const std::string kRules = rules("quelta", "10.200.1.1", "51820");

// Tables that are not the stand-in's, as wg-quick and others leave them.
constexpr const char* kForeignTables = R"(table inet wg-quick-quelta {
  chain preraw { type filter hook prerouting priority -300; }
}
table ip other {
  chain output {
    type filter hook output priority 10; policy accept;
    counter
  }
}
)";

class PfctlStandIn : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipped instead of failed without root, since creating a network namespace needs it.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make a network namespace";
    }
    ASSERT_TRUE(run({"sh", "-c", "command -v nft"}).success) << "nft is not installed";
    // The process id and the test name make the namespace name different for each run and each
    // test; it is cut to 40 characters.
    ns_ = "qpf-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ns_.resize(std::min<std::size_t>(ns_.size(), 40));
    // mkdtemp overwrites the XXXXXX in tmpl's own buffer, so tmpl holds the created directory's
    // path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "quelta-pfctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}).success);
    // Set only once the namespace exists, so TearDown deletes only a namespace that this test
    // created.
    made_ = true;
    // The two foreign tables are loaded before every test, so each test can check that they are
    // left alone.
    std::ofstream(dir_ / "foreign.nft") << kForeignTables;
    const auto loaded = in_ns({"nft", "-f", (dir_ / "foreign.nft").string()});
    ASSERT_TRUE(loaded.success) << loaded.error_output;
  }

  void TearDown() override {
    if (made_) {
      // The result is ignored, so cleanup proceeds after a failed test as well.
      run({"ip", "netns", "del", ns_});
    }
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    std::error_code ec;
    if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
  }

  // When a program cannot be started, returns a default ProcessOutput whose error_output names the
  // program and the reason, so callers read start failures and command failures the same way.
  static ProcessOutput run(const std::vector<std::string>& argv) {
    auto out = quelta::platform::run_process(argv);
    if (!out) {
      ProcessOutput failed;
      failed.error_output = "cannot start " + argv.front() + ": " + out.error();
      return failed;
    }
    return *out;
  }

  ProcessOutput in_ns(std::vector<std::string> argv) const {
    // Prefixes ip netns exec and the namespace name, so the command runs inside the test's
    // namespace.
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return run(argv);
  }

  // The stand-in with ARGS, INPUT on its standard input, inside the namespace.
  ProcessOutput pfctl(const std::vector<std::string>& args, const std::string& input = "") const {
    // Each call truncates and rewrites dir_/input; the shell script takes its first argument as
    // that file's path, shifts it off, and execs QUELTA_PFCTL with the remaining arguments and its
    // stdin redirected from the file; the extra "sh" fills $0.
    std::ofstream(dir_ / "input", std::ios::binary | std::ios::trunc) << input;
    std::vector<std::string> argv = {
        "sh",        "-c", "in=$1; shift; exec \"$@\" <\"$in\"", "sh", (dir_ / "input").string(),
        QUELTA_PFCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    return in_ns(argv);
  }

  // The full ruleset, compared before and after commands to show that nothing else changed.
  std::string ruleset() const { return in_ns({"nft", "list", "ruleset"}).standard_output; }
  std::string our_table() const {
    return in_ns({"nft", "list", "table", "inet", "queltavpn"}).standard_output;
  }
  std::string foreign_tables() const {
    std::string out;
    // Lists the two foreign tables one after the other; their combined text must not change across
    // loads and flushes.
    for (const auto& [family, name] : {std::pair{"inet", "wg-quick-quelta"}, {"ip", "other"}}) {
      out += in_ns({"nft", "list", "table", family, name}).standard_output;
    }
    return out;
  }

  std::string ns_;
  fs::path dir_;
  bool made_ = false;
};

TEST_F(PfctlStandIn, LoadReplacesItsOwnTableWholeAndNothingElse) {
  const auto foreign = foreign_tables();
  ASSERT_FALSE(foreign.empty());

  const auto first = pfctl(kLoad, kRules);
  ASSERT_TRUE(first.success) << first.error_output;
  const auto table = our_table();
  // The listing must show the drop policy, lo0 mapped to "lo", the interface rule, the endpoint
  // rule and the DHCP ports.
  for (const char* line :
       {"type filter hook output priority filter; policy drop;", "oifname \"lo\" accept",
        "oifname \"quelta\" accept", "ip daddr 10.200.1.1 udp dport 51820 accept",
        "udp dport { 67, 68 } accept"}) {
    EXPECT_NE(table.find(line), std::string::npos) << line << " not in\n" << table;
  }

  // The same again gives one table, not two copies; other rules replace the earlier whole.
  ASSERT_TRUE(pfctl(kLoad, kRules).success);
  // Loading identical rules a second time gives an identical listing, not a second copy.
  EXPECT_EQ(our_table(), table);
  // A single trailing newline is accepted here, while "\n\n" is refused in the refusal cases.
  ASSERT_TRUE(pfctl(kLoad, rules("wg7", "10.200.1.9", "443") + "\n").success);
  const auto replaced = our_table();
  EXPECT_EQ(replaced.find("10.200.1.1"), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("\"quelta\""), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("oifname \"wg7\" accept"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("ip daddr 10.200.1.9 udp dport 443 accept"), std::string::npos);
  // The foreign tables come through all three loads unchanged.
  EXPECT_EQ(foreign_tables(), foreign);
}

TEST_F(PfctlStandIn, EnableOnlyWithRulesFlushRemovesOnlyOursDisableTouchesNothing) {
  const auto before = ruleset();
  // Enabling before any rules are loaded fails and says why.
  const auto off = pfctl(kEnable);
  EXPECT_FALSE(off.success);
  EXPECT_NE(off.error_output.find("no kill-switch rules are loaded"), std::string::npos)
      << off.error_output;

  ASSERT_TRUE(pfctl(kLoad, kRules).success);
  EXPECT_TRUE(pfctl(kEnable).success);
  const auto loaded = ruleset();
  EXPECT_TRUE(pfctl(kDisable).success);
  // Disabling leaves the ruleset exactly as it was, with our table still loaded.
  EXPECT_EQ(ruleset(), loaded);

  const auto flushed = pfctl(kFlush);
  EXPECT_TRUE(flushed.success) << flushed.error_output;
  // Flushing takes the ruleset back to its state before the load, with only the foreign tables
  // left.
  EXPECT_EQ(ruleset(), before);
  EXPECT_TRUE(pfctl(kFlush).success) << "an absent table is no error";
  EXPECT_EQ(ruleset(), before);
  // After the flush nothing is loaded, so enabling fails again.
  EXPECT_FALSE(pfctl(kEnable).success);
  EXPECT_TRUE(pfctl(kDisable).success);
  EXPECT_EQ(ruleset(), before);
}

// How rule 5's host and port become the endpoint's rules.
TEST_F(PfctlStandIn, EndpointAddressesAndPorts) {
  struct Case {
    std::string host;
    std::string port;
    std::vector<std::string> lines;
  };
  // The IPv6 host is listed lowercase and compressed under ip6 daddr, a port written as 00443
  // becomes 443, and an empty port gives UDP to the host on any port.
  const std::vector<Case> cases = {
      {"2001:DB8:0:0::1", "51820", {"ip6 daddr 2001:db8::1 udp dport 51820 accept"}},
      // A name resolves when the rules load: localhost from the hosts file.
      {"localhost", "7", {"ip daddr 127.0.0.1 udp dport 7 accept"}},
      // No port after the word: UDP to the host on any port.
      {"10.200.1.1", "", {"meta l4proto udp ip daddr 10.200.1.1 accept"}},
      {"10.200.1.1", "00443", {"ip daddr 10.200.1.1 udp dport 443 accept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " port " + c.port);
    // Each case loads over the previous one; since a load replaces the whole table, only this
    // case's lines are looked for.
    const auto out = pfctl(kLoad, rules("quelta", c.host, c.port));
    ASSERT_TRUE(out.success) << out.error_output;
    const auto table = our_table();
    for (const auto& line : c.lines) {
      EXPECT_NE(table.find(line), std::string::npos) << line << " not in\n" << table;
    }
  }
}

// Each refused run changes nothing, also with the kill switch loaded, and says why.
TEST_F(PfctlStandIn, RefusesEverythingElseAndChangesNothing) {
  // The refusals run with the rules loaded, so before is the loaded ruleset, which every refused
  // run must leave as it is.
  ASSERT_TRUE(pfctl(kLoad, kRules).success);
  const auto before = ruleset();
  const std::string six = kRules;
  // Replaces only the first occurrence of from, so replace("\n", "\r\n") puts a carriage return at
  // the end of rule 1 alone, and replace("51820", "0") makes rule 5 end in "port 0".
  auto replace = [&](const std::string& from, const std::string& to) {
    auto text = six;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string says;
  };
  // Wrong commands and anchors come first, then rule sets of the wrong shape or spacing (a doubled
  // space in rule 5 is refused too), then values that could inject text, then a name that does not
  // resolve, and last an input of 70 KiB against the 64 KiB limit.
  const std::vector<Case> cases = {
      {{}, "", "only the four commands"},
      {{"-a", "com.other", "-f", "-"}, six, "only the anchor com.queltavpn"},
      {{"-a", "com.queltavpn", "-f", "/etc/pf.conf"}, six, "only the four commands"},
      {{"-f", "-"}, six, "only the four commands"},
      {{"-a", "com.queltavpn", "-f", "-", "-E"}, six, "only the four commands"},
      {{"-e"}, "", "only the four commands"},
      {{"-E", "-d"}, "", "only the four commands"},
      {{"-F", "all"}, "", "only the four commands"},
      {{"-a", "com.queltavpn", "-F", "rules"}, "", "only the four commands"},
      {{"-a", "*", "-F", "all"}, "", "only the anchor com.queltavpn"},
      {{"-s", "rules"}, "", "only the four commands"},
      // Rule sets that are not the six shapes.
      {kLoad, "", "the six rules"},
      {kLoad, six.substr(0, six.rfind('\n')), "the six rules"},
      {kLoad, six + "\npass out all", "the six rules"},
      {kLoad, six + "\n\n", "the six rules"},
      {kLoad, replace("\n", "\r\n"), "rule 1"},
      {kLoad, replace("block drop out all", "pass out all"), "rule 2"},
      {kLoad, replace("on lo0 all", "on lo all"), "rule 3"},
      {kLoad, replace("{ 67, 68 }", "{ 67, 68, 53 }"), "rule 6"},
      {kLoad, replace("pass out quick on quelta all", "pass in quick on quelta all"), "rule 4"},
      {kLoad, replace("from any to 10", "from any to  10"), "rule 5"},
      // Values that are not an interface, an address, a host name or a port.
      {kLoad, replace("on quelta all", "on quelta\" accept; drop all"), "rule 4"},
      {kLoad, replace("on quelta all", "on %i all"), "rule 4"},
      {kLoad, replace("on quelta all", "on a234567890123456 all"), "rule 4"},
      {kLoad, replace("10.200.1.1", "10.200.1.1 } accept ; add table ip x"), "rule 5"},
      {kLoad, replace("10.200.1.1", "[::1]"), "rule 5"},
      {kLoad, replace("10.200.1.1", "2001:db8:"), "rule 5"},
      {kLoad, replace("10.200.1.1", "10.1"), "rule 5"},
      {kLoad, replace("10.200.1.1", "-bad.example"), "rule 5"},
      {kLoad, replace("10.200.1.1", ""), "rule 5"},
      {kLoad, replace("51820", "0"), "rule 5 names no port"},
      {kLoad, replace("51820", "65536"), "rule 5 names no port"},
      {kLoad, replace("51820", "-1"), "rule 5 names no port"},
      {kLoad, replace("51820", "51820;"), "rule 5 names no port"},
      {kLoad, replace("51820", "{ 1, 2 }"), "rule 5"},
      // A name that does not resolve loads nothing.
      {kLoad, replace("10.200.1.1", "no-such-host.invalid"), "cannot resolve"},
      {kLoad, std::string(70 * 1024, 'x'), "at most 64 KiB"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) {
      shown += arg + " ";
    }
    // The trace shows the arguments and at most 200 characters of the input, which keeps the 70
    // KiB case readable.
    SCOPED_TRACE("pfctl " + shown + "<<< " + c.input.substr(0, 200));
    const auto out = pfctl(c.args, c.input);
    EXPECT_FALSE(out.success);
    // Every refusal's message starts with "pfctl: " and then must contain the case's reason.
    EXPECT_TRUE(out.error_output.starts_with("pfctl: ")) << out.error_output;
    EXPECT_NE(out.error_output.find(c.says), std::string::npos) << out.error_output;
    // Checked after each case, so every refused run on its own must leave the ruleset unchanged.
    EXPECT_EQ(ruleset(), before);
  }
}

} // namespace
