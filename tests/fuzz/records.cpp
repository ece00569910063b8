// The strict reader of one service record (QUELTA_FUZZ_RECORD names it): one source, built once
// per record, that holds every record's plain reading. What it accepts must be a JSON value that
// Boost.JSON's own parser accepts, carry the fields a plain reading of that value gives, and read
// back to the same record once written in compact form, as an object and as an array.
// Boost.JSON's canonical text of any value must be read exactly as that plain reading says.
#include "check.hpp"

#include "accounts_client.hpp"
#include "records.hpp"
#include "relay_client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = boost::json;

// Each build reads one record; the helpers of the other five stay unused there.
#pragma clang diagnostic ignored "-Wunused-function"

namespace quelta::fuzz {
namespace {

// ---- equality -------------------------------------------------------------------------------

bool same(const AuthResult& a, const AuthResult& b) {
  return a.account_id == b.account_id && a.valid_until == b.valid_until && a.active == b.active;
}
bool same(const StatusResult& a, const StatusResult& b) {
  return a.account_id == b.account_id && a.valid_until == b.valid_until && a.active == b.active &&
         a.last_payment_at == b.last_payment_at;
}
bool same(const CreatedAccount& a, const CreatedAccount& b) {
  return a.account_number == b.account_number && a.valid_until == b.valid_until;
}
bool same(const Server& a, const Server& b) {
  return a.id == b.id && a.name == b.name && a.country_code == b.country_code && a.city == b.city;
}
bool same(const ServersResponse& a, const ServersResponse& b) {
  if (a.servers.size() != b.servers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.servers.size(); ++i) {
    if (!same(a.servers[i], b.servers[i])) {
      return false;
    }
  }
  return true;
}
bool same(const PeerConfigDto& a, const PeerConfigDto& b) {
  return a.server_public_key == b.server_public_key && a.endpoint == b.endpoint &&
         a.assigned_ip == b.assigned_ip && a.dns == b.dns && a.allowed_ips == b.allowed_ips &&
         a.persistent_keepalive == b.persistent_keepalive && a.mtu == b.mtu;
}

// ---- a plain reading of a parsed value -------------------------------------------------------

// One field's value, by the rule of its type.
std::optional<std::string> text(const json::value& v) {
  if (!v.is_string()) {
    return std::nullopt;
  }
  return std::string(v.get_string());
}
std::optional<bool> boolean(const json::value& v) {
  if (!v.is_bool()) {
    return std::nullopt;
  }
  return v.get_bool();
}
std::optional<std::int32_t> int32(const json::value& v) {
  if (!v.is_int64() || v.get_int64() < std::numeric_limits<std::int32_t>::min() ||
      v.get_int64() > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v.get_int64());
}
std::optional<std::vector<std::string>> texts(const json::value& v) {
  if (!v.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const json::value& e : v.get_array()) {
    auto t = text(e);
    if (!t) {
      return std::nullopt;
    }
    out.push_back(std::move(*t));
  }
  return out;
}

// The record's fields as the value gives them, by name (object form) or position (array
// form); `optional_from` fields may be left out.
struct Fields {
  std::vector<const json::value*> values; // null: left out
};

std::optional<Fields> fields_of(const json::value& v, std::initializer_list<const char*> names,
                                std::size_t optional_from) {
  Fields f;
  if (v.is_object()) {
    const json::object& o = v.get_object();
    std::size_t i = 0;
    for (const char* name : names) {
      const json::value* member = o.if_contains(name);
      if (member == nullptr && i < optional_from) {
        return std::nullopt;
      }
      f.values.push_back(member);
      ++i;
    }
    return f;
  }
  if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.size() < optional_from || a.size() > names.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      f.values.push_back(i < a.size() ? &a[i] : nullptr);
    }
    return f;
  }
  return std::nullopt;
}

template <class T> std::optional<T> plain(const json::value& v);

// The three fields that lead both an authentication and a status.
std::optional<AuthResult> account_fields(const Fields& f) {
  auto id = text(*f.values[0]);
  auto until = text(*f.values[1]);
  auto active = boolean(*f.values[2]);
  if (!id || !until || !active) {
    return std::nullopt;
  }
  return AuthResult{*id, *until, *active};
}

template <> std::optional<AuthResult> plain(const json::value& v) {
  auto f = fields_of(v, {"account_id", "valid_until", "active"}, 3);
  return f ? account_fields(*f) : std::nullopt;
}

