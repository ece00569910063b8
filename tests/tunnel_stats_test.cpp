/*
 * Tests how TunnelController::stats finds the tunnel's byte counters: it runs ifconfig, picks the
 * interface whose inet line carries the assigned address without its prefix length, then runs
 * netstat -ib -I with that name and reads the received and sent byte columns. The Stats fixture
 * puts fake ifconfig and netstat scripts on PATH that print files under out/ and exit with the
 * status stored beside them, while the FakeTools base records each run's arguments. A controller
 * must be brought up first, through a fake wg-quick that exits 0; one that is not up gives no
 * stats and runs no tool. Other tests call the parsing helpers directly, check the JSON body, and
 * run the netstat script from QUELTA_TOOLS_DIR against the real ifconfig.
 */
#include "platform/process.hpp"
#include "support/fake_tools.hpp"
#include "tunnel.hpp"
#include "tunnel_counters.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A controller that is up (through a fake wg-quick), with fake ifconfig and netstat that
// print prepared outputs and record their arguments.
class Stats : public FakeTools {
protected:
  // The tools directory holds only a wg-quick that succeeds, while the ifconfig and netstat fakes
  // go in bin and each prints out/<tool> and exits with the number in out/<tool>.status.
  void SetUp() override {
    FakeTools::SetUp();
    tools_ = root_ / "tools";
    fs::create_directories(tools_);
    fs::create_directories(root_ / "out");
    write_fake(tools_ / "wg-quick", "wg-quick", "exit 0\n");
    for (const char* tool : {"ifconfig", "netstat"}) {
      const auto out = (root_ / "out" / tool).string();
      write_fake(root_ / "bin" / tool, tool,
                 "cat " + quoted(out) + "\nexit \"$(cat " + quoted(out + ".status") + ")\"\n");
    }
    // Starts with empty outputs and status 0, so each fake finds both of its files before its
    // first run.
    set_outputs("", "");
    // The fakes come before the netstat stand-in.
    fakes_first_ = std::make_unique<ScopedEnv>(
        "PATH", (root_ / "elevate").string() + ":" + (root_ / "bin").string() + ":" +
                    std::string(QUELTA_TOOLS_DIR) + ":" + std::getenv("PATH"));
  }

  // Both tools get the same exit status; the default 0 makes both fakes succeed.
  void set_outputs(const std::string& ifconfig, const std::string& netstat, int status = 0) {
    for (const auto& [tool, text] :
         {std::pair{"ifconfig", ifconfig}, std::pair{"netstat", netstat}}) {
      write_file(root_ / "out" / tool, text, fs::perms(0644));
      write_file(root_ / "out" / (std::string(tool) + ".status"), std::to_string(status),
                 fs::perms(0644));
    }
  }

  // Restores PATH before the base teardown, the reverse of SetUp's order.
  void TearDown() override {
    fakes_first_.reset();
    FakeTools::TearDown();
  }

  // Each address gets its own home directory, named by the part before the first slash, so
  // controllers for different addresses keep separate config files; an address without a slash is
  // used whole.
  std::unique_ptr<TunnelController> controller_up(const std::string& assigned_ip) {
    auto controller = std::make_unique<TunnelController>(
        root_ / "home" / assigned_ip.substr(0, assigned_ip.find('/')) / "quelta.conf",
        std::vector<fs::path>{tools_});
    // A failed up is only flagged by the EXPECT; the controller is returned either way.
    const auto up = controller->up("text\n", ActiveTunnel{"se-1", "Sweden", "key", assigned_ip});
    EXPECT_TRUE(up.has_value());
    return controller;
  }

  // The arguments of each netstat run.
  std::vector<std::vector<std::string>> netstat_runs() const {
    std::vector<std::vector<std::string>> out;
    // Drops the first two recorded entries of each run so only the arguments given to netstat
    // remain, which the tests compare with {"-ib", "-I", name}.
    for (const auto& run : calls("netstat")) {
      out.emplace_back(run.begin() + 2, run.end());
    }
    return out;
  }

