// Stand-in for BSD netstat on Linux: answers only `netstat -ib -I IF`, printing a header and
// one row in the BSD shape from the interface's counters. They are asked of the kernel over
// rtnetlink, which answers for the network namespace this process runs in; /sys/class/net shows
// the namespace of whoever mounted sysfs instead.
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
#include <string>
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
  std::string address;
  rtnl_link_stats64 stats{};
};

// sysfs's form: lowercase hex bytes joined by colons.
std::string hex_address(const unsigned char* bytes, std::size_t size) {
  std::string out;
  char part[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
    out += part;
  }
  return out;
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
      link.address = hex_address(data, size);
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
std::optional<Link> get_link(const std::string& name, int& error) {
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
  std::memcpy(RTA_DATA(attr), name.c_str(), name.size() + 1);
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

std::string count(std::uint64_t value) {
  return std::to_string(value);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-ib" || std::string_view(argv[2]) != "-I") {
    return refuse();
  }
  const std::string name = argv[3];
  int error = 0;
  // The kernel names no interface with an empty name or one this long.
  const auto link = !name.empty() && name.size() < IFNAMSIZ ? get_link(name, error) : std::nullopt;
  if (!link) {
    if (error != 0 && error != ENODEV && error != EINVAL && error != ERANGE) {
      std::fprintf(stderr, "netstat: %s: %s\n", name.c_str(), std::strerror(error));
    } else {
      std::fprintf(stderr, "netstat: interface %s does not exist\n", name.c_str());
    }
    return 1;
  }
  const auto& s = link->stats;

  std::printf("%-10s %5s %-13s %-17s %12s %5s %14s %12s %5s %14s %5s\n", "Name", "Mtu", "Network",
              "Address", "Ipkts", "Ierrs", "Ibytes", "Opkts", "Oerrs", "Obytes", "Coll");
  // Like BSD, an interface without a link-layer address leaves that column out.
  std::printf("%-10s %5u %-13s", name.c_str(), link->mtu,
              ("<Link#" + std::to_string(link->index) + ">").c_str());
  if (!link->address.empty()) {
    std::printf(" %-17s", link->address.c_str());
  }
  std::printf(" %12s %5s %14s %12s %5s %14s %5s\n", count(s.rx_packets).c_str(),
              count(s.rx_errors).c_str(), count(s.rx_bytes).c_str(), count(s.tx_packets).c_str(),
              count(s.tx_errors).c_str(), count(s.tx_bytes).c_str(), count(s.collisions).c_str());
  return 0;
}