template <> std::optional<StatusResult> plain(const json::value& v) {
  auto f = fields_of(v, {"account_id", "valid_until", "active", "last_payment_at"}, 3);
  auto account = f ? account_fields(*f) : std::nullopt;
  if (!account) {
    return std::nullopt;
  }
  StatusResult r{account->account_id, account->valid_until, account->active, std::nullopt};
  if (const json::value* paid = f->values[3]; paid != nullptr && !paid->is_null()) {
    auto t = text(*paid);
    if (!t) {
      return std::nullopt;
    }
    r.last_payment_at = std::move(*t);
  }
  return r;
}

template <> std::optional<CreatedAccount> plain(const json::value& v) {
  auto f = fields_of(v, {"account_number", "valid_until"}, 2);
  if (!f) {
    return std::nullopt;
  }
  auto number = text(*f->values[0]);
  auto until = text(*f->values[1]);
  if (!number || !until) {
    return std::nullopt;
  }
  return CreatedAccount{*number, *until};
}

template <> std::optional<Server> plain(const json::value& v) {
  auto f = fields_of(v, {"id", "name", "country_code", "city"}, 4);
  if (!f) {
    return std::nullopt;
  }
  Server s;
  for (auto [i, field] : {std::pair{0, &s.id}, {1, &s.name}, {2, &s.country_code}, {3, &s.city}}) {
    auto t = text(*f->values[i]);
    if (!t) {
      return std::nullopt;
    }
    *field = std::move(*t);
  }
  return s;
}

template <> std::optional<ServersResponse> plain(const json::value& v) {
  auto f = fields_of(v, {"servers"}, 1);
  if (!f || !f->values[0]->is_array()) {
    return std::nullopt;
  }
  ServersResponse r;
  for (const json::value& e : f->values[0]->get_array()) {
    auto s = plain<Server>(e);
    if (!s) {
      return std::nullopt;
    }
    r.servers.push_back(std::move(*s));
  }
  return r;
}

template <> std::optional<PeerConfigDto> plain(const json::value& v) {
  auto f = fields_of(v,
                     {"server_public_key", "endpoint", "assigned_ip", "dns", "allowed_ips",
                      "persistent_keepalive", "mtu"},
                     7);
  if (!f) {
    return std::nullopt;
  }
  auto key = text(*f->values[0]);
  auto endpoint = text(*f->values[1]);
  auto ip = text(*f->values[2]);
  auto dns = text(*f->values[3]);
  auto allowed = texts(*f->values[4]);
  auto keepalive = int32(*f->values[5]);
  auto mtu = int32(*f->values[6]);
  if (!key || !endpoint || !ip || !dns || !allowed || !keepalive || !mtu) {
    return std::nullopt;
  }
  return PeerConfigDto{*key, *endpoint, *ip, *dns, *allowed, *keepalive, *mtu};
}

// ---- compact writing, as objects and as arrays ------------------------------------------------

