// The pfctl stand-in's rule reader and the nft input it writes. Whatever it accepts is exactly
// the six rules written back from what it read, with an interface name, an address or host name
// and a port that pass their checks; and the nft input made from that opens no string, block or
// statement of its own.
#include "check.hpp"

#include "rules.hpp"

#include <algorithm>
#include <string>

namespace {

using namespace quelta::pfctl;

std::size_t count(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

void check_accepted(std::string_view text, const RuleSet& rules) {
  auto body = text;
  if (body.ends_with('\n')) {
    body.remove_suffix(1);
  }
  FUZZ_CHECK(write_rules(rules) == body);
  FUZZ_CHECK(is_interface_name(rules.interface));
  FUZZ_CHECK(host_kind(rules.host) == rules.host_kind);
  FUZZ_CHECK(rules.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.:-") == std::string::npos);
  FUZZ_CHECK(rules.port.empty() != rules.port_number.has_value());
  if (rules.port_number) {
    FUZZ_CHECK(*rules.port_number > 0);
  }

  // A literal gives its one canonical address; a name stands in for what it resolves to.
  auto addresses = literal_addresses(rules);
  FUZZ_CHECK(addresses.has_value() == (rules.host_kind != HostKind::name));
  if (!addresses) {
    addresses = Addresses{{"192.0.2.1"}, {"2001:db8::1"}};
  }
  FUZZ_CHECK(addresses->v4.size() + addresses->v6.size() >= 1);
  const auto script = load_script(rules, *addresses);
  // Two quoted names (lo and the tunnel), the table and the chain blocks, the address sets and
  // the DHCP ports; the only semicolons are the chain's own two.
  const std::size_t sets = (addresses->v4.empty() ? 0 : 1) + (addresses->v6.empty() ? 0 : 1);
  FUZZ_CHECK(count(script, '"') == 4);
  FUZZ_CHECK(count(script, '{') == 3 + sets);
  FUZZ_CHECK(count(script, '}') == 3 + sets);
  FUZZ_CHECK(count(script, ';') == 2);
  FUZZ_CHECK(count(script, '\n') == 10 + sets);
  FUZZ_CHECK(script.find("oifname \"" + rules.interface + "\" accept\n") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = quelta::fuzz::bytes_of(data, size);

  // As the whole standard input.
  if (const auto rules = read_rules(text)) {
    check_accepted(text, *rules);
  }

  // As the three values in the rules' places, split at NUL bytes: accepted exactly when each
  // passes its check, and read back unchanged.
  const auto first = text.find('\0');
  const auto second = first == text.npos ? text.npos : text.find('\0', first + 1);
  if (second != text.npos) {
    RuleSet wanted;
    wanted.interface = text.substr(0, first);
    wanted.host = text.substr(first + 1, second - first - 1);
    wanted.port = text.substr(second + 1);
    const auto input = write_rules(wanted);
    const auto rules = read_rules(input);
    const bool port_ok =
        wanted.port.empty() ||
        (wanted.port.find_first_not_of("0123456789") == std::string::npos &&
         wanted.port.find_first_not_of('0') != std::string::npos &&
         wanted.port.substr(std::min(wanted.port.find_first_not_of('0'), wanted.port.size()))
                 .size() <= 5 &&
         std::stoul(std::string(wanted.port)) <= 65535);
    const bool valid = is_interface_name(wanted.interface) && host_kind(wanted.host) && port_ok;
    FUZZ_CHECK(rules.has_value() == valid);
    if (rules) {
      FUZZ_CHECK(rules->interface == wanted.interface && rules->host == wanted.host &&
                 rules->port == wanted.port);
      check_accepted(input, *rules);
    }
  }
  return 0;
}
