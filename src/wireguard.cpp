/*
 * Renders the wg-quick configuration text for one peer, refusing any field with a line break that
 * would add a line to the file. With the kill switch on, the endpoint is split into host and port,
 * each checked for address characters only. A PostUp hook then loads pf rules that block outgoing
 * traffic except loopback, the tunnel interface, UDP to the endpoint and DHCP, and a PreDown hook
 * flushes the anchor and disables pf.
 */
#include "wireguard.hpp"

#include <boost/algorithm/string/join.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quelta {
namespace {

// The pf rules of the kill switch, joined by the two characters backslash and n: printf in
// the PostUp hook turns them into line breaks for pfctl.
std::string kill_switch_rules(std::string_view host, std::string_view port) {
  // These rules end up inside printf's single-quoted argument; the host and port checks admit no
  // quote, so none can reach it.
  std::string rules = "block drop out inet6 all\\n"
                      "block drop out all\\n"
                      "pass out quick on lo0 all\\n"
                      "pass out quick on %i all\\n"
                      "pass out quick proto udp from any to ";
  rules += host;
  rules += " port ";
  rules += port;
  rules += "\\npass out quick proto udp from any to any port { 67, 68 }";
  return rules;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The host and port go into a shell hook and a pf rule, so only address characters pass.
bool is_safe_host(std::string_view host) {
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != ':') {
      return false;
    }
  }
  return true;
}

bool is_safe_port(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::pair<std::string, std::string> split_endpoint(std::string_view endpoint) {
  // The last colon splits, so "[fe80::1]:51820" gives host fe80::1 and port 51820; with no colon
  // at all the port is 51820.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(endpoint), "51820"};
  }
  return {strip_host_brackets(endpoint.substr(0, colon)), std::string(endpoint.substr(colon + 1))};
}

AppError line_break_in(std::string_view field) {
  return AppError::Tunnel("peer config field " + std::string(field) + " contains a line break");
}

} // namespace

std::string strip_host_brackets(std::string_view host) {
  // Every leading and trailing bracket goes, so "[[::1]]" gives ::1, and a text of brackets only
  // gives an empty text.
  const auto first = host.find_first_not_of("[]");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = host.find_last_not_of("[]");
  return std::string(host.substr(first, last - first + 1));
}

Result<std::string> render_wg_quick(std::string_view private_key, const PeerConfigDto& peer,
                                    bool kill_switch) {
  // All four text fields and every allowed IP are checked before any text is built, and the first
  // field found names the error.
  if (has_line_break(peer.server_public_key)) {
    return std::unexpected(line_break_in("server_public_key"));
  }
  if (has_line_break(peer.endpoint)) {
    return std::unexpected(line_break_in("endpoint"));
  }
  if (has_line_break(peer.assigned_ip)) {
    return std::unexpected(line_break_in("assigned_ip"));
  }
  if (has_line_break(peer.dns)) {
    return std::unexpected(line_break_in("dns"));
  }
  for (const auto& entry : peer.allowed_ips) {
    if (has_line_break(entry)) {
      return std::unexpected(line_break_in("allowed_ips"));
    }
  }

  std::string rules;
  if (kill_switch) {
    // The split and its checks run only with the kill switch, since only the hook puts the host
    // and port in a shell command and a pf rule.
    const auto [host, port] = split_endpoint(peer.endpoint);
    if (!is_safe_host(host)) {
      return std::unexpected(
          AppError::Tunnel("peer config field endpoint has a host that is not a plain address"));
    }
    if (!is_safe_port(port)) {
      return std::unexpected(
          AppError::Tunnel("peer config field endpoint has a port that is not a number"));
    }
    rules = kill_switch_rules(host, port);
  }

  std::string text;
  auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += " = ";
    text += value;
    text += '\n';
  };
  text += "[Interface]\n";
  line("PrivateKey", private_key);
  line("Address", peer.assigned_ip);
  if (!peer.dns.empty()) {
    line("DNS", peer.dns);
  }
  // A zero or negative MTU or keepalive leaves its line out, as an empty DNS does.
  if (peer.mtu > 0) {
    line("MTU", std::to_string(peer.mtu));
  }
  if (kill_switch) {
    line("PostUp", "printf '" + rules + "' | pfctl -a com.queltavpn -f - ; pfctl -E");
    line("PreDown", "pfctl -a com.queltavpn -F all ; pfctl -d");
  }
  text += "\n";
  text += "[Peer]\n";
  line("PublicKey", peer.server_public_key);
  line("Endpoint", peer.endpoint);
  // All allowed IPs share one line, joined by comma and space; an empty list leaves the value
  // empty.
  line("AllowedIPs", boost::algorithm::join(peer.allowed_ips, ", "));
  if (peer.persistent_keepalive > 0) {
    line("PersistentKeepalive", std::to_string(peer.persistent_keepalive));
  }
  return text;
}

} // namespace quelta
