/*
 * Maps the page's IPC command names to their implementations and answers each call.
 * dispatch_command looks the name up in kCommands, where each entry is a template instance that
 * knows its command function and the argument keys it reads. task entries spawn a detached
 * coroutine on the worker executor; it reads the arguments, awaits the command and answers through
 * the call's AnswerChannel. immediate entries do the same synchronously on the calling thread.
 * Arguments are read in order from a JSON object, and the first missing or mistyped one rejects
 * the call with a message string; command errors reject with the AppError's JSON, and successes
 * resolve with the serialized value or null.
 */
#include "commands/dispatch.hpp"

#include "commands/account.hpp"
#include "commands/connect.hpp"
#include "commands/read.hpp"
#include "json_write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quelta {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// ---- arguments --------------------------------------------------------------------------------

// One argument the page sends: its key, and by its type the JSON type it must have.
template <class T> struct Param { std::string_view key; };

// Keys are matched exactly, case included, against the members of the call's JSON object.
constexpr Param<std::string> kNumber{"number"};
constexpr Param<std::string> kServerId{"serverId"};
constexpr Param<bool> kKillSwitch{"killSwitch"};
constexpr Param<bool> kConnected{"connected"};

// Example: key serverId, command connect_tunnel and reason X give the JSON string "invalid args
// `serverId` for command `connect_tunnel`: X".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += why;
  return json_string(text);
}

// Names the received value in a type error: 7 gives integer `7`, "a" gives string "a" with its
// JSON quotes, and arrays and objects give only their kind.
std::string describe_value(const json::value& value) {
  switch (value.kind()) {
  case json::kind::null:
    return "null";
  case json::kind::bool_:
    return value.get_bool() ? "boolean `true`" : "boolean `false`";
  case json::kind::int64:
  case json::kind::uint64:
    return "integer `" + json::serialize(value) + "`";
  case json::kind::double_: {
    // 32 characters hold the shortest round-trip form of any double; to_chars writes no NUL, so
    // the returned end pointer marks the length.
    std::array<char, 32> text;
    auto end = std::to_chars(text.data(), text.data() + text.size(), value.get_double()).ptr;
    return "floating point `" + std::string(text.data(), end) + "`";
  }
  case json::kind::string:
    return "string " + json::serialize(value);
  case json::kind::array:
    return "sequence";
  case json::kind::object:
    return "map";
  }
  return "value";
}

// The argument's value, or the rejection (a JSON string).
template <class T>
std::expected<T, std::string> read_arg(const Call& call, std::string_view command, Param<T> param) {
  const std::string_view key = param.key;
  // A bytes payload has no keys, so every keyed argument is rejected for it.
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
    std::string why = "command ";
    why += command;
    why += " expected a value for key ";
    why += key;
    why += " but the IPC call used a bytes payload";
    return std::unexpected(invalid_args(command, key, why));
  }
  const auto& args = std::get<json::value>(call.args);
  // A body that is not an object, such as an array or null, is reported as a missing key.
  const json::value* value = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  if (value == nullptr) {
    std::string why = "command ";
    why += command;
    why += " missing required key ";
    why += key;
    return std::unexpected(invalid_args(command, key, why));
  }
  // No conversion is attempted: the string "true" or the number 1 is rejected where a boolean is
  // expected, and a number where a string is expected.
  if constexpr (std::is_same_v<T, bool>) {
    if (value->is_bool()) {
      return value->get_bool();
    }
    return std::unexpected(invalid_args(
        command, key, "invalid type: " + describe_value(*value) + ", expected a boolean"));
  } else {
    if (value->is_string()) {
      return std::string(value->get_string());
    }
    return std::unexpected(invalid_args(
        command, key, "invalid type: " + describe_value(*value) + ", expected a string"));
  }
}

