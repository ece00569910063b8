#pragma once

// The answer to one page call, handed back to WebKit on the main thread.

#include "ipc.hpp"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace quelta::shell {

// A deliverer for an `AnswerChannel` that replies to `reply` once, from any thread, with the
// envelope the injected script unwraps. A reply never answered says so to the page.
AnswerChannel::Deliver reply_deliver(WebKitScriptMessageReply* reply, JSCContext* context);

} // namespace quelta::shell
