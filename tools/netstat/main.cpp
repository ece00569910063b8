// Stand-in for BSD netstat on Linux: answers only `netstat -ib -I IF`, printing a header and
// one row in the BSD shape from the interface's counters under /sys/class/net.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

int refuse() {
  std::fputs("netstat: only `netstat -ib -I INTERFACE` is supported\n", stderr);
  return 1;
}

std::optional<std::string> read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return std::nullopt;
  }
  return line;
}

std::string read_or(const std::string& path, std::string_view fallback) {
  auto value = read_line(path);
  return value ? *value : std::string(fallback);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-ib" || std::string_view(argv[2]) != "-I") {
    return refuse();
  }
  const std::string name = argv[3];
  // The name becomes one path component; anything else cannot be an interface.
  const bool plain_name =
      !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  const std::string dir = "/sys/class/net/" + name;
  const auto index = plain_name ? read_line(dir + "/ifindex") : std::nullopt;
  if (!index) {
    std::fprintf(stderr, "netstat: interface %s does not exist\n", name.c_str());
    return 1;
  }
  const std::string stats = dir + "/statistics/";
  const std::string address = read_or(dir + "/address", "");

  std::printf("%-10s %5s %-13s %-17s %12s %5s %14s %12s %5s %14s %5s\n", "Name", "Mtu", "Network",
              "Address", "Ipkts", "Ierrs", "Ibytes", "Opkts", "Oerrs", "Obytes", "Coll");
  // Like BSD, an interface without a link-layer address leaves that column out.
  std::printf("%-10s %5s %-13s", name.c_str(), read_or(dir + "/mtu", "0").c_str(),
              ("<Link#" + *index + ">").c_str());
  if (!address.empty()) {
    std::printf(" %-17s", address.c_str());
  }
  std::printf(" %12s %5s %14s %12s %5s %14s %5s\n", read_or(stats + "rx_packets", "0").c_str(),
              read_or(stats + "rx_errors", "0").c_str(), read_or(stats + "rx_bytes", "0").c_str(),
              read_or(stats + "tx_packets", "0").c_str(), read_or(stats + "tx_errors", "0").c_str(),
              read_or(stats + "tx_bytes", "0").c_str(), read_or(stats + "collisions", "0").c_str());
  return 0;
}
