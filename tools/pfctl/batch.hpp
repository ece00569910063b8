#pragma once

// The nftables messages of the stand-in, built as the kernel reads them: one batch that replaces
// our table whole, one that deletes it, one request that asks whether it is there. Speaking
// netlink directly keeps each hook command to one short process: no library to link and load,
// no parser, no cache of the whole ruleset fetched first. Values go in as binary attributes
// (an interface name, addresses from inet_pton, a port number), so no rule text reaches the
// kernel at all. The rules and sets are those that nft itself makes of the same policy, so that
// `nft list` shows them as it would have.

#include "rules.hpp"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quelta::pfctl {

inline constexpr std::string_view kTableName = "queltavpn";
inline constexpr std::string_view kChainName = "output";

class Batch {
public:
  explicit Batch(std::uint32_t first_seq) : seq_(first_seq) {}

  // A message of nftables in FAMILY; every one asks for an answer, so that the reader knows
  // when the kernel is through.
  void message(std::uint16_t type, std::uint16_t flags, std::uint8_t family = NFPROTO_INET) {
    close_message();
    start_ = bytes_.size();
    nlmsghdr header{};
    header.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header.nlmsg_seq = seq_++;
    append(&header, sizeof header);
    nfgenmsg gen{};
    gen.nfgen_family = family;
    gen.version = NFNETLINK_V0;
    append(&gen, sizeof gen);
    ++answers_;
  }

  // The frame of a transaction: these two are not answered.
  void batch_edge(std::uint16_t type) {
    close_message();
    start_ = bytes_.size();
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = seq_++;
    append(&header, sizeof header);
    nfgenmsg gen{};
    gen.nfgen_family = AF_UNSPEC;
    gen.version = NFNETLINK_V0;
    gen.res_id = htons(NFNL_SUBSYS_NFTABLES);
    append(&gen, sizeof gen);
  }

  void attr(std::uint16_t type, const void* data, std::size_t size) {
    nlattr header{};
    header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    header.nla_type = type;
    append(&header, sizeof header);
    append(data, size);
    pad();
  }
  void attr_string(std::uint16_t type, std::string_view text) {
    std::vector<char> z(text.begin(), text.end());
    z.push_back('\0');
    attr(type, z.data(), z.size());
  }
  void attr_u32(std::uint16_t type, std::uint32_t value) {
    const std::uint32_t be = htonl(value);
    attr(type, &be, sizeof be);
  }

  // A nested attribute: everything added before its end() goes inside.
  std::size_t nest(std::uint16_t type) {
    const std::size_t at = bytes_.size();
    nlattr header{};
    header.nla_type = static_cast<std::uint16_t>(type | NLA_F_NESTED);
    append(&header, sizeof header);
    return at;
  }
  void end(std::size_t at) {
    const auto len = static_cast<std::uint16_t>(bytes_.size() - at);
    std::memcpy(bytes_.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
  }

  const std::vector<unsigned char>& bytes() {
    close_message();
    return bytes_;
  }
  // How many answers the kernel sends to the batch.
  unsigned answers() const { return answers_; }

private:
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  void pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), 0); }
  void close_message() {
    if (start_ == kNone) {
      return;
    }
    const auto len = static_cast<std::uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_ + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
    start_ = kNone;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<unsigned char> bytes_;
  std::size_t start_ = kNone;
  std::uint32_t seq_;
  unsigned answers_ = 0;
};

