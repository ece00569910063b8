#pragma once

#include "ipc.hpp"
#include "shell/permissions.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quelta::shell {

// One message the page-side bridge posted: {"cmd":…,"args":…} or {"cmd":…,"bytes":[…]}.
struct IpcRequest {
  std::string cmd;
  Payload payload;
};

std::expected<IpcRequest, std::string> parse_ipc_message(std::string_view json);

// The reply the injected script unwraps: {"ok":true,"value":…} or {"ok":false,"error":…}.
inline constexpr AnswerChannel::Frame kReplyEnvelope{
    "{\"ok\":true,\"value\":", "{\"ok\":false,\"error\":", "}"};

// Whether a page URI belongs to the app origin.
RequestOrigin origin_of(std::string_view page_uri);

// Where a request comes from, and what the shell's own plugin commands need to answer it.
struct RequestSource {
  std::string window_label;
  std::string webview_label;
  RequestOrigin origin = RequestOrigin::Remote;
  std::function<std::string()> window_title;
};

// Hands a call to the app's command handler; false when no command has the name.
using CommandHandler = std::function<bool(Call&&)>;

// Checks one page request against the permissions and routes it: a plugin command to the
// shell's own implementation, an app command to `handler`. Answers `answer` exactly once,
// unless the handler took the call over.
void route_request(const RuntimeAuthority& authority, const RequestSource& source,
                   IpcRequest request, std::shared_ptr<AnswerChannel> answer,
                   const CommandHandler& handler);

} // namespace quelta::shell
