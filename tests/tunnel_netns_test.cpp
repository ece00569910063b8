// One fixture and its re-run driver serve every case here, hence one file past 400 lines.
// One real WireGuard tunnel between two network namespaces that the test makes and removes.
// The client end runs the controller inside its namespace (this executable re-runs itself
// there), so nothing in the machine's own namespace changes.
#include "platform/process.hpp"
#include "tunnel.hpp"
#include "wireguard.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverEnv = "QUELTA_NETNS_DRIVER";
constexpr const char* kDirEnv = "QUELTA_NETNS_DIR";
constexpr const char* kPeerEnv = "QUELTA_NETNS_PEER";
const fs::path kSocketDir = "/var/run/wireguard";

// Addresses: the veth link 10.200.1.0/24, the tunnel 10.200.2.0/24, and a neighbour that the
// client reaches over a second veth link, 10.200.3.0/24, not through the tunnel.
constexpr const char* kPeerLinkIp = "10.200.1.1";
constexpr const char* kClientLinkIp = "10.200.1.2";
constexpr const char* kPeerTunnelIp = "10.200.2.1";
constexpr const char* kClientTunnelIp = "10.200.2.2";
constexpr const char* kNeighbourIp = "10.200.3.1";
constexpr const char* kClientNeighbourIp = "10.200.3.2";
constexpr int kKillSwitchCycles = 20;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

platform::ProcessOutput run(const std::vector<std::string>& argv) {
  auto result = platform::run_process(argv);
  if (!result) {
    platform::ProcessOutput failed;
    failed.error_output = "cannot start " + argv.front() + ": " + result.error();
    return failed;
  }
  return *result;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    out += (out.empty() ? "" : " ") + arg;
  }
  return out;
}

#define RUN_OK(...)                                                                                \
  do {                                                                                             \
    const std::vector<std::string> argv_ = __VA_ARGS__;                                            \
    const auto out_ = run(argv_);                                                                  \
    ASSERT_TRUE(out_.success) << joined(argv_) << "\n"                                             \
                              << out_.standard_output << out_.error_output;                        \
  } while (false)

