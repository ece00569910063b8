#pragma once

// The kill switch's rule set as the pfctl stand-in reads it. Every value is checked here, and
// only its binary form reaches nftables (batch.hpp), so that rule text can never add rules of
// its own.

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::pfctl {

inline constexpr std::string_view kAnchor = "com.queltavpn";
// One table of our own: loading replaces it and flushing deletes it, never another table.
inline constexpr std::string_view kTable = "inet queltavpn";

enum class HostKind { ipv4, ipv6, name };

struct RuleSet {
  std::string interface;
  std::string host;
  HostKind host_kind = HostKind::name;
  std::string port; // as written; empty means any port
  std::optional<std::uint16_t> port_number;
};

// The endpoint's addresses, as inet_ntop writes them.
struct Addresses {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};

inline constexpr std::string_view kRule1 = "block drop out inet6 all";
inline constexpr std::string_view kRule2 = "block drop out all";
inline constexpr std::string_view kRule3 = "pass out quick on lo0 all";
inline constexpr std::string_view kRule4Head = "pass out quick on ";
inline constexpr std::string_view kRule4Tail = " all";
inline constexpr std::string_view kRule5Head = "pass out quick proto udp from any to ";
inline constexpr std::string_view kRule5Port = " port ";
inline constexpr std::string_view kRule6 =
    "pass out quick proto udp from any to any port { 67, 68 }";

// What Linux and wg-quick take as an interface name.
inline bool is_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// A DNS name of letters, digits and hyphens whose last label is not all digits, so that no
// resolver reads it as a numeric address in one of inet_aton's short forms.
inline bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  bool last_all_digits = false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') {
        return false;
      }
      last_all_digits = last_all_digits && digit;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return !last_all_digits;
}

inline std::optional<HostKind> host_kind(std::string_view host) {
  // Only what an address or a name is written with: the text below is read as a C string.
  for (char c : host) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '.' &&
        c != ':' && c != '-') {
      return std::nullopt;
    }
  }
  const std::string text(host);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return HostKind::ipv4;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    return HostKind::ipv6;
  }
  if (is_host_name(host)) {
    return HostKind::name;
  }
  return std::nullopt;
}

// A literal host in its canonical form; none for a name, which is resolved when it loads.
inline std::optional<Addresses> literal_addresses(const RuleSet& rules) {
  if (rules.host_kind == HostKind::name) {
    return std::nullopt;
  }
  const int family = rules.host_kind == HostKind::ipv4 ? AF_INET : AF_INET6;
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (::inet_pton(family, rules.host.c_str(), bytes) != 1 ||
      ::inet_ntop(family, bytes, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  Addresses out;
  (family == AF_INET ? out.v4 : out.v6).push_back(text);
  return out;
}

// The six rules of the kill switch, one a line, in their order; a final line feed is allowed.
inline std::expected<RuleSet, std::string> read_rules(std::string_view text) {
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos || lines.size() > 6) {
      break;
    }
    start = end + 1;
  }
  if (lines.size() != 6) {
    return std::unexpected("expected the six rules of the kill switch, one a line");
  }
  auto shape = [](int n, std::string_view want) {
    return "rule " + std::to_string(n) + " is not `" + std::string(want) + "`";
  };
  if (lines[0] != kRule1) {
    return std::unexpected(shape(1, kRule1));
  }
  if (lines[1] != kRule2) {
    return std::unexpected(shape(2, kRule2));
  }
  if (lines[2] != kRule3) {
    return std::unexpected(shape(3, kRule3));
  }
  if (lines[5] != kRule6) {
    return std::unexpected(shape(6, kRule6));
  }

  RuleSet rules;
  const auto rule4 = lines[3];
  if (!rule4.starts_with(kRule4Head) || !rule4.ends_with(kRule4Tail) ||
      rule4.size() < kRule4Head.size() + kRule4Tail.size()) {
    return std::unexpected(shape(4, "pass out quick on INTERFACE all"));
  }
  rules.interface =
      rule4.substr(kRule4Head.size(), rule4.size() - kRule4Head.size() - kRule4Tail.size());
  if (!is_interface_name(rules.interface)) {
    return std::unexpected("rule 4 names no interface: `" + rules.interface + "`");
  }

  const auto rule5 = lines[4];
  const auto port_at = rule5.rfind(kRule5Port);
  if (!rule5.starts_with(kRule5Head) || port_at == std::string_view::npos ||
      port_at < kRule5Head.size()) {
    return std::unexpected(shape(5, "pass out quick proto udp from any to HOST port PORT"));
  }
  rules.host = rule5.substr(kRule5Head.size(), port_at - kRule5Head.size());
  rules.port = rule5.substr(port_at + kRule5Port.size());
  const auto kind = host_kind(rules.host);
  if (!kind) {
    return std::unexpected("rule 5 names no address or host name: `" + rules.host + "`");
  }
  rules.host_kind = *kind;
  if (!rules.port.empty()) {
    unsigned value = 0;
    const auto* end = rules.port.data() + rules.port.size();
    const auto [ptr, ec] = std::from_chars(rules.port.data(), end, value);
    if (ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
      return std::unexpected("rule 5 names no port: `" + rules.port + "`");
    }
    rules.port_number = static_cast<std::uint16_t>(value);
  }
  return rules;
}

// The rules as the hook writes them, the inverse of read_rules.
inline std::string write_rules(const RuleSet& rules) {
  std::string out;
  for (auto part : {kRule1, std::string_view("\n"), kRule2, std::string_view("\n"), kRule3,
                    std::string_view("\n"), kRule4Head}) {
    out += part;
  }
  out += rules.interface;
  out += kRule4Tail;
  out += '\n';
  out += kRule5Head;
  out += rules.host;
  out += kRule5Port;
  out += rules.port;
  out += '\n';
  out += kRule6;
  return out;
}

} // namespace quelta::pfctl