  // Passed to each controller as its tool directory list; it holds only wg-quick, so ifconfig and
  // netstat must come from PATH.
  fs::path tools_;
  // Holds the PATH override of elevate, bin, QUELTA_TOOLS_DIR and the inherited PATH, in that
  // order, until TearDown resets it.
  std::unique_ptr<ScopedEnv> fakes_first_;
};

// Header in netstat -ib layout with eleven names, where Ibytes is the seventh and Obytes the
// tenth.
const std::string kNetstatHeader =
    "Name  Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     "
    "Obytes  Coll\n";
const std::string kUtun3 = "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
                           "\tinet 10.64.0.2 --> 10.64.0.2 netmask 0xffffffff\n";
// This row has no Address value, so it has ten fields: 12345 is the fifth from the end and 6789
// the second from the end, the positions the counters are read from.
const std::string kUtun3Row = "utun3 1380  <Link#12>   100 0  12345   90 0   6789   0\n";

TEST_F(Stats, NoRecordRunsNoTool) {
  TunnelController controller(root_ / "home" / "quelta.conf", {tools_});
  EXPECT_EQ(controller.stats(), std::nullopt);
  EXPECT_TRUE(calls("ifconfig").empty());
  EXPECT_TRUE(calls("netstat").empty());
}

// One row of the table below: the address given to up, the outputs of both tools, the interface
// netstat must be asked about, and the expected counts.
struct StatsCase {
  const char* name;
  std::string assigned_ip;
  std::string ifconfig;
  std::string netstat;
  // Name netstat must be run with, or none when netstat must not run at all.
  std::optional<std::string> interface;
  // Expected received and sent bytes, or none when stats must be empty.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
};

