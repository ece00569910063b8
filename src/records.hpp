#pragma once

// The services' records, their strict reading from reply bodies, and the compact JSON form in
// which two of them reach the page. Each record is described to Boost.Describe: that one list
// of members gives the reader its keys, array positions and value types, and gives Boost.JSON
// the writers' key order.

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelta {

// Why a reply body could not be read: what was wrong and where. Nothing shows it; the clients
// turn every reading failure into one decoding failure.
struct ReadFailure {
  std::string description;
};

template <class T> using ReadResult = std::expected<T, ReadFailure>;

// A JSON text and the position of the next value in it. A record reader starts at `position`
// and, on success, leaves it just behind the value it read (and the whitespace after it).
struct JsonInput {
  std::string_view text;
  std::size_t position = 0;
};

// Members in declaration order: the keys of the object form, the positions of the array form
// and the key order of the writers. Members from the first optional one on may be left out.

struct AuthResult {
  std::string account_id;
  std::string valid_until;
  bool active = false;

  static ReadResult<AuthResult> deserialize(JsonInput& input);
};
BOOST_DESCRIBE_STRUCT(AuthResult, (), (account_id, valid_until, active))

struct StatusResult {
  std::string account_id;
  std::string valid_until;
  bool active = false;
  std::optional<std::string> last_payment_at;

  static ReadResult<StatusResult> deserialize(JsonInput& input);
  // Appends the compact JSON object, keys in member order.
  void serialize(std::string& out) const;
};
BOOST_DESCRIBE_STRUCT(StatusResult, (), (account_id, valid_until, active, last_payment_at))

struct CreatedAccount {
  std::string account_number;
  std::string valid_until;

  static ReadResult<CreatedAccount> deserialize(JsonInput& input);
};
BOOST_DESCRIBE_STRUCT(CreatedAccount, (), (account_number, valid_until))

struct Server {
  std::string id;
  std::string name;
  std::string country_code;
  std::string city;

  static ReadResult<Server> deserialize(JsonInput& input);
  // Appends the compact JSON object, keys in member order.
  void serialize(std::string& out) const;
};
BOOST_DESCRIBE_STRUCT(Server, (), (id, name, country_code, city))

struct ServersResponse {
  std::vector<Server> servers;

  static ReadResult<ServersResponse> deserialize(JsonInput& input);
};
BOOST_DESCRIBE_STRUCT(ServersResponse, (), (servers))

struct PeerConfigDto {
  std::string server_public_key;
  std::string endpoint;
  std::string assigned_ip;
  std::string dns;
  std::vector<std::string> allowed_ips;
  std::int32_t persistent_keepalive = 0;
  std::int32_t mtu = 0;

  static ReadResult<PeerConfigDto> deserialize(JsonInput& input);
};
BOOST_DESCRIBE_STRUCT(PeerConfigDto, (),
                      (server_public_key, endpoint, assigned_ip, dns, allowed_ips,
                       persistent_keepalive, mtu))

// Reads a whole reply body: one record from its first byte, then nothing but whitespace.
// Defined for the six records above.
template <class T> ReadResult<T> read_reply(std::string_view body);

// A compact JSON object whose values are all strings, members in the given order: the request
// bodies of the service clients.
std::string
string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

} // namespace quelta
