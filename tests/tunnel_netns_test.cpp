// One real WireGuard tunnel between two network namespaces that the test makes and removes.
// The client end runs the controller inside its namespace (this executable re-runs itself
// there), so nothing in the machine's own namespace changes.
#include "platform/process.hpp"
#include "tunnel.hpp"
#include "wireguard.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quelta {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverEnv = "QUELTA_NETNS_DRIVER";
constexpr const char* kDirEnv = "QUELTA_NETNS_DIR";
const fs::path kSocketDir = "/var/run/wireguard";

// Addresses: the veth link 10.200.1.0/24, the tunnel 10.200.2.0/24.
constexpr const char* kPeerLinkIp = "10.200.1.1";
constexpr const char* kClientLinkIp = "10.200.1.2";
constexpr const char* kPeerTunnelIp = "10.200.2.1";
constexpr const char* kClientTunnelIp = "10.200.2.2";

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

    RUN_OK({"ip", "netns", "add", client_ns_});
    client_made_ = true;
    RUN_OK({"ip", "netns", "add", peer_ns_});
    peer_made_ = true;
    // The veth pair is made inside the client namespace and its far end moved to the peer's.
    RUN_OK({"ip", "-n", client_ns_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
            "netns", peer_ns_});
    for (const auto& [ns, dev, ip] : {std::tuple{client_ns_, "veth0", kClientLinkIp},
                                      std::tuple{peer_ns_, "veth1", kPeerLinkIp}}) {
      RUN_OK({"ip", "-n", ns, "addr", "add", std::string(ip) + "/24", "dev", dev});
      RUN_OK({"ip", "-n", ns, "link", "set", dev, "up"});
      RUN_OK({"ip", "-n", ns, "link", "set", "lo", "up"});
    }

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

  void TearDown() override {
    for (const auto& [ns, made] :
         {std::pair{client_ns_, client_made_}, std::pair{peer_ns_, peer_made_}}) {
      if (!made) {
        continue;
      }
      stop_processes_in(ns);
      run({"ip", "netns", "del", ns});
    }
    std::error_code ec;
    if (peer_made_) {
      fs::remove(kSocketDir / (peer_if_ + ".sock"), ec);
    }
    if (client_made_ && !socket_is_live(kSocketDir / "quelta.sock")) {
      fs::remove(kSocketDir / "quelta.sock", ec);
    }
    if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
  }

  // Ends what runs inside a namespace of ours (the wireguard-go daemons), by process id.
  static void stop_processes_in(const std::string& ns) {
    for (int round = 0; round < 2; ++round) {
      std::istringstream pids(run({"ip", "netns", "pids", ns}).standard_output);
      bool any = false;
      for (pid_t pid; pids >> pid;) {
        any = true;
        ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
      }
      if (!any) {
        return;
      }
      for (int i = 0; i < 20 && !run({"ip", "netns", "pids", ns}).standard_output.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  // Runs the driver below inside the client namespace, with the stand-ins first on PATH.
  platform::ProcessOutput drive(const std::string& mode) {
    return run(
        {"ip", "netns", "exec", client_ns_, "env", std::string(kDriverEnv) + "=" + mode,
         std::string(kDirEnv) + "=" + dir_.string(),
         "PATH=" + std::string(QUELTA_TOOLS_DIR) + ":" + std::getenv("PATH") + ":/usr/sbin:/sbin",
         exe_.string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=RealTunnelDriver.DISABLED_Run"});
  }

  fs::path exe_;
  fs::path dir_;
  std::string client_ns_;
  std::string peer_ns_;
  std::string peer_if_;
  bool client_made_ = false;
  bool peer_made_ = false;
};

TEST_F(RealTunnel, ConnectPingReadCountersDisconnect) {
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

TEST_F(RealTunnel, KillSwitchFailsWithoutPfctlAndLeavesNoInterface) {
  const auto out = drive("kill-switch");
  ASSERT_TRUE(out.success) << out.standard_output << out.error_output;
  // The hook that loads the rules is what fails.
  const auto failure = read_file(dir_ / "result");
  EXPECT_NE(failure.find("pfctl"), std::string::npos) << failure;
  EXPECT_FALSE(interface_exists(client_ns_, "quelta"));
  // wireguard-go ends once its interface is gone; a leftover socket would block the next run.
  for (int i = 0; i < 50 && fs::exists(kSocketDir / "quelta.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(kSocketDir / "quelta.sock"));
}

// The client's side, run by RealTunnel inside the client namespace only.
TEST(RealTunnelDriver, DISABLED_Run) {
  const char* mode = std::getenv(kDriverEnv);
  const char* dir_env = std::getenv(kDirEnv);
  if (mode == nullptr || dir_env == nullptr) {
    GTEST_SKIP() << "runs only inside the namespace that RealTunnel makes";
  }
  const fs::path dir = dir_env;
  const bool kill_switch = std::string_view(mode) == "kill-switch";

  PeerConfigDto peer;
  peer.server_public_key = read_file(dir / "peer.pub");
  peer.endpoint = std::string(kPeerLinkIp) + ":51820";
  peer.assigned_ip = std::string(kClientTunnelIp) + "/32";
  peer.dns = "";
  peer.allowed_ips = {"10.200.2.0/24"};
  const auto text = render_wg_quick(read_file(dir / "client.key"), peer, kill_switch);
  ASSERT_TRUE(text.has_value());

  // The bundle's tools folder beside this executable holds Debian's wg-quick.
  TunnelController controller(dir / ".queltavpn" / "quelta.conf");
  const auto up =
      controller.up(*text, ActiveTunnel{"se-1", "Test peer", "client-key", peer.assigned_ip});

  if (kill_switch) {
    ASSERT_FALSE(up.has_value()) << "a kill switch without pfctl came up";
    EXPECT_EQ(up.error().kind(), AppError::Kind::Tunnel);
    EXPECT_TRUE(up.error().detail().starts_with("wg-quick up failed: ")) << up.error().detail();
    EXPECT_FALSE(controller.status().connected);
    EXPECT_FALSE(run({"ip", "link", "show", "dev", "quelta"}).success);
    write_file(dir / "result", up.error().detail());
    (void)controller.down();
    return;
  }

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

  // The first packet waits for the handshake; a lost one is retried, a few times at most.
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    answered = run({"ping", "-c", "1", "-W", "5", kPeerTunnelIp}).success;
  }
  ASSERT_TRUE(answered) << "no answer from the peer through the tunnel";

  const auto stats = controller.stats();
  ASSERT_TRUE(stats.has_value()) << run({"ifconfig"}).standard_output
                                 << run({"netstat", "-ib", "-I", "quelta"}).standard_output;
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