TEST_F(Stats, ReadsTheCountersOfTheInterfaceWithTheAddress) {
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  // Linux layout: blocks split by a blank line, space indentation, and an inet line with the
  // address right after "inet ", found here in the second block.
  const std::string debian = "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                             "        inet 192.0.2.10  netmask 255.255.255.0\n"
                             "\n"
                             "quelta: flags=209<UP,POINTOPOINT,RUNNING,NOARP>  mtu 1420\n"
                             "        inet 10.64.0.2  netmask 255.255.255.255  destination "
                             "10.64.0.2\n"
                             "        unspec 00-00-00  txqueuelen 500  (UNSPEC)\n";
  // The address is compared without its prefix length, and an empty one or one that starts with a
  // slash runs no netstat. A line that does not start with a blank names an interface up to its
  // colon, or whole when it has none; an empty line forgets that name, and an inet line before any
  // name is skipped. An inet line counts only when its word is followed by a space or no-break
  // space, not a tab, and the address must match in full, so a different address or an inet6 line
  // fails.
  const std::vector<StatsCase> cases = {
      {"bsd shape", "10.64.0.2/32", kUtun3, kNetstatHeader + kUtun3Row, "utun3",
       Counts{12345, 6789}},
      {"no slash", "10.64.0.2", kUtun3, kNetstatHeader + kUtun3Row, "utun3", Counts{12345, 6789}},
      {"debian shape", "10.64.0.2/32", debian,
       kNetstatHeader + "quelta 1420 <Link#5> 3 0 84 4 0 188 0\n", "quelta", Counts{84, 188}},
      {"empty address", "", kUtun3, kNetstatHeader + kUtun3Row, std::nullopt, std::nullopt},
      {"starts with a slash", "/32", kUtun3, kNetstatHeader + kUtun3Row, std::nullopt,
       std::nullopt},
      {"inet6 only", "10.64.0.2", "utun3: flags=1\n\tinet6 10.64.0.2 prefixlen 64\n",
       kNetstatHeader + kUtun3Row, std::nullopt, std::nullopt},
      {"another address", "10.64.0.20", kUtun3, kNetstatHeader + kUtun3Row, std::nullopt,
       std::nullopt},
      {"inet before any interface", "10.64.0.2",
       "\tinet 10.64.0.2\nutun4: flags=1\n\tinet 10.64.0.2\n",
       "utun4 1380 <Link#4> 1 0 11 2 0 22 0\n", "utun4", Counts{11, 22}},
      {"interface line without colon", "10.64.0.2", "utun5\n\tinet 10.64.0.2\n",
       "utun5 1380 <Link#4> 1 0 11 2 0 22 0\n", "utun5", Counts{11, 22}},
      {"empty line clears the name", "10.64.0.2", "utun6: flags=1\n\n\tinet 10.64.0.2\n",
       "utun6 1380 <Link#4> 1 0 11 2 0 22 0\n", std::nullopt, std::nullopt},
      {"no-break space indents and separates", "10.64.0.2",
       "utun7: flags=1\n\xC2\xA0inet 10.64.0.2\xC2\xA0netmask\n", "utun7 1 2 3 4 5 6 7\n", "utun7",
       Counts{3, 6}},
      {"inet needs a blank", "10.64.0.2", "utun8: flags=1\n\tinet\t10.64.0.2\n",
       "utun8 1 2 3 4 5 6 7\n", std::nullopt, std::nullopt},
      {"crlf", "10.64.0.2", "utun3: flags=1\r\n\tinet 10.64.0.2 netmask 0xffffffff\r\n",
       "Name Mtu\r\nutun3 1380 <Link#12> 100 0 12345 90 0 6789 0\r\n", "utun3",
       Counts{12345, 6789}},
      {"six fields skipped, seven read", "10.64.0.2", kUtun3,
       "utun3 a b c d e\nutun3 x 100 y z 200 w\n", "utun3", Counts{100, 200}},
      {"other names skipped", "10.64.0.2", kUtun3,
       "utun30 1 2 3 4 5 6 7\nUTUN3 1 2 3 4 5 6 7\nutun3 1380 <Link#12> 1 0 5 2 0 6 0\n", "utun3",
       Counts{5, 6}},
      {"dash decides", "10.64.0.2", kUtun3,
       "utun3 1380 <Link#12> 100 0 - 90 0 6789 0\n" + kUtun3Row, "utun3", std::nullopt},
      {"plus sign", "10.64.0.2", kUtun3, "utun3 1380 <Link#12> 1 0 +12 2 0 +0 0\n", "utun3",
       Counts{12, 0}},
      {"largest", "10.64.0.2", kUtun3, "utun3 1380 <Link#12> 1 0 18446744073709551615 2 0 7 0\n",
       "utun3", Counts{18446744073709551615ull, 7}},
      {"too large", "10.64.0.2", kUtun3, "utun3 1380 <Link#12> 1 0 18446744073709551616 2 0 7 0\n",
       "utun3", std::nullopt},
      {"not digits", "10.64.0.2", kUtun3, "utun3 1380 <Link#12> 1 0 1e3 2 0 7 0\n", "utun3",
       std::nullopt},
      {"bare plus", "10.64.0.2", kUtun3, "utun3 1380 <Link#12> 1 0 + 2 0 7 0\n", "utun3",
       std::nullopt},
      {"no row", "10.64.0.2", kUtun3, kNetstatHeader, "utun3", std::nullopt},
  };
  // One controller per address, each up once.
  std::map<std::string, std::unique_ptr<TunnelController>> controllers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the recorded netstat runs so netstat_runs sees only this case's run; ifconfig runs
    // still pile up across cases.
    fs::remove_all(root_ / "calls" / "netstat", ec);
    fs::create_directories(root_ / "calls" / "netstat");
    set_outputs(c.ifconfig, c.netstat);
    // operator[] yields an empty pointer for an address not seen yet, which is then brought up;
    // later cases with that address reuse the controller.
    auto& controller = controllers[c.assigned_ip];
    if (!controller) {
      controller = controller_up(c.assigned_ip);
    }
    // A netstat row counts only when its first field equals the name exactly, case included, and
    // it has at least seven fields; with "utun3 x 100 y z 200 w" that gives 100 and 200. The first
    // such row decides, so a dash there gives none although a good row follows. Each count is
    // unsigned decimal with an optional plus, up to 18446744073709551615; a bare plus, other
    // characters or one more than that give none.
    const auto stats = controller->stats();
    if (c.counts) {
      ASSERT_TRUE(stats.has_value());
      EXPECT_EQ(stats->rx_bytes, c.counts->first);
      EXPECT_EQ(stats->tx_bytes, c.counts->second);
    } else {
      EXPECT_EQ(stats, std::nullopt);
    }
    // Once an interface is found, netstat runs exactly once with it, even when its counts are then
    // refused.
    if (c.interface) {
      EXPECT_EQ(netstat_runs(),
                (std::vector<std::vector<std::string>>{{"-ib", "-I", *c.interface}}));
    } else {
      EXPECT_TRUE(netstat_runs().empty());
    }
  }
}

