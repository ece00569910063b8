// Stand-in for macOS's packet-filter control on Linux. It accepts only what the kill switch's
// hook lines run, and enforces the same policy with nftables in one table of its own:
//   pfctl -a com.queltavpn -f -      load the six rules from standard input
//   pfctl -E                         succeed only while those rules are loaded
//   pfctl -a com.queltavpn -F all    remove them (none loaded is fine)
//   pfctl -d                         nothing: there is no global filter to switch off here
// Anything else is refused and changes nothing.
#include "batch.hpp"
#include "rules.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace quelta::pfctl;

// Well above the six rules with the longest host name.
constexpr std::size_t kMaxInput = 64 * 1024;

int refuse(std::string_view why) {
  std::fprintf(stderr, "pfctl: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

int usage(std::string_view why) {
  refuse(why);
  std::fprintf(stderr,
               "usage: pfctl -a %.*s -f -   |   pfctl -E   |   pfctl -a %.*s -F all   |   "
               "pfctl -d\n",
               static_cast<int>(kAnchor.size()), kAnchor.data(), static_cast<int>(kAnchor.size()),
               kAnchor.data());
  return 2;
}

// Sends REQUEST to nftables and reads its answers: 0 when the kernel took every message, else
// the first error it gave (a positive errno). A refused batch is not answered message by
// message (a refused sender gets one answer in all), so the first error ends the wait.
int talk(Batch& request) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) {
    return errno;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; the bound only keeps a broken kernel from hanging the hook.
  const timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto& bytes = request.bytes();
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(bytes.size())) {
    return errno != 0 ? errno : EIO;
  }
  alignas(nlmsghdr) unsigned char buffer[16384];
  for (unsigned left = request.answers(); left > 0;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN ? ETIMEDOUT : errno;
    }
    auto len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != NLMSG_ERROR) {
        continue;
      }
      const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (answer->error != 0) {
        return -answer->error;
      }
      if (--left == 0) {
        break;
      }
    }
  }
  return 0;
}

std::uint32_t first_seq() {
  return static_cast<std::uint32_t>(::time(nullptr));
}

std::optional<std::string> read_input() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxInput) {
        return std::nullopt;
      }
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The host's addresses now, as pf resolves a name when its rules load.
std::optional<Addresses> resolve(const RuleSet& rules, std::string& why) {
  if (auto literal = literal_addresses(rules)) {
    return literal;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(rules.host.c_str(), nullptr, &hints, &found); rc != 0) {
    why = "cannot resolve " + rules.host + ": " + ::gai_strerror(rc);
    return std::nullopt;
  }
  std::set<std::string> v4;
  std::set<std::string> v6;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    if (a->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text,
                    sizeof text) != nullptr) {
      v4.insert(text);
    } else if (a->ai_family == AF_INET6 &&
               ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                           text, sizeof text) != nullptr) {
      v6.insert(text);
    }
  }
  ::freeaddrinfo(found);
  if (v4.empty() && v6.empty()) {
    why = "no address for " + rules.host;
    return std::nullopt;
  }
  return Addresses{{v4.begin(), v4.end()}, {v6.begin(), v6.end()}};
}

int load() {
  const auto input = read_input();
  if (!input) {
    return refuse("cannot read the rules from standard input (at most 64 KiB)");
  }
  const auto rules = read_rules(*input);
  if (!rules) {
    return refuse(rules.error() + "; nothing loaded");
  }
  std::string why;
  const auto endpoint = resolve(*rules, why);
  if (!endpoint) {
    return refuse(why + "; nothing loaded");
  }
  auto batch = load_batch(*rules, *endpoint, first_seq());
  if (const int error = talk(batch); error != 0) {
    return refuse(std::string("nftables did not load the rules: ") + std::strerror(error) +
                  "; nothing loaded");
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  using Args = std::vector<std::string_view>;
  if (args == Args{"-a", kAnchor, "-f", "-"}) {
    return load();
  }
  if (args == Args{"-E"}) {
    auto request = get_table_request(first_seq());
    if (const int error = talk(request); error == ENOENT) {
      return refuse("no kill-switch rules are loaded (no nftables table " + std::string(kTable) +
                    "); the filter stays off");
    } else if (error != 0) {
      return refuse(std::string("cannot ask nftables for the kill-switch rules: ") +
                    std::strerror(error));
    }
    return 0;
  }
  if (args == Args{"-a", kAnchor, "-F", "all"}) {
    auto batch = flush_batch(first_seq());
    if (const int error = talk(batch); error != 0) {
      return refuse(std::string("nftables did not remove the kill-switch rules: ") +
                    std::strerror(error));
    }
    return 0;
  }
  if (args == Args{"-d"}) {
    return 0;
  }
  if (args.size() >= 2 && args[0] == "-a" && args[1] != kAnchor) {
    return usage("only the anchor " + std::string(kAnchor) + " is supported");
  }
  return usage("only the four commands of the kill switch are supported");
}