// The arguments in the given order; the first that cannot be read decides the rejection.
template <class... T>
std::expected<std::tuple<T...>, std::string> read_args(const Call& call, std::string_view command,
                                                       Param<T>... params) {
  // Values start default-constructed and are filled in one at a time.
  std::tuple<T...> values;
  std::string rejection;
  // The && fold runs the lambdas left to right and stops at the first false, so later keys are not
  // read and rejection holds the first failure; with no params the fold is true and an empty tuple
  // is returned.
  const bool read = std::apply(
      [&](T&... value) {
        return ([&](T& into, Param<T> param) {
          auto arg = read_arg(call, command, param);
          if (!arg) {
            rejection = std::move(arg.error());
            return false;
          }
          into = std::move(*arg);
          return true;
        }(value, params) &&
                ...);
      },
      values);
  if (!read) {
    return std::unexpected(std::move(rejection));
  }
  return values;
}

// ---- answers ----------------------------------------------------------------------------------

template <class T> void answer_with(AnswerChannel& answer, const T& value) {
  // The channel receives the size of the JSON first and a writer that fills the space it provides.
  answer.resolve_with(json_size(value), [&value](char* p) { write_json(p, value); });
}

// Chosen for Result values: an error rejects with the AppError's JSON, Result<void> resolves with
// null, and any other value goes through the plain overload.
template <class T> void answer_with(AnswerChannel& answer, const Result<T>& result) {
  if (!result) {
    answer.reject(result.error().to_json());
  } else if constexpr (std::is_void_v<T>) {
    answer.resolve("null");
  } else {
    answer_with(answer, *result);
  }
}

// ---- the table --------------------------------------------------------------------------------

void set_vpn_state(const VpnFlag& flag, bool connected) {
  flag.value->store(connected, std::memory_order_relaxed);
}

// The Call is taken by value so it lives in the coroutine frame after task returns; name points
// into kCommands and so stays valid for the whole coroutine.
template <auto command, const auto&... params>
asio::awaitable<void> run_task(AppState& state, std::string_view name, Call call) {
  auto args = read_args(call, name, params...);
  if (!args) {
    call.answer->reject(std::move(args.error()));
    co_return;
  }
  // Each parsed argument is moved into the command's by-value parameter; login, for example,
  // receives the number string.
  auto result = co_await std::apply(
      [&state](auto&... arg) { return command(state, std::move(arg)...); }, *args);
  answer_with(*call.answer, result);
}

// A command that runs as a task of its own on the worker pool, which answers the call.
template <auto command, const auto&... params>
void task(const CommandContext& context, std::string_view name, Call&& call) {
  // detached: dispatch returns at once, and the reply comes from run_task when the command
  // finishes.
  asio::co_spawn(context.executor,
                 run_task<command, params...>(context.state, name, std::move(call)),
                 asio::detached);
}

// A command that is answered at once, on the caller's thread, with null.
template <auto command, const auto&... params>
void immediate(const CommandContext& context, std::string_view name, Call&& call) {
  auto args = read_args(call, name, params...);
  if (!args) {
    call.answer->reject(std::move(args.error()));
    return;
  }
  // These commands receive the flag instead of AppState, and the call is resolved with null
  // whatever they do.
  std::apply([&context](auto&... arg) { command(context.flag, std::move(arg)...); }, *args);
  call.answer->resolve("null");
}

struct CommandEntry {
  std::string_view name;
  void (*start)(const CommandContext& context, std::string_view name, Call&& call);
};

// Entries without params never look at the call's arguments, so they accept any payload, even
// bytes.
constexpr CommandEntry kCommands[] = {
    {"session_status", task<session_status>},
    {"create_account", task<create_account>},
    {"login", task<login, kNumber>},
    {"logout", task<logout>},
    {"list_servers", task<list_servers>},
    {"tunnel_status", task<tunnel_status>},
    {"connect_tunnel", task<connect_tunnel, kServerId, kKillSwitch>},
    {"disconnect_tunnel", task<disconnect_tunnel>},
    {"tunnel_stats", task<tunnel_stats>},
    {"set_vpn_state", immediate<set_vpn_state, kConnected>},
};

} // namespace

// A linear search over the names; the call is moved only when a name matches.
bool dispatch_command(const CommandContext& context, Call&& call) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == call.cmd) {
      entry.start(context, entry.name, std::move(call));
      return true;
    }
  }
  return false;
}

} // namespace quelta