// Both fakes exit 1 and netstat prints a row with no header, yet the counters are still read from
// that row.
TEST_F(Stats, OutputOfAFailingToolIsStillRead) {
  set_outputs(kUtun3, kUtun3Row, 1);
  const auto stats = controller_up("10.64.0.2/32")->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->rx_bytes, 12345u);
}

// Starting a tool that cannot be run gives no stats, whether that tool is ifconfig or netstat.
TEST_F(Stats, ToolsThatCannotStartGiveNone) {
  set_outputs(kUtun3, kUtun3Row);
  const auto controller = controller_up("10.64.0.2/32");
  {
    // Found first, but no program the system can start: the search ends there.
    const auto broken = root_ / "broken";
    fs::create_directories(broken);
    // Executable file whose bytes are not a program the system can run.
    write_file(broken / "ifconfig",
               std::string("\x7f"
                           "ELF not really",
                           15),
               fs::perms(0755));
    // The recording fakes in bin come after the broken file, so the empty call lists show the
    // search did not go on past it.
    ScopedEnv path("PATH", broken.string() + ":" + (root_ / "bin").string());
    EXPECT_EQ(controller->stats(), std::nullopt);
    EXPECT_TRUE(calls("ifconfig").empty());
    EXPECT_TRUE(calls("netstat").empty());
  }
  // This ifconfig prints the prepared output and leaves a marker; with only this directory on
  // PATH, no netstat can be found.
  const auto only = root_ / "only-ifconfig";
  fs::create_directories(only);
  // Uses full /bin paths because PATH holds nothing else.
  write_file(only / "ifconfig",
             "#!/bin/sh\n/bin/cat " + quoted((root_ / "out" / "ifconfig").string()) +
                 "\n/bin/touch " + quoted((only / "ran").string()) + "\n",
             fs::perms(0755));
  ScopedEnv path("PATH", only.string());
  EXPECT_EQ(controller->stats(), std::nullopt);
  // The marker proves ifconfig ran, so the empty result comes from netstat failing to start.
  EXPECT_TRUE(fs::exists(only / "ran"));
}

TEST(TunnelStatsBody, IsCompact) {
  std::string out;
  // The largest uint64 must come out in full, with no spaces anywhere in the JSON.
  TunnelStats{0, 18446744073709551615ull}.serialize(out);
  EXPECT_EQ(out, R"({"rx_bytes":0,"tx_bytes":18446744073709551615})");
}

