#pragma once

// Strict reading of the services' JSON replies into their records, and the compact JSON form
// in which records are handed to the page. The records themselves live with their clients
// (accounts_client.hpp, relay_client.hpp).

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// Reads a whole reply body: one record from its first byte, then nothing but whitespace.
// Defined for AuthResult, StatusResult, CreatedAccount, ServersResponse, Server, PeerConfigDto.
template <class T> ReadResult<T> read_reply(std::string_view body);

// Appends `text` as a JSON string: quote and backslash escaped, control characters as \b \t
// \n \f \r or \u00xx, every other byte (slash and non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view text);

// A compact JSON object whose values are all strings, members in the given order.
std::string
string_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

} // namespace quelta
