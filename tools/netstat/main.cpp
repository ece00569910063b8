// Stand-in for BSD netstat on Linux: answers only `netstat -ib -I IF`, printing a header and
// one row in the BSD shape from the interface's counters. They are asked of the kernel over
// rtnetlink, which answers for the network namespace this process runs in; /sys/class/net shows
// the namespace of whoever mounted sysfs instead.
//
// The program runs it every second while a tunnel is up, and here starting a process is what
// costs: so it uses nothing of the C++ run-time library and links to the C library alone, which
// keeps the loader's work and the page faults of each start to those of a C program.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

int refuse() {
  std::fputs("netstat: only `netstat -ib -I INTERFACE` is supported\n", stderr);
  return 1;
}

struct Link {
  int index = 0;
  std::uint32_t mtu = 0;
  // Empty for an interface without a link-layer address (a tunnel).
  char address[3 * 32] = {};
  rtnl_link_stats64 stats{};
};

// sysfs's form: lowercase hex bytes joined by colons, as many as fit.
void hex_address(const unsigned char* bytes, std::size_t size, char (&out)[3 * 32]) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < size && used + 3 < sizeof out; ++i) {
    used += static_cast<std::size_t>(
        std::snprintf(out + used, sizeof out - used, i == 0 ? "%02x" : ":%02x", bytes[i]));
  }
}

void read_attributes(const ifinfomsg* info, int length, Link& link) {
  link.index = info->ifi_index;
  for (auto* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    const auto* data = static_cast<const unsigned char*>(RTA_DATA(attr));
    const auto size = RTA_PAYLOAD(attr);
    switch (attr->rta_type) {
    case IFLA_MTU:
      if (size >= sizeof link.mtu) {
        std::memcpy(&link.mtu, data, sizeof link.mtu);
      }
      break;
    case IFLA_ADDRESS:
      hex_address(data, size, link.address);
      break;
    case IFLA_STATS64:
      std::memcpy(&link.stats, data, std::min<std::size_t>(size, sizeof link.stats));
      break;
    default:
      break;
    }
  }
}

// The interface by name, or the errno that the kernel answered (ENODEV: no such interface).
std::optional<Link> get_link(std::string_view name, int& error) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    ifinfomsg info;
    char attributes[RTA_SPACE(IFNAMSIZ)];
  } request{};
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  auto* attr = reinterpret_cast<rtattr*>(request.attributes);
  attr->rta_type = IFLA_IFNAME;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(attr), name.data(), name.size());
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.info) + RTA_ALIGN(attr->rta_len);

  std::optional<Link> link;
  error = 0;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    error = errno;
  } else {
    alignas(nlmsghdr) char buffer[32768];
    ssize_t n = -1;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      error = errno;
    }
    auto length = static_cast<unsigned int>(n < 0 ? 0 : n);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
         reply = NLMSG_NEXT(reply, length)) {
      if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* answer = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        error = answer->error < 0 ? -answer->error : EPROTO;
        break;
      }
      if (reply->nlmsg_type == RTM_NEWLINK) {
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(reply));
        link.emplace();
        read_attributes(info, static_cast<int>(IFLA_PAYLOAD(reply)), *link);
        break;
      }
    }
    if (!link && error == 0) {
      error = EPROTO;
    }
  }
  ::close(fd);
  return link;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-ib" || std::string_view(argv[2]) != "-I") {
    return refuse();
  }
  const std::string_view name = argv[3];
  int error = 0;
  // The kernel names no interface with an empty name or one this long.
  const auto link = !name.empty() && name.size() < IFNAMSIZ ? get_link(name, error) : std::nullopt;
  if (!link) {
    if (error != 0 && error != ENODEV && error != EINVAL && error != ERANGE) {
      std::fprintf(stderr, "netstat: %s: %s\n", argv[3], std::strerror(error));
    } else {
      std::fprintf(stderr, "netstat: interface %s does not exist\n", argv[3]);
    }
    return 1;
  }
  const auto& s = link->stats;

  std::printf("%-10s %5s %-13s %-17s %12s %5s %14s %12s %5s %14s %5s\n", "Name", "Mtu", "Network",
              "Address", "Ipkts", "Ierrs", "Ibytes", "Opkts", "Oerrs", "Obytes", "Coll");
  // Like BSD, an interface without a link-layer address leaves that column out.
  char network[32];
  std::snprintf(network, sizeof network, "<Link#%d>", link->index);
  std::printf("%-10s %5u %-13s", argv[3], link->mtu, network);
  if (link->address[0] != '\0') {
    std::printf(" %-17s", link->address);
  }
  const auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  std::printf(" %12llu %5llu %14llu %12llu %5llu %14llu %5llu\n", n(s.rx_packets), n(s.rx_errors),
              n(s.rx_bytes), n(s.tx_packets), n(s.tx_errors), n(s.tx_bytes), n(s.collisions));
  return 0;
}