// The real ifconfig with the netstat stand-in, on the loopback interface: found also with the
// PATH of a user who is not root, which lacks /usr/sbin and /sbin.
TEST_F(Stats, RealIfconfigAndNetstatStandIn) {
  // QUELTA_TOOLS_DIR comes first so its netstat script is the one found, ahead of any system
  // netstat.
  const std::string first = std::string(QUELTA_TOOLS_DIR) + ":" + (root_ / "elevate").string();
  TunnelController controller(root_ / "home" / "quelta.conf", {tools_});
  // Bringing up a record with a loopback address makes the real ifconfig report lo as the
  // interface.
  ASSERT_TRUE(controller.up("text\n", ActiveTunnel{"lo", "Loopback", "key", "127.0.0.1/8"}));
  for (const char* rest : {":/usr/sbin:/usr/bin:/sbin:/bin", ":/usr/bin:/bin"}) {
    SCOPED_TRACE(rest);
    ScopedEnv path("PATH", first + rest);
    // Traffic can move the kernel counter during the call, so the reported value only has to fall
    // between the readings taken before and after.
    std::uint64_t before = 0;
    std::ifstream("/sys/class/net/lo/statistics/rx_bytes") >> before;
    const auto stats = controller.stats();
    ASSERT_TRUE(stats.has_value()) << "no counters for lo";
    std::uint64_t after = 0;
    std::ifstream("/sys/class/net/lo/statistics/rx_bytes") >> after;
    EXPECT_GE(stats->rx_bytes, before);
    EXPECT_LE(stats->rx_bytes, after);
  }
}

// The script answers only netstat -ib -I with an existing name, printing the header and a row for
// it; an unknown name, one with a path, an empty one, a missing -I, plain -i or an extra option
// exits 1, prints nothing on standard output and writes a message to standard error.
TEST(NetstatStandIn, AnswersOnlyTheBsdForm) {
  ScopedEnv path("PATH", std::string(QUELTA_TOOLS_DIR) + ":" + std::getenv("PATH"));
  const auto lo = platform::run_process({"netstat", "-ib", "-I", "lo"});
  ASSERT_TRUE(lo.has_value());
  EXPECT_TRUE(lo->success);
  std::istringstream lines(lo->standard_output);
  std::string header;
  std::string row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::istringstream header_fields(header);
  std::vector<std::string> names{std::istream_iterator<std::string>(header_fields), {}};
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs",
                                             "Ibytes", "Opkts", "Oerrs", "Obytes", "Coll"}));
  std::istringstream row_fields(row);
  std::vector<std::string> fields{std::istream_iterator<std::string>(row_fields), {}};
  // At least ten fields are required, one fewer than the header names.
  ASSERT_GE(fields.size(), 10u);
  EXPECT_EQ(fields[0], "lo");

  for (const auto& argv : {std::vector<std::string>{"netstat", "-ib", "-I", "quelta-none"},
                           {"netstat", "-ib", "-I", "../lo"},
                           {"netstat", "-ib", "-I", ""},
                           {"netstat", "-ib"},
                           {"netstat", "-i", "-I", "lo"},
                           {"netstat", "-ib", "-I", "lo", "-x"}}) {
    // The last argument labels each case; for the two-argument form that label is "-ib".
    SCOPED_TRACE(argv.back());
    const auto run = platform::run_process(argv);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->standard_output, "");
    EXPECT_FALSE(run->error_output.empty());
  }
}

// The tools' bytes are decoded as UTF-8: an invalid byte becomes U+FFFD, a NUL byte is a valid
// character and stays.
TEST(ToolOutput, DecodesBytesAsUtf8) {
  using namespace std::string_literals;
  const auto block = [](const std::string& name) {
    return name + ": flags=1\n\tinet 10.64.0.2 netmask 0xffffffff\n";
  };
  // The s suffix keeps the NUL inside the name, and the name comes back with the NUL still in it.
  EXPECT_EQ(interface_in_ifconfig(block("utun\0x"s), "10.64.0.2"), "utun\0x"s);
  // The lone 0xFF byte comes back as the three-byte UTF-8 form of U+FFFD.
  EXPECT_EQ(interface_in_ifconfig(block("utun\xFF"), "10.64.0.2"), "utun\xEF\xBF\xBD");
  // The first line starts with a lone UTF-8 lead byte and has only two fields, and "utun3"
  // followed by a NUL is a different name, so only the last row matches; there 7 and 8 are fifth
  // and second from the end.
  const auto counts =
      counters_in_netstat("\xC3 x\nutun3\0 1 2 3 4 5 6\nutun3 1 2 7 4 5 8 9\n"s, "utun3");
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->rx_bytes, 7u);
  EXPECT_EQ(counts->tx_bytes, 8u);
}

} // namespace
} // namespace quelta
