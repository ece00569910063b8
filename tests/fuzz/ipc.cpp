// The bridge on any page message and page address: the call read from the message, the origin
// check, the permission check and the routing. An app command reaches the handler only from the
// app's own page; a plugin command is answered only when the table grants it to that window;
// every call is answered exactly once, or handed to the handler unanswered; refusals and
// envelopes are JSON that reads back to what was meant.
#include "check.hpp"

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/permissions.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <optional>
#include <string>

namespace json = boost::json;
using namespace quelta;
using namespace quelta::shell;

namespace {

constexpr std::array<std::string_view, 10> kCommands = {
    "session_status", "create_account", "login",          "logout",
    "list_servers",   "tunnel_status",  "connect_tunnel", "disconnect_tunnel",
    "tunnel_stats",   "set_vpn_state"};

// The app origin by the shape of the address: scheme "quelta", "://", authority "localhost"
// (up to the first "/", "?" or "#").
bool is_app_origin(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || uri.substr(0, colon) != "quelta" ||
      !uri.substr(colon + 1).starts_with("//")) {
    return false;
  }
  const auto rest = uri.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#")) == "localhost";
}

// The message as a plain reading of its JSON gives it, or none when it is no call.
std::optional<IpcRequest> plain_request(std::string_view message) {
  json::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  const json::object& o = v.get_object();
  const json::value* cmd = o.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    return std::nullopt;
  }
  IpcRequest request{std::string(cmd->get_string()), json::object{}};
  if (const json::value* bytes = o.if_contains("bytes")) {
    if (!bytes->is_array()) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> raw;
    for (const json::value& b : bytes->get_array()) {
      const auto n = b.if_int64();
      if (n == nullptr || *n < 0 || *n > 255) {
        return std::nullopt;
      }
      raw.push_back(static_cast<std::uint8_t>(*n));
    }
    request.payload = std::move(raw);
  } else if (const json::value* args = o.if_contains("args")) {
    request.payload = *args;
  }
  return request;
}

// Payloads compared by their JSON text: a NaN that Boost.JSON reads from 0e999 equals itself
// there, not as a double.
bool same_payload(const std::variant<json::value, std::vector<std::uint8_t>>& a,
                  const std::variant<json::value, std::vector<std::uint8_t>>& b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&a)) {
    return *bytes == std::get<std::vector<std::uint8_t>>(b);
  }
  return json::serialize(std::get<json::value>(a)) == json::serialize(std::get<json::value>(b));
}

const RuntimeAuthority& authority() {
  static const RuntimeAuthority table = build_runtime_authority();
  return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string uri = in.ConsumeRandomLengthString(48);
  if (in.ConsumeBool()) {
    uri.insert(0, kAppOrigin);
  }
  std::string window = in.ConsumeBool() ? std::string("main") : in.ConsumeRandomLengthString(8);
  const std::string message = in.ConsumeRemainingBytesAsString();

  const RequestOrigin origin = origin_of(uri);
  FUZZ_CHECK((origin == RequestOrigin::Local) == is_app_origin(uri));

  const auto parsed = parse_ipc_message(message);
  const auto expected = plain_request(message);
  FUZZ_CHECK(parsed.has_value() == expected.has_value());
  if (!parsed) {
    return 0;
  }
  FUZZ_CHECK(parsed->cmd == expected->cmd && same_payload(parsed->payload, expected->payload));

  struct Answer {
    int count = 0;
    bool ok = false;
    std::string json;
  };
  auto answer = std::make_shared<Answer>();
  auto channel = std::make_shared<AnswerChannel>([answer](bool ok, std::string body) {
    ++answer->count;
    answer->ok = ok;
    answer->json = std::move(body);
  });
  std::optional<std::string> handled;
  const CommandHandler handler = [&](Call&& call) {
    for (auto name : kCommands) {
      if (call.cmd == name) {
        handled = call.cmd;
        FUZZ_CHECK(same_payload(call.args, expected->payload));
        return true;
      }
    }
    return false;
  };
  const RequestSource source{window, window, origin, [] { return std::string("QueltaVPN"); }};
  const std::string cmd = parsed->cmd;
  route_request(authority(), source, *parsed, channel, handler);

  const bool plugin = cmd.starts_with("plugin:");
  const bool granted = window == "main" && origin == RequestOrigin::Local &&
                       authority().allowed_commands.contains(cmd);
  if (handled) {
    // Only the app's own page gets an app command through, and the handler answers it.
    FUZZ_CHECK(origin == RequestOrigin::Local && !plugin && answer->count == 0);
    return 0;
  }
  FUZZ_CHECK(answer->count == 1);
  json::error_code ec;
  const json::value value = json::parse(answer->json, ec);
  FUZZ_CHECK(!ec);
  if (answer->ok) {
    FUZZ_CHECK(plugin && granted);
  } else {
    FUZZ_CHECK(value.is_string());
    const std::string_view refusal(value.get_string());
    if ((plugin && !granted) || (!plugin && origin != RequestOrigin::Local)) {
      FUZZ_CHECK(refusal == "Command " + cmd + " not allowed by ACL");
    } else {
      FUZZ_CHECK(refusal == "Command " + cmd + " not found");
    }
  }

  // The envelope the page-side script unwraps, as the shell's channel frames it, carries the
  // answer unchanged.
  std::string framed;
  AnswerChannel envelope_channel([&framed](bool, std::string text) { framed = std::move(text); },
                                 kReplyEnvelope);
  if (answer->ok) {
    envelope_channel.resolve(answer->json);
  } else {
    envelope_channel.reject(answer->json);
  }
  const json::value envelope = json::parse(framed, ec);
  FUZZ_CHECK(!ec && envelope.is_object());
  const json::object& o = envelope.get_object();
  FUZZ_CHECK(o.size() == 2 && o.at("ok") == json::value(answer->ok));
  FUZZ_CHECK(o.at(answer->ok ? "value" : "error") == value);
  FUZZ_CHECK(json::parse(json_string(cmd)) == json::value(json::string_view(cmd)));
  return 0;
}
