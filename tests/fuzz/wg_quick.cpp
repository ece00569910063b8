// The configuration text from any peer configuration: either refused with a tunnel error, or
// one interface section and one peer section whose lines carry the values unchanged, the hook
// lines only with the kill switch, and no line break inside a value.
#include "check.hpp"

#include "wireguard.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using quelta::PeerConfigDto;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "Key = value": the value of the line, or none when the line does not have the key.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || !line.substr(key.size()).starts_with(" = ")) {
    return std::nullopt;
  }
  return line.substr(key.size() + 3);
}

bool only_address_characters(std::string_view host) {
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.' && c != '-' && c != ':') {
      return false;
    }
  }
  return true;
}

bool only_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The six pf rules of the PostUp line; rule 5 names the endpoint's host and port.
void check_rules(std::string_view rules, const PeerConfigDto& peer) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto sep = rules.find("\\n", start);
    parts.push_back(rules.substr(start, sep - start));
    if (sep == std::string_view::npos) {
      break;
    }
    start = sep + 2;
  }
  FUZZ_CHECK(parts.size() == 6);
  FUZZ_CHECK(parts[0] == "block drop out inet6 all");
  FUZZ_CHECK(parts[1] == "block drop out all");
  FUZZ_CHECK(parts[2] == "pass out quick on lo0 all");
  FUZZ_CHECK(parts[3] == "pass out quick on %i all");
  FUZZ_CHECK(parts[5] == "pass out quick proto udp from any to any port { 67, 68 }");

  constexpr std::string_view kTo = "pass out quick proto udp from any to ";
  FUZZ_CHECK(parts[4].starts_with(kTo));
  const auto target = parts[4].substr(kTo.size());
  const auto port_at = target.rfind(" port ");
  FUZZ_CHECK(port_at != std::string_view::npos);
  const auto host = target.substr(0, port_at);
  const auto port = target.substr(port_at + 6);
  // Nothing the shell or pf would read as syntax reaches the hook.
  FUZZ_CHECK(only_address_characters(host));
  FUZZ_CHECK(only_digits(port));

  const std::string_view endpoint = peer.endpoint;
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    FUZZ_CHECK(host == endpoint && port == "51820");
  } else {
    FUZZ_CHECK(port == endpoint.substr(colon + 1));
    std::string_view bracketed = endpoint.substr(0, colon);
    while (!bracketed.empty() && (bracketed.front() == '[' || bracketed.front() == ']')) {
      bracketed.remove_prefix(1);
    }
    while (!bracketed.empty() && (bracketed.back() == '[' || bracketed.back() == ']')) {
      bracketed.remove_suffix(1);
    }
    FUZZ_CHECK(host == bracketed);
  }
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i ? ", " : "";
    out += items[i];
  }
  return out;
}

// A text that is mostly short and plain, sometimes anything.
std::string field(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(64);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool kill_switch = in.ConsumeBool();
  PeerConfigDto peer;
  peer.persistent_keepalive = in.ConsumeIntegral<std::int32_t>();
  peer.mtu = in.ConsumeIntegral<std::int32_t>();
  const std::string private_key = field(in);
  peer.server_public_key = field(in);
  peer.endpoint = field(in);
  peer.assigned_ip = field(in);
  peer.dns = field(in);
  const auto entries = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < entries; ++i) {
    peer.allowed_ips.push_back(field(in));
  }
  // The key is the program's own Base64 text; a line break in it is not a peer's doing.
  if (has_line_break(private_key)) {
    return 0;
  }

  const auto text = quelta::render_wg_quick(private_key, peer, kill_switch);

  bool line_break = has_line_break(peer.server_public_key) || has_line_break(peer.endpoint) ||
                    has_line_break(peer.assigned_ip) || has_line_break(peer.dns);
  for (const auto& entry : peer.allowed_ips) {
    line_break = line_break || has_line_break(entry);
  }
  if (!text) {
    FUZZ_CHECK(text.error().kind() == quelta::AppError::Kind::Tunnel);
    FUZZ_CHECK(text.error().detail().starts_with("peer config field "));
    // Refused only for a line break, or for an endpoint the kill switch cannot name.
    FUZZ_CHECK(line_break || kill_switch);
    return 0;
  }
  FUZZ_CHECK(!line_break);
  FUZZ_CHECK(text->ends_with('\n') && !text->ends_with("\n\n"));
  FUZZ_CHECK(text->find('\r') == std::string::npos);

  const auto lines = lines_of(*text);
  std::size_t at = 0;
  const auto next = [&]() -> std::string_view {
    FUZZ_CHECK(at < lines.size());
    return lines[at++];
  };
  const auto expect_value = [&](std::string_view key, std::string_view value) {
    const auto got = value_of(next(), key);
    FUZZ_CHECK(got && *got == value);
  };

  FUZZ_CHECK(next() == "[Interface]");
  expect_value("PrivateKey", private_key);
  expect_value("Address", peer.assigned_ip);
  if (!peer.dns.empty()) {
    expect_value("DNS", peer.dns);
  }
  if (peer.mtu > 0) {
    expect_value("MTU", std::to_string(peer.mtu));
  }
  if (kill_switch) {
    const auto post_up = value_of(next(), "PostUp");
    FUZZ_CHECK(post_up);
    constexpr std::string_view kHead = "printf '";
    constexpr std::string_view kTail = "' | pfctl -a com.queltavpn -f - ; pfctl -E";
    FUZZ_CHECK(post_up->starts_with(kHead) && post_up->ends_with(kTail));
    const auto rules = post_up->substr(kHead.size(), post_up->size() - kHead.size() - kTail.size());
    // Inside single quotes only another single quote would end the shell word.
    FUZZ_CHECK(rules.find('\'') == std::string_view::npos);
    check_rules(rules, peer);
    expect_value("PreDown", "pfctl -a com.queltavpn -F all ; pfctl -d");
  }
  FUZZ_CHECK(next().empty());
  FUZZ_CHECK(next() == "[Peer]");
  expect_value("PublicKey", peer.server_public_key);
  expect_value("Endpoint", peer.endpoint);
  expect_value("AllowedIPs", joined(peer.allowed_ips));
  if (peer.persistent_keepalive > 0) {
    expect_value("PersistentKeepalive", std::to_string(peer.persistent_keepalive));
  }
  FUZZ_CHECK(at == lines.size());
  return 0;
}