namespace nl {

inline void table_message(Batch& b, std::uint16_t type, std::uint16_t flags) {
  b.message(type, flags);
  b.attr_string(NFTA_TABLE_NAME, kTableName);
  if (type == NFT_MSG_NEWTABLE) {
    b.attr_u32(NFTA_TABLE_FLAGS, 0);
  }
}

inline void expr(Batch& b, std::string_view name, auto&& data) {
  const auto elem = b.nest(NFTA_LIST_ELEM);
  b.attr_string(NFTA_EXPR_NAME, name);
  const auto inner = b.nest(NFTA_EXPR_DATA);
  data();
  b.end(inner);
  b.end(elem);
}

inline void meta(Batch& b, std::uint32_t key) {
  expr(b, "meta", [&] {
    b.attr_u32(NFTA_META_DREG, NFT_REG_1);
    b.attr_u32(NFTA_META_KEY, key);
  });
}

inline void cmp_eq(Batch& b, const void* value, std::size_t size) {
  expr(b, "cmp", [&] {
    b.attr_u32(NFTA_CMP_SREG, NFT_REG_1);
    b.attr_u32(NFTA_CMP_OP, NFT_CMP_EQ);
    const auto data = b.nest(NFTA_CMP_DATA);
    b.attr(NFTA_DATA_VALUE, value, size);
    b.end(data);
  });
}

inline void payload(Batch& b, std::uint32_t base, std::uint32_t offset, std::uint32_t len) {
  expr(b, "payload", [&] {
    b.attr_u32(NFTA_PAYLOAD_DREG, NFT_REG_1);
    b.attr_u32(NFTA_PAYLOAD_BASE, base);
    b.attr_u32(NFTA_PAYLOAD_OFFSET, offset);
    b.attr_u32(NFTA_PAYLOAD_LEN, len);
  });
}

inline void accept(Batch& b) {
  expr(b, "immediate", [&] {
    b.attr_u32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
    const auto data = b.nest(NFTA_IMMEDIATE_DATA);
    const auto verdict = b.nest(NFTA_DATA_VERDICT);
    b.attr_u32(NFTA_VERDICT_CODE, NF_ACCEPT);
    b.end(verdict);
    b.end(data);
  });
}

inline constexpr std::string_view kAnonymousSet = "__set%d";

// What a set's key is, as nft describes it in the set's user data (byte order and the header
// field it was typed from), so that nft lists its elements as addresses or ports.
struct SetKey {
  std::uint32_t type;
  std::uint32_t len;
  unsigned char proto_desc;
  unsigned char field;
};
inline constexpr SetKey kIpv4Daddr{7, 4, 12, 12}; // ipv4_addr, ip daddr
inline constexpr SetKey kIpv6Daddr{8, 16, 13, 9}; // ipv6_addr, ip6 daddr
inline constexpr SetKey kUdpDport{13, 2, 6, 2};   // inet_service, udp dport

// An anonymous constant set of ELEMENTS (each KEY.len bytes) that the rule after it looks up.
inline void anonymous_set(Batch& b, std::uint32_t id, const SetKey& key,
                          const std::vector<std::vector<unsigned char>>& elements) {
  b.message(NFT_MSG_NEWSET, NLM_F_CREATE);
  b.attr_string(NFTA_SET_TABLE, kTableName);
  b.attr_string(NFTA_SET_NAME, kAnonymousSet);
  b.attr_u32(NFTA_SET_FLAGS, NFT_SET_ANONYMOUS | NFT_SET_CONSTANT);
  b.attr_u32(NFTA_SET_KEY_TYPE, key.type);
  b.attr_u32(NFTA_SET_KEY_LEN, key.len);
  b.attr_u32(NFTA_SET_ID, id);
  const auto desc = b.nest(NFTA_SET_DESC);
  b.attr_u32(NFTA_SET_DESC_SIZE, static_cast<std::uint32_t>(elements.size()));
  b.end(desc);
  // Records of type, length, value (numbers in this machine's order, as nft writes them): the
  // key's byte order, big endian (2); then what it was typed from, a payload expression (7) of
  // that protocol and field.
  std::vector<unsigned char> userdata;
  auto record = [&userdata](unsigned char type, std::uint32_t value) {
    userdata.insert(userdata.end(), {type, 4});
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    userdata.insert(userdata.end(), bytes, bytes + sizeof value);
  };
  record(0, 2);
  userdata.insert(userdata.end(), {3, 20});
  record(0, 7);
  userdata.insert(userdata.end(), {1, 12});
  record(0, key.proto_desc);
  record(1, key.field);
  b.attr(NFTA_SET_USERDATA, userdata.data(), userdata.size());

  b.message(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
  b.attr_string(NFTA_SET_ELEM_LIST_TABLE, kTableName);
  b.attr_string(NFTA_SET_ELEM_LIST_SET, kAnonymousSet);
  b.attr_u32(NFTA_SET_ELEM_LIST_SET_ID, id);
  const auto list = b.nest(NFTA_SET_ELEM_LIST_ELEMENTS);
  for (const auto& element : elements) {
    const auto item = b.nest(NFTA_LIST_ELEM);
    const auto k = b.nest(NFTA_SET_ELEM_KEY);
    b.attr(NFTA_DATA_VALUE, element.data(), element.size());
    b.end(k);
    b.end(item);
  }
  b.end(list);
}

inline void lookup(Batch& b, std::uint32_t id) {
  expr(b, "lookup", [&] {
    b.attr_string(NFTA_LOOKUP_SET, kAnonymousSet);
    b.attr_u32(NFTA_LOOKUP_SREG, NFT_REG_1);
    b.attr_u32(NFTA_LOOKUP_SET_ID, id);
  });
}

// The register's value is one of VALUES: a comparison for one, a set lookup for more.
inline void one_of(Batch& b, std::uint32_t set_id,
                   const std::vector<std::vector<unsigned char>>& values) {
  if (values.size() == 1) {
    cmp_eq(b, values.front().data(), values.front().size());
  } else {
    lookup(b, set_id);
  }
}

// A rule of our chain made by BODY, appended after the others.
inline void rule(Batch& b, auto&& body) {
  b.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND);
  b.attr_string(NFTA_RULE_TABLE, kTableName);
  b.attr_string(NFTA_RULE_CHAIN, kChainName);
  const auto exprs = b.nest(NFTA_RULE_EXPRESSIONS);
  body();
  b.end(exprs);
}

inline std::vector<unsigned char> port_bytes(std::uint16_t port) {
  return {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
}

// Addresses in their binary form; inet_ntop wrote them, so they all read back.
inline std::vector<std::vector<unsigned char>> address_bytes(int family,
                                                             const std::vector<std::string>& text) {
  std::vector<std::vector<unsigned char>> out;
  for (const auto& address : text) {
    std::vector<unsigned char> bytes(family == AF_INET ? 4 : 16);
    if (::inet_pton(family, address.c_str(), bytes.data()) == 1) {
      out.push_back(std::move(bytes));
    }
  }
  return out;
}

} // namespace nl

// One transaction that replaces our table whole: the first add makes the delete safe when the
// table is absent, and nothing of an earlier load survives. Policy: drop all output but the
// loopback, the tunnel, UDP to the endpoint, and DHCP.
inline Batch load_batch(const RuleSet& rules, const Addresses& endpoint, std::uint32_t seq) {
  using namespace nl;
  Batch b(seq);
  b.batch_edge(NFNL_MSG_BATCH_BEGIN);
  table_message(b, NFT_MSG_NEWTABLE, NLM_F_CREATE);
  table_message(b, NFT_MSG_DELTABLE, 0);
  table_message(b, NFT_MSG_NEWTABLE, NLM_F_CREATE);

  b.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE);
  b.attr_string(NFTA_CHAIN_TABLE, kTableName);
  b.attr_string(NFTA_CHAIN_NAME, kChainName);
  b.attr_string(NFTA_CHAIN_TYPE, "filter");
  b.attr_u32(NFTA_CHAIN_POLICY, NF_DROP);
  const auto hook = b.nest(NFTA_CHAIN_HOOK);
  b.attr_u32(NFTA_HOOK_HOOKNUM, NF_INET_LOCAL_OUT);
  b.attr_u32(NFTA_HOOK_PRIORITY, 0);
  b.end(hook);