// A WireGuard key pair in the tools' Base64 form.
std::pair<std::string, std::string> key_pair() {
  unsigned char secret[crypto_scalarmult_SCALARBYTES];
  unsigned char pub[crypto_scalarmult_BYTES];
  randombytes_buf(secret, sizeof secret);
  crypto_scalarmult_base(pub, secret);
  auto base64 = [](const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  auto pair = std::pair{base64(secret, sizeof secret), base64(pub, sizeof pub)};
  sodium_memzero(secret, sizeof secret);
  return pair;
}

bool socket_is_live(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

bool interface_exists(const std::string& ns, const std::string& name) {
  return run({"ip", "-n", ns, "link", "show", "dev", name}).success;
}

// The veth pair, made in the client namespace (reached through `client_ip`, an `ip` command
// line) with its far end moved to the peer's, and both ends addressed and up.
std::vector<std::vector<std::string>> link_to_peer(const std::vector<std::string>& client_ip,
                                                   const std::string& peer_ns) {
  const auto client = [&](std::vector<std::string> args) {
    args.insert(args.begin(), client_ip.begin(), client_ip.end());
    return args;
  };
  return {
      client({"link", "set", "lo", "up"}),
      client({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", peer_ns}),
      client({"addr", "add", std::string(kClientLinkIp) + "/24", "dev", "veth0"}),
      client({"link", "set", "veth0", "up"}),
      {"ip", "-n", peer_ns, "addr", "add", std::string(kPeerLinkIp) + "/24", "dev", "veth1"},
      {"ip", "-n", peer_ns, "link", "set", "veth1", "up"}};
}

// The kernel's byte counters of an interface of this namespace, over netlink through `ip`.
std::optional<TunnelStats> kernel_counters(const std::string& name) {
  const auto out = run({"ip", "-j", "-s", "link", "show", "dev", name});
  boost::system::error_code ec;
  const auto links = boost::json::parse(out.standard_output, ec);
  if (ec || !links.is_array() || links.as_array().empty()) {
    return std::nullopt;
  }
  const auto* stats = links.as_array()[0].as_object().if_contains("stats64");
  if (stats == nullptr) {
    return std::nullopt;
  }
  return TunnelStats{stats->at("rx").at("bytes").to_number<std::uint64_t>(),
                     stats->at("tx").at("bytes").to_number<std::uint64_t>()};
}

class RealTunnel : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create network namespaces";
    }
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
      GTEST_SKIP() << "no usable /dev/net/tun: " << std::strerror(errno);
    }
    ::close(tun);
    ASSERT_EQ(sodium_init() >= 0, true);

    exe_ = fs::read_symlink("/proc/self/exe");
    ASSERT_TRUE(fs::exists(exe_.parent_path() / "resources/macos/wg-quick"))
        << "Debian's wg-quick is not linked into resources/macos: install wireguard-tools and "
           "wireguard-go, then configure again";
    for (const char* tool : {"ip", "ping", "wireguard-go", "wg", "ifconfig"}) {
      ASSERT_TRUE(run({"sh", "-c", std::string("command -v ") + tool}).success)
          << tool << " is not installed";
    }
    // The client end is always named quelta, and its control socket is shared by all
    // namespaces: a live one belongs to someone else.
    const auto client_socket = kSocketDir / "quelta.sock";
    ASSERT_FALSE(socket_is_live(client_socket))
        << "a wireguard-go interface named quelta is already running on this machine";
    std::error_code ec;
    fs::remove(client_socket, ec);

    const std::string id = std::to_string(::getpid());
    client_ns_ = "qtun-c-" + id;
    peer_ns_ = "qtun-p-" + id;
    peer_if_ = "qtp" + id;
    std::string tmpl = (fs::temp_directory_path() / "quelta-netns-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;

    RUN_OK({"ip", "netns", "add", peer_ns_});
    peer_made_ = true;
    RUN_OK({"ip", "-n", peer_ns_, "link", "set", "lo", "up"});

    const auto [client_private, client_public] = key_pair();
    const auto [peer_private, peer_public] = key_pair();
    write_file(dir_ / "client.key", client_private);
    write_file(dir_ / "peer.pub", peer_public);
    const auto peer_conf = dir_ / (peer_if_ + ".conf");
    write_file(peer_conf, "[Interface]\nPrivateKey = " + peer_private +
                              "\nListenPort = 51820\nAddress = " + kPeerTunnelIp +
                              "/24\n\n[Peer]\nPublicKey = " + client_public +
                              "\nAllowedIPs = " + kClientTunnelIp + "/32\n");
    fs::permissions(peer_conf, fs::perms(0600));
    RUN_OK({"ip", "netns", "exec", peer_ns_, "wg-quick", "up", peer_conf.string()});
  }

  // A named client namespace, linked to the peer's.
  void make_client_namespace() {
    RUN_OK({"ip", "netns", "add", client_ns_});
    client_made_ = true;
    for (const auto& argv : link_to_peer({"ip", "-n", client_ns_}, peer_ns_)) {
      RUN_OK(argv);
    }
  }

  void TearDown() override {
    for (const auto& [ns, made] :
         {std::pair{client_ns_, client_made_}, std::pair{peer_ns_, peer_made_}}) {
      if (!made) {
        continue;
      }
      stop_processes([&] { return pids_in_named(ns); });
      run({"ip", "netns", "del", ns});
    }
    // The unnamed namespace ends with its last process; never this one's.
    std::error_code own_ec;
    const auto own = fs::read_symlink("/proc/self/ns/net", own_ec).string();
    if (const auto unnamed = dir_.empty() ? "" : read_file(dir_ / "netns");
        !unnamed.empty() && !own_ec && unnamed != own) {
      stop_processes([&] { return pids_in_unnamed(unnamed); });
    }
    std::error_code ec;
    if (peer_made_) {
      fs::remove(kSocketDir / (peer_if_ + ".sock"), ec);
    }
    if ((client_made_ || unshared_) && !socket_is_live(kSocketDir / "quelta.sock")) {
      fs::remove(kSocketDir / "quelta.sock", ec);
    }
    if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
  }

  static std::vector<pid_t> pids_in_named(const std::string& ns) {
    std::istringstream pids(run({"ip", "netns", "pids", ns}).standard_output);
    return {std::istream_iterator<pid_t>(pids), {}};
  }

  // The processes whose network namespace is `ns` (as /proc/PID/ns/net names it).
  static std::vector<pid_t> pids_in_unnamed(const std::string& ns) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::error_code link_ec;
      if (fs::read_symlink(entry.path() / "ns" / "net", link_ec).string() == ns && !link_ec) {
        pids.push_back(std::stoi(name));
      }
    }
    return pids;
  }

  // Ends what runs inside a namespace of ours (the wireguard-go daemons), by process id.
  template <class Lister> static void stop_processes(Lister pids_in) {
    for (int round = 0; round < 2; ++round) {
      const auto pids = pids_in();
      if (pids.empty()) {
        return;
      }
      for (const pid_t pid : pids) {
        ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
      }
      for (int i = 0; i < 20 && !pids_in().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  std::vector<std::string> driver_command(const std::string& mode) const {
    return {"env",
            std::string(kDriverEnv) + "=" + mode,
            std::string(kDirEnv) + "=" + dir_.string(),
            std::string(kPeerEnv) + "=" + peer_ns_,
            "PATH=" + std::string(QUELTA_TOOLS_DIR) + ":" + std::getenv("PATH") +
                ":/usr/sbin:/sbin",
            exe_.string(),
            "--gtest_also_run_disabled_tests",
            "--gtest_filter=RealTunnelDriver.DISABLED_Run"};
  }

  // Runs the driver below inside the named client namespace, where `ip netns exec` has mounted
  // a sysfs of that namespace.
  platform::ProcessOutput drive(const std::string& mode) {
    auto argv = driver_command(mode);
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_ns_});
    return run(argv);
  }

  // Runs the driver in a namespace of its own, as `unshare --net` makes it: sysfs still shows
  // the namespace of whoever mounted it.
  platform::ProcessOutput drive_unshared() {
    unshared_ = true;
    auto argv = driver_command("unshared");
    argv.insert(argv.begin(), {"unshare", "--net", "--"});
    return run(argv);
  }

  fs::path exe_;
  fs::path dir_;
  std::string client_ns_;
  std::string peer_ns_;
  std::string peer_if_;
  bool client_made_ = false;
  bool unshared_ = false;
  bool peer_made_ = false;
};

