#pragma once

// The answer to one page call, handed back to WebKit on the main thread.

#include "ipc.hpp"

#include <memory>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace quelta::shell {

// The answer channel of one page call: it replies to `reply` once, from any thread, with the
// envelope the injected script unwraps, written with the answer. A reply never answered says so
// to the page.
std::shared_ptr<AnswerChannel> reply_channel(WebKitScriptMessageReply* reply, JSCContext* context);

} // namespace quelta::shell