// Strings as the program writes them: through Boost.JSON.
void append_json_string(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

void key(std::string& out, std::string_view name) {
  if (out.back() != '{') {
    out += ',';
  }
  append_json_string(out, name);
  out += ':';
}

void element(std::string& out) {
  if (out.back() != '[') {
    out += ',';
  }
}

void write_texts(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (const auto& item : items) {
    element(out);
    append_json_string(out, item);
  }
  out += ']';
}

// The object form: the record's own writer where it has one.
std::string object_form(const StatusResult& r) {
  std::string out;
  r.serialize(out);
  return out;
}
std::string object_form(const Server& r) {
  std::string out;
  r.serialize(out);
  return out;
}
std::string object_form(const AuthResult& r) {
  std::string out = "{";
  key(out, "account_id");
  append_json_string(out, r.account_id);
  key(out, "valid_until");
  append_json_string(out, r.valid_until);
  key(out, "active");
  out += r.active ? "true" : "false";
  return out + "}";
}
std::string object_form(const CreatedAccount& r) {
  return string_object({{"account_number", r.account_number}, {"valid_until", r.valid_until}});
}
std::string object_form(const ServersResponse& r) {
  std::string out = "{";
  key(out, "servers");
  out += '[';
  for (const Server& s : r.servers) {
    element(out);
    s.serialize(out);
  }
  return out + "]}";
}
std::string object_form(const PeerConfigDto& r) {
  std::string out = "{";
  key(out, "server_public_key");
  append_json_string(out, r.server_public_key);
  key(out, "endpoint");
  append_json_string(out, r.endpoint);
  key(out, "assigned_ip");
  append_json_string(out, r.assigned_ip);
  key(out, "dns");
  append_json_string(out, r.dns);
  key(out, "allowed_ips");
  write_texts(out, r.allowed_ips);
  key(out, "persistent_keepalive");
  out += std::to_string(r.persistent_keepalive);
  key(out, "mtu");
  out += std::to_string(r.mtu);
  return out + "}";
}

std::string array_form(const AuthResult& r) {
  std::string out = "[";
  for (const auto* t : {&r.account_id, &r.valid_until}) {
    element(out);
    append_json_string(out, *t);
  }
  return out + (r.active ? ",true]" : ",false]");
}
std::string array_form(const StatusResult& r) {
  std::string out = "[";
  for (const auto* t : {&r.account_id, &r.valid_until}) {
    element(out);
    append_json_string(out, *t);
  }
  out += r.active ? ",true" : ",false";
  // Left out when none: the short array form.
  if (r.last_payment_at) {
    out += ',';
    append_json_string(out, *r.last_payment_at);
  }
  return out + "]";
}
std::string array_form(const CreatedAccount& r) {
  std::string out;
  write_texts(out, {r.account_number, r.valid_until});
  return out;
}
std::string array_form(const Server& r) {
  std::string out;
  write_texts(out, {r.id, r.name, r.country_code, r.city});
  return out;
}
std::string array_form(const ServersResponse& r) {
  std::string out = "[[";
  for (const Server& s : r.servers) {
    element(out);
    out += array_form(s);
  }
  return out + "]]";
}
std::string array_form(const PeerConfigDto& r) {
  std::string out = "[";
  for (const auto* t : {&r.server_public_key, &r.endpoint, &r.assigned_ip, &r.dns}) {
    element(out);
    append_json_string(out, *t);
  }
  out += ',';
  write_texts(out, r.allowed_ips);
  out += ',' + std::to_string(r.persistent_keepalive) + ',' + std::to_string(r.mtu);
  return out + "]";
}

// Boost.JSON with the same acceptance as the reader's syntax: no comments, no trailing commas,
// valid UTF-8 only, and the same nesting limit.
json::value parse_plain(std::string_view text, json::error_code& ec) {
  json::parse_options options;
  options.max_depth = 1000;
  return json::parse(text, ec, {}, options);
}

using Record = QUELTA_FUZZ_RECORD;

} // namespace
} // namespace quelta::fuzz

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace quelta;
  using namespace quelta::fuzz;
  const std::string_view body = bytes_of(data, size);
  const auto read = read_reply<Record>(body);

  json::error_code ec;
  const json::value parsed = parse_plain(body, ec);
  if (read) {
    // Only JSON is accepted, and only what a plain reading of it gives.
    FUZZ_CHECK(!ec);
    const auto expected = plain<Record>(parsed);
    FUZZ_CHECK(expected && same(*expected, *read));

    // Written back in compact form, it reads back to the same record.
    const std::string written = object_form(*read);
    const auto again = read_reply<Record>(written);
    FUZZ_CHECK(again && same(*again, *read));
    // And the writer's text is exactly what Boost.JSON writes for it: compact, the same
    // escapes.
    json::error_code written_ec;
    const json::value written_value = parse_plain(written, written_ec);
    FUZZ_CHECK(!written_ec && json::serialize(written_value) == written);

    const auto from_array = read_reply<Record>(array_form(*read));
    FUZZ_CHECK(from_array && same(*from_array, *read));
  }
  if (!ec) {
    // Boost.JSON's text of the value has no repeated keys and no -0, so the reader must agree
    // with the plain reading on it in both directions.
    const std::string canonical = json::serialize(parsed);
    // Boost.JSON reads a zero with a huge exponent (0e999) as NaN and writes NaN as no JSON at
    // all: such a value has no canonical text to compare with.
    json::error_code canonical_ec;
    parse_plain(canonical, canonical_ec);
    if (!canonical_ec) {
      const auto expected = plain<Record>(parsed);
      const auto canonical_read = read_reply<Record>(canonical);
      FUZZ_CHECK(expected.has_value() == canonical_read.has_value());
      if (expected) {
        FUZZ_CHECK(same(*expected, *canonical_read));
      }
    }
  }
  return 0;
}