TEST_F(RealTunnel, ConnectPingReadCountersDisconnect) {
  make_client_namespace();
  const auto out = drive("connect");
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
  std::istringstream counts(read_file(dir_ / "result"));
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  ASSERT_TRUE(counts >> rx >> tx) << out.standard_output;
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
  EXPECT_FALSE(interface_exists(client_ns_, "quelta"));
}

// What `dev run` does as root: the program in a namespace of its own under the machine's sysfs.
TEST_F(RealTunnel, CountersOfTheProgramsOwnNamespaceUnderAnotherSysfs) {
  const auto out = drive_unshared();
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
  std::istringstream counts(read_file(dir_ / "result"));
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  ASSERT_TRUE(counts >> rx >> tx) << out.standard_output;
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
}

// With the box ticked: only the tunnel, the endpoint and DHCP get out until the disconnect.
TEST_F(RealTunnel, KillSwitchLetsOnlyTheTunnelOutUntilDisconnect) {
  make_client_namespace();
  const auto out = drive("kill-switch");
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
  EXPECT_FALSE(interface_exists(client_ns_, "quelta"));
}

// The interface deleted behind the program's back: still blocked, until the disconnect.
TEST_F(RealTunnel, KillSwitchHoldsAfterADropAndGoesWithTheDisconnect) {
  make_client_namespace();
  const auto out = drive("drop");
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
}

TEST_F(RealTunnel, KillSwitchCyclesLeaveTheRulesetAsItWas) {
  make_client_namespace();
  const auto out = drive("cycles");
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
}

// What gets out of the client's namespace, seen from inside it. A packet that the kill switch
// drops is refused at its send (EPERM), so a blocked send needs no waiting.
sockaddr_storage udp_address(const std::string& ip, std::uint16_t port, unsigned scope = 0) {
  sockaddr_storage out{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  }
  return out;
}

