/*
 * Tests render_wg_quick, which turns a private key, a PeerConfigDto and a kill-switch flag into
 * wg-quick config text or a Tunnel error, and also tests strip_host_brackets. The text is an
 * Interface section with optional DNS, MTU and pf rule lines, then a Peer section, with each line
 * ending in a line feed and no carriage return. With the kill switch on, the endpoint is split
 * into host and port for the PostUp rule and refused if it holds shell characters; with it off,
 * the endpoint is copied as given. A line break in any field is refused in both modes.
 */
#include "wireguard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelta {
namespace {

// Private key that must appear as given on the PrivateKey line.
constexpr const char* kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

// Peer with every required field set and no DNS; the MTU and keepalive defaults render no line.
// Each test changes a field from here.
PeerConfigDto plain_peer() {
  PeerConfigDto peer;
  peer.server_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  peer.endpoint = "203.0.113.5:51820";
  peer.assigned_ip = "10.64.0.2/32";
  peer.dns = "";
  peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  return peer;
}

// Splits at line feeds, so "a\nb\n" gives {"a", "b"}; text whose last line has no feed fails the
// EXPECT.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// The rules are printf input with literal backslash-n separators, so the whole rule set stays on
// the one PostUp line: block all outbound traffic, then pass loopback, the tunnel interface that
// wg-quick puts in place of %i, UDP to the endpoint, and UDP ports 67 and 68.
std::string rules_for(const std::string& host, const std::string& port) {
  return "block drop out inet6 all\\nblock drop out all\\npass out quick on lo0 all\\n"
         "pass out quick on %i all\\npass out quick proto udp from any to " +
         host + " port " + port + "\\npass out quick proto udp from any to any port { 67, 68 }";
}

// Even with no allowed IPs, the AllowedIPs line is written, with nothing after "= ".
TEST(RenderWgQuick, EverythingOptionalOffGivesEightLines) {
  auto peer = plain_peer();
  peer.allowed_ips = {};
  const auto text = render_wg_quick(kKey, peer, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string("[Interface]\n"
                               "PrivateKey = ") +
                       kKey +
                       "\n"
                       "Address = 10.64.0.2/32\n"
                       "\n"
                       "[Peer]\n"
                       "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                       "Endpoint = 203.0.113.5:51820\n"
                       "AllowedIPs = \n");
}

TEST(RenderWgQuick, AllLinesInOrderWithKillSwitch) {
  auto peer = plain_peer();
  peer.dns = "10.64.0.1";
  peer.mtu = 1380;
  peer.persistent_keepalive = 25;
  const auto text = render_wg_quick(kKey, peer, true);
  ASSERT_TRUE(text.has_value());
  // PostUp loads the rules into an anchor and enables pf; PreDown flushes that anchor and disables
  // pf.
  const std::vector<std::string> expected = {
      "[Interface]",
      std::string("PrivateKey = ") + kKey,
      "Address = 10.64.0.2/32",
      "DNS = 10.64.0.1",
      "MTU = 1380",
      "PostUp = printf '" + rules_for("203.0.113.5", "51820") +
          "' | pfctl -a com.queltavpn -f - ; pfctl -E",
      "PreDown = pfctl -a com.queltavpn -F all ; pfctl -d",
      "",
      "[Peer]",
      "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
      "Endpoint = 203.0.113.5:51820",
      "AllowedIPs = 0.0.0.0/0, ::/0",
      "PersistentKeepalive = 25",
  };
  EXPECT_EQ(lines_of(*text), expected);
  EXPECT_EQ(text->find('\r'), std::string::npos);
}

struct OptionalCase {
  const char* name;
  std::string dns;
  int mtu;
  int keepalive;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// MTU and keepalive lines appear only for values above zero, so 0 and -1 leave them out and 1
// prints them. A DNS line appears whenever dns is non-empty, even a single space, which gives "DNS
// =  ". Without the kill switch there is never a PostUp or PreDown line.
TEST(RenderWgQuick, OptionalLines) {
  const std::vector<OptionalCase> cases = {
      {"negative", "", -1, -1, {}, {"DNS", "MTU", "PersistentKeepalive"}},
      {"zero", "", 0, 0, {}, {"DNS", "MTU", "PersistentKeepalive"}},
      {"one", "", 1, 1, {"MTU = 1", "PersistentKeepalive = 1"}, {"DNS"}},
      {"blank dns", " ", 0, 0, {"DNS =  "}, {"MTU", "PersistentKeepalive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = plain_peer();
    peer.dns = c.dns;
    peer.mtu = c.mtu;
    peer.persistent_keepalive = c.keepalive;
    const auto text = render_wg_quick(kKey, peer, false);
    ASSERT_TRUE(text.has_value());
    const auto lines = lines_of(*text);
    for (const auto& line : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    for (const auto& key : c.absent) {
      for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with(key)) << line;
      }
    }
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("PostUp") || line.starts_with("PreDown")) << line;
    }
  }
}

struct EndpointCase {
  std::string endpoint;
  std::string host;
  std::string port;
};

// The last colon splits off the port and brackets are stripped from the host; with no colon the
// port is 51820, a trailing colon gives an empty port, and an unbracketed IPv6 address splits at
// its last colon. The Endpoint line keeps the text as given. With no DNS or MTU there are ten
// lines, so PostUp is at index 3 and Endpoint at index 8.
TEST(RenderWgQuick, EndpointSplitFeedsTheRuleOnly) {
  const std::vector<EndpointCase> cases = {
      {"203.0.113.5:51820", "203.0.113.5", "51820"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"203.0.113.5", "203.0.113.5", "51820"},
      {"2001:db8::1", "2001:db8:", "1"},
      {"[[203.0.113.5]]:7", "203.0.113.5", "7"},
      {"203.0.113.5:", "203.0.113.5", ""},
      {"vpn-1.example.net:51820", "vpn-1.example.net", "51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto peer = plain_peer();
    peer.endpoint = c.endpoint;
    const auto text = render_wg_quick(kKey, peer, true);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    const auto lines = lines_of(*text);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[3], "PostUp = printf '" + rules_for(c.host, c.port) +
                            "' | pfctl -a com.queltavpn -f - ; pfctl -E");
    EXPECT_EQ(lines[8], "Endpoint = " + c.endpoint);
  }
}

// With the kill switch off, quotes, semicolons, percent signs and dollar signs pass into the
// Endpoint line unchanged, and no PostUp line is made.
TEST(RenderWgQuick, KillSwitchOffNeverSplitsOrChecksTheEndpoint) {
  auto peer = plain_peer();
  peer.endpoint = "it's a host; rm -rf ~ %:x$y";
  const auto text = render_wg_quick(kKey, peer, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Endpoint = it's a host; rm -rf ~ %:x$y\n"), std::string::npos);
  EXPECT_EQ(text->find("PostUp"), std::string::npos);
}

// With the kill switch on, each endpoint here is refused with a Tunnel error naming the endpoint:
// quotes, spaces, backslashes, percent signs, a port with a sign or trailing letters, stray text
// after a closing bracket, $( ) and backticks.
TEST(RenderWgQuick, RefusesHostileEndpointsWithKillSwitch) {
  for (const std::string endpoint :
       {"203.0.113.5';reboot;'", "203.0.113.5 x:51820", "a\\b:51820", "100%:51820",
        "203.0.113.5:51820x", "203.0.113.5:-1", "[203.0.113.5]]x]:7", "$(id):1", "`id`:1"}) {
    SCOPED_TRACE(endpoint);
    auto peer = plain_peer();
    peer.endpoint = endpoint;
    const auto text = render_wg_quick(kKey, peer, true);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind(), AppError::Kind::Tunnel);
    EXPECT_NE(text.error().detail().find("endpoint"), std::string::npos);
  }
}

// Each field is given an embedded line feed, a trailing carriage return and a lone line feed, with
// the kill switch off and on; every case must fail with a detail naming that field. For
// allowed_ips the bad entry is added after the two good ones.
TEST(RenderWgQuick, RefusesLineBreaksInAnyField) {
  using Setter = void (*)(PeerConfigDto&, const std::string&);
  const std::vector<std::pair<std::string, Setter>> fields = {
      {"server_public_key",
       [](PeerConfigDto& p, const std::string& v) { p.server_public_key = v; }},
      {"endpoint", [](PeerConfigDto& p, const std::string& v) { p.endpoint = v; }},
      {"assigned_ip", [](PeerConfigDto& p, const std::string& v) { p.assigned_ip = v; }},
      {"dns", [](PeerConfigDto& p, const std::string& v) { p.dns = v; }},
      {"allowed_ips", [](PeerConfigDto& p, const std::string& v) { p.allowed_ips.push_back(v); }},
  };
  for (const auto& [name, set] : fields) {
    for (const std::string bad : {"10.0.0.1\nPostUp = id", "10.0.0.1\r", "\n"}) {
      for (bool kill_switch : {false, true}) {
        SCOPED_TRACE(name + (kill_switch ? " kill switch" : ""));
        auto peer = plain_peer();
        set(peer, bad);
        const auto text = render_wg_quick(kKey, peer, kill_switch);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().kind(), AppError::Kind::Tunnel);
        EXPECT_NE(text.error().detail().find(name), std::string::npos) << text.error().detail();
      }
    }
  }
}

// Every bracket of either kind is removed from both ends, matched or not, while inner ones stay:
// "]a[" gives "a", "[][]" gives "", and "a[b]c" is unchanged.
TEST(StripHostBrackets, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[2001:db8::1]", "2001:db8::1"},
      {"[[a]]", "a"},
      {"]a[", "a"},
      {"a[b]c", "a[b]c"},
      {"[][]", ""},
      {"", ""},
      {"[a", "a"},
      {"203.0.113.5", "203.0.113.5"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(strip_host_brackets(in), out) << in;
  }
}

} // namespace
} // namespace quelta
