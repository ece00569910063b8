// The pfctl stand-in's rule reader and the nftables batch it builds. Whatever it accepts is
// exactly the six rules written back from what it read, with an interface name, an address or
// host name and a port that pass their checks; and the batch made from that is well-formed
// netlink, every message of it names our table and no other, and it holds our rules only.
#include "check.hpp"

#include "batch.hpp"
#include "rules.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace quelta::pfctl;

// Attributes that fill [at, end) exactly, each nested one likewise.
void check_attributes(const unsigned char* at, const unsigned char* end) {
  while (at < end) {
    FUZZ_CHECK(end - at >= NLA_HDRLEN);
    nlattr header;
    std::memcpy(&header, at, sizeof header);
    FUZZ_CHECK(header.nla_len >= NLA_HDRLEN && header.nla_len <= end - at);
    if (header.nla_type & NLA_F_NESTED) {
      check_attributes(at + NLA_HDRLEN, at + header.nla_len);
    }
    at += std::min<std::size_t>(NLA_ALIGN(header.nla_len), end - at);
  }
}

// The messages' types in order; every nftables message's first attribute is our table's name.
std::vector<std::uint16_t> check_batch(Batch& batch) {
  const auto& bytes = batch.bytes();
  std::vector<std::uint16_t> types;
  std::size_t at = 0;
  while (at < bytes.size()) {
    FUZZ_CHECK(bytes.size() - at >= NLMSG_HDRLEN + sizeof(nfgenmsg));
    nlmsghdr header;
    std::memcpy(&header, bytes.data() + at, sizeof header);
    FUZZ_CHECK(header.nlmsg_len >= NLMSG_HDRLEN + sizeof(nfgenmsg));
    FUZZ_CHECK(header.nlmsg_len <= bytes.size() - at && header.nlmsg_len % NLMSG_ALIGNTO == 0);
    const unsigned char* body = bytes.data() + at + NLMSG_HDRLEN + sizeof(nfgenmsg);
    const unsigned char* end = bytes.data() + at + header.nlmsg_len;
    check_attributes(body, end);
    types.push_back(header.nlmsg_type);
    if (header.nlmsg_type != NFNL_MSG_BATCH_BEGIN && header.nlmsg_type != NFNL_MSG_BATCH_END) {
      nlattr first;
      std::memcpy(&first, body, sizeof first);
      FUZZ_CHECK(first.nla_type == 1 && first.nla_len == NLA_HDRLEN + kTableName.size() + 1);
      FUZZ_CHECK(std::memcmp(body + NLA_HDRLEN, kTableName.data(), kTableName.size() + 1) == 0);
    }
    at += header.nlmsg_len;
  }
  return types;
}

std::uint16_t nft(std::uint16_t type) {
  return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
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
    addresses = Addresses{{"192.0.2.1", "192.0.2.2"}, {"2001:db8::1"}};
  }
  FUZZ_CHECK(addresses->v4.size() + addresses->v6.size() >= 1);
  auto batch = load_batch(rules, *addresses, 1);
  const auto types = check_batch(batch);
  // The frame, our table replaced, the chain; then a rule for each of lo, the tunnel, the v4
  // and v6 endpoint and DHCP, after the set each one with several values looks up.
  const std::size_t families = (addresses->v4.empty() ? 0 : 1) + (addresses->v6.empty() ? 0 : 1);
  FUZZ_CHECK(types.size() >= 7 && types.front() == NFNL_MSG_BATCH_BEGIN &&
             types.back() == NFNL_MSG_BATCH_END);
  FUZZ_CHECK((std::vector<std::uint16_t>(types.begin() + 1, types.begin() + 5) ==
              std::vector{nft(NFT_MSG_NEWTABLE), nft(NFT_MSG_DELTABLE), nft(NFT_MSG_NEWTABLE),
                          nft(NFT_MSG_NEWCHAIN)}));
  FUZZ_CHECK(static_cast<std::size_t>(
                 std::count(types.begin(), types.end(), nft(NFT_MSG_NEWRULE))) == 3 + families);
  FUZZ_CHECK(batch.answers() == types.size() - 2);
  unsigned char padded[16] = {};
  std::memcpy(padded, rules.interface.data(), rules.interface.size());
  const auto& bytes = batch.bytes();
  FUZZ_CHECK(std::search(bytes.begin(), bytes.end(), padded, padded + sizeof padded) !=
             bytes.end());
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
