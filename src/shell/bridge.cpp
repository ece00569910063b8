/*
 * Turns the JSON text a page posts into a request, classifies the page's URI as local or remote,
 * and checks each call against the runtime authority. Plugin commands are answered here; app
 * commands go to the handler.
 */
#include "shell/bridge.hpp"

#include "shell/assets.hpp"

#include <boost/json/parse.hpp>

namespace quelta::shell {

// The object needs a string "cmd". When both are present, "bytes" wins over "args", and it must be
// an array of integers from 0 to 255, so [1,256] or 1.0 is rejected. With neither, the payload is
// an empty object.
std::expected<IpcRequest, std::string> parse_ipc_message(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value message = boost::json::parse(json, ec);
  if (ec || !message.is_object()) {
    return std::unexpected("invalid IPC message");
  }
  const boost::json::object& object = message.as_object();
  const boost::json::value* cmd = object.if_contains("cmd");
  if (!cmd || !cmd->is_string()) {
    return std::unexpected("invalid IPC message: no command name");
  }
  IpcRequest request{std::string(cmd->as_string()), boost::json::object{}};
  if (const boost::json::value* bytes = object.if_contains("bytes")) {
    if (!bytes->is_array()) {
      return std::unexpected("invalid IPC message: bytes payload is not an array");
    }
    std::vector<std::uint8_t> raw;
    raw.reserve(bytes->as_array().size());
    for (const boost::json::value& b : bytes->as_array()) {
      if (!b.is_int64() || b.as_int64() < 0 || b.as_int64() > 255) {
        return std::unexpected("invalid IPC message: bytes payload holds a non-byte");
      }
      raw.push_back(static_cast<std::uint8_t>(b.as_int64()));
    }
    request.payload = std::move(raw);
  } else if (const boost::json::value* args = object.if_contains("args")) {
    request.payload = *args;
  }
  return request;
}

RequestOrigin origin_of(std::string_view page_uri) {
  if (!page_uri.starts_with(kAppOrigin)) {
    return RequestOrigin::Remote;
  }
  std::string_view rest = page_uri.substr(kAppOrigin.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return RequestOrigin::Local;
  }
  return RequestOrigin::Remote;
}

void route_request(const RuntimeAuthority& authority, const RequestSource& source,
                   IpcRequest request, std::shared_ptr<AnswerChannel> answer,
                   const CommandHandler& handler) {
  const bool plugin_command = request.cmd.starts_with("plugin:");
  const auto grants = authority.resolve_access(request.cmd, source.window_label,
                                               source.webview_label, source.origin);
  // Plugin commands are always checked. An app command from a local page goes through without any
  // grant when the app has no manifest.
  const bool checked =
      plugin_command || authority.has_app_manifest || source.origin != RequestOrigin::Local;
  if (checked && grants.empty()) {
    answer->reject(json_string("Command " + request.cmd + " not allowed by ACL"));
    return;
  }

  if (plugin_command) {
    // Window title is the only plugin command answered here; every other one is reported as not
    // found, even when granted.
    if (request.cmd == "plugin:window|title" && source.window_title) {
      answer->resolve(json_string(source.window_title()));
      return;
    }
    answer->reject(json_string("Command " + request.cmd + " not found"));
    return;
  }

  // The call shares the answer channel, so the handler can answer later, while this function keeps
  // it to reject the call when the handler returns false.
  Call call{std::move(request.cmd), std::move(request.payload), answer};
  if (!handler || !handler(std::move(call))) {
    // The handler gave the call back unanswered.
    answer->reject(json_string("Command " + call.cmd + " not found"));
  }
}

} // namespace quelta::shell