  for (const std::string_view name : {std::string_view("lo"), std::string_view(rules.interface)}) {
    rule(b, [&] {
      meta(b, NFT_META_OIFNAME);
      unsigned char padded[16] = {};
      std::memcpy(padded, name.data(), std::min(name.size(), sizeof padded - 1));
      cmp_eq(b, padded, sizeof padded);
      accept(b);
    });
  }

  const unsigned char udp = IPPROTO_UDP;
  std::uint32_t set_id = 1;
  struct Family {
    unsigned char nfproto;
    int af;
    const std::vector<std::string>* addresses;
    std::uint32_t offset;
    const SetKey* key;
  };
  for (const Family& f : {Family{NFPROTO_IPV4, AF_INET, &endpoint.v4, 16, &kIpv4Daddr},
                          Family{NFPROTO_IPV6, AF_INET6, &endpoint.v6, 24, &kIpv6Daddr}}) {
    const auto addresses = address_bytes(f.af, *f.addresses);
    if (addresses.empty()) {
      continue;
    }
    const std::uint32_t id = set_id++;
    if (addresses.size() > 1) {
      anonymous_set(b, id, *f.key, addresses);
    }
    rule(b, [&] {
      meta(b, NFT_META_L4PROTO);
      cmp_eq(b, &udp, 1);
      meta(b, NFT_META_NFPROTO);
      cmp_eq(b, &f.nfproto, 1);
      payload(b, NFT_PAYLOAD_NETWORK_HEADER, f.offset, f.key->len);
      one_of(b, id, addresses);
      if (rules.port_number) {
        payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
        const auto port = port_bytes(*rules.port_number);
        cmp_eq(b, port.data(), port.size());
      }
      accept(b);
    });
  }

  const std::uint32_t dhcp = set_id++;
  anonymous_set(b, dhcp, kUdpDport, {port_bytes(67), port_bytes(68)});
  rule(b, [&] {
    meta(b, NFT_META_L4PROTO);
    cmp_eq(b, &udp, 1);
    payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
    lookup(b, dhcp);
    accept(b);
  });
  b.batch_edge(NFNL_MSG_BATCH_END);
  return b;
}

// Deletes our table in one transaction; an absent table is no error.
inline Batch flush_batch(std::uint32_t seq) {
  Batch b(seq);
  b.batch_edge(NFNL_MSG_BATCH_BEGIN);
  nl::table_message(b, NFT_MSG_NEWTABLE, NLM_F_CREATE);
  nl::table_message(b, NFT_MSG_DELTABLE, 0);
  b.batch_edge(NFNL_MSG_BATCH_END);
  return b;
}

// Asks for our table alone; the kernel answers ENOENT when it is absent.
inline Batch get_table_request(std::uint32_t seq) {
  Batch b(seq);
  nl::table_message(b, NFT_MSG_GETTABLE, 0);
  return b;
}

} // namespace quelta::pfctl