// 0 when one datagram went out, else the send's errno.
int send_udp(const std::string& ip, std::uint16_t port, unsigned scope = 0) {
  const auto to = udp_address(ip, port, scope);
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  const auto length = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const int sent =
      ::sendto(fd, "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), length) == 5 ? 0 : errno;
  ::close(fd);
  return sent;
}

// A UDP socket bound to PORT in another namespace, made by a thread that enters it.
int udp_listener_in(const std::string& ns, std::uint16_t port) {
  int fd = -1;
  std::thread([&] {
    const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) {
      return;
    }
    ::close(ns_fd);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto any = udp_address("0.0.0.0", port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Whether a datagram has come; the bound only keeps a lost one from hanging the test.
bool received(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buffer[16];
  return ::poll(&p, 1, 10000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

bool pings(const std::string& target) {
  return run({"ping", target.find(':') == std::string::npos ? "-4" : "-6", "-c", "1", "-W", "5",
              target})
      .success;
}

bool kill_switch_loaded() {
  return run({"nft", "list", "table", "inet", "queltavpn"}).success;
}

// The neighbour beyond a second veth link, in the peer's namespace but never through the tunnel,
// with an IPv4 address and its IPv6 link-local one (usable at once: no duplicate detection).
struct Neighbour {
  std::string ip6;
  unsigned scope = 0;
  std::string ip6_target() const { return ip6 + "%veth2"; }
};

Neighbour make_neighbour(const std::string& peer_ns) {
  Neighbour n;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "veth2", "type", "veth", "peer", "name", "veth3", "netns", peer_ns},
      {"sh", "-c", "echo 0 >/proc/sys/net/ipv6/conf/veth2/accept_dad"},
      {"ip", "netns", "exec", peer_ns, "sh", "-c",
       "echo 0 >/proc/sys/net/ipv6/conf/veth3/accept_dad"},
      {"ip", "addr", "add", std::string(kClientNeighbourIp) + "/24", "dev", "veth2"},
      {"ip", "link", "set", "veth2", "up"},
      {"ip", "-n", peer_ns, "addr", "add", std::string(kNeighbourIp) + "/24", "dev", "veth3"},
      {"ip", "-n", peer_ns, "link", "set", "veth3", "up"}};
  for (const auto& argv : steps) {
    const auto out = run(argv);
    EXPECT_TRUE(out.success) << joined(argv) << "\n" << out.error_output;
  }
  const auto shown = run({"ip", "-n", peer_ns, "-j", "-6", "addr", "show", "dev", "veth3"});
  boost::system::error_code ec;
  const auto links = boost::json::parse(shown.standard_output, ec);
  if (!ec && links.is_array() && !links.as_array().empty()) {
    for (const auto& info : links.as_array()[0].as_object().at("addr_info").as_array()) {
      if (info.as_object().at("scope") == "link") {
        n.ip6 = info.as_object().at("local").as_string().c_str();
      }
    }
  }
  n.scope = ::if_nametoindex("veth2");
  EXPECT_FALSE(n.ip6.empty()) << shown.standard_output;
  return n;
}

void expect_neighbour_blocked(const Neighbour& n) {
  EXPECT_EQ(send_udp(kNeighbourIp, 9), EPERM);
  EXPECT_EQ(send_udp(n.ip6, 9, n.scope), EPERM);
  EXPECT_FALSE(pings(kNeighbourIp));
  EXPECT_FALSE(pings(n.ip6_target()));
  // The endpoint's host on another port than the endpoint's.
  EXPECT_EQ(send_udp(kPeerLinkIp, 9), EPERM);
}

void expect_neighbour_open(const Neighbour& n) {
  EXPECT_TRUE(pings(kNeighbourIp));
  EXPECT_TRUE(pings(n.ip6_target()));
  EXPECT_EQ(send_udp(kNeighbourIp, 9), 0);
  EXPECT_EQ(send_udp(n.ip6, 9, n.scope), 0);
}

bool ping_through_tunnel() {
  // The first packet waits for the handshake; a lost one is retried, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (run({"ping", "-c", "1", "-W", "5", kPeerTunnelIp}).success) {
      return true;
    }
  }
  return false;
}

// The client's side, run by RealTunnel inside the client namespace only.
TEST(RealTunnelDriver, DISABLED_Run) {
  const char* mode_env = std::getenv(kDriverEnv);
  const char* dir_env = std::getenv(kDirEnv);
  const char* peer_ns = std::getenv(kPeerEnv);
  if (mode_env == nullptr || dir_env == nullptr || peer_ns == nullptr) {
    GTEST_SKIP() << "runs only inside the namespace that RealTunnel makes";
  }
  const fs::path dir = dir_env;
  const std::string_view mode = mode_env;
  const bool kill_switch = mode == "kill-switch" || mode == "drop" || mode == "cycles";
  if (mode == "unshared") {
    std::error_code ec;
    write_file(dir / "netns", fs::read_symlink("/proc/self/ns/net", ec).string());
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& argv : link_to_peer({"ip"}, peer_ns)) {
      RUN_OK(argv);
    }
  }

  PeerConfigDto peer;
  peer.server_public_key = read_file(dir / "peer.pub");
  peer.endpoint = std::string(kPeerLinkIp) + ":51820";
  peer.assigned_ip = std::string(kClientTunnelIp) + "/32";
  peer.dns = "";
  // The cycles take a default route, so that wg-quick's own tables come and go beside ours.
  peer.allowed_ips = {mode == "cycles" ? "0.0.0.0/0" : "10.200.2.0/24"};
  const auto text = render_wg_quick(read_file(dir / "client.key"), peer, kill_switch);
  ASSERT_TRUE(text.has_value());

  // The bundle's tools folder beside this executable holds Debian's wg-quick.
  TunnelController controller(dir / ".queltavpn" / "quelta.conf");
  const ActiveTunnel tunnel{"se-1", "Test peer", "client-key", peer.assigned_ip};

  if (mode == "cycles") {
    RUN_OK({"nft", "add", "table", "inet", "someone-else"});
    const auto before = run({"nft", "list", "ruleset"}).standard_output;
    for (int cycle = 0; cycle < kKillSwitchCycles; ++cycle) {
      const auto up = controller.up(*text, tunnel);
      ASSERT_TRUE(up.has_value()) << "cycle " << cycle << ": " << up.error().message();
      ASSERT_TRUE(kill_switch_loaded()) << "cycle " << cycle;
      const auto down = controller.down();
      ASSERT_TRUE(down.has_value()) << "cycle " << cycle << ": " << down.error().message();
    }
    EXPECT_EQ(run({"nft", "list", "ruleset"}).standard_output, before);
    EXPECT_FALSE(run({"ip", "link", "show", "dev", "quelta"}).success);
    return;
  }

  std::optional<Neighbour> neighbour;
  if (kill_switch) {
    neighbour = make_neighbour(peer_ns);
    expect_neighbour_open(*neighbour);
  }

  const auto up = controller.up(*text, tunnel);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  struct Down {
    TunnelController& controller;
    bool done = false;
    ~Down() {
      if (!done) {
        (void)controller.down();
      }
    }
  } guard{controller};
  EXPECT_TRUE(controller.status().connected);
  EXPECT_TRUE(run({"ip", "link", "show", "dev", "quelta"}).success);
  ASSERT_TRUE(ping_through_tunnel()) << "no answer from the peer through the tunnel";

  if (kill_switch) {
    EXPECT_TRUE(kill_switch_loaded());
    expect_neighbour_blocked(*neighbour);
    if (mode == "kill-switch") {
      // DHCP's two ports, to the neighbour, and the endpoint itself.
      for (const std::uint16_t port : {67, 68}) {
        const int listener = udp_listener_in(peer_ns, port);
        ASSERT_GE(listener, 0);
        EXPECT_EQ(send_udp(kNeighbourIp, port), 0) << port;
        EXPECT_TRUE(received(listener)) << port;
        ::close(listener);
      }
      EXPECT_EQ(send_udp(kPeerLinkIp, 51820), 0);
    } else {
      RUN_OK({"ip", "link", "del", "quelta"});
      EXPECT_TRUE(kill_switch_loaded());
      expect_neighbour_blocked(*neighbour);
    }
    guard.done = true;
    const auto down = controller.down();
    ASSERT_TRUE(down.has_value()) << down.error().message();
    EXPECT_FALSE(kill_switch_loaded());
    EXPECT_FALSE(fs::exists(controller.config_path()));
    expect_neighbour_open(*neighbour);
    return;
  }

  if (mode == "unshared") {
    ASSERT_FALSE(fs::exists("/sys/class/net/quelta"))
        << "sysfs shows this namespace: nothing tells its counters from another's";
  }
  // Read between two readings of the kernel's own, until nothing moved in between.
  std::optional<TunnelStats> before;
  std::optional<TunnelStats> stats;
  std::optional<TunnelStats> after;
  for (int attempt = 0; attempt < 5; ++attempt) {
    before = kernel_counters("quelta");
    stats = controller.stats();
    after = kernel_counters("quelta");
    ASSERT_TRUE(before && after) << run({"ip", "-j", "-s", "link", "show"}).standard_output;
    if (before->rx_bytes == after->rx_bytes && before->tx_bytes == after->tx_bytes) {
      break;
    }
  }
  ASSERT_TRUE(stats.has_value()) << run({"ifconfig"}).standard_output
                                 << run({"netstat", "-ib", "-I", "quelta"}).standard_output;
  EXPECT_GE(stats->rx_bytes, before->rx_bytes);
  EXPECT_LE(stats->rx_bytes, after->rx_bytes);
  EXPECT_GE(stats->tx_bytes, before->tx_bytes);
  EXPECT_LE(stats->tx_bytes, after->tx_bytes);
  write_file(dir / "result",
             std::to_string(stats->rx_bytes) + " " + std::to_string(stats->tx_bytes) + "\n");

  guard.done = true;
  const auto down = controller.down();
  ASSERT_TRUE(down.has_value()) << down.error().message();
  EXPECT_FALSE(controller.status().connected);
  EXPECT_FALSE(fs::exists(controller.config_path()));
  EXPECT_FALSE(run({"ip", "link", "show", "dev", "quelta"}).success);
}

} // namespace
} // namespace quelta
