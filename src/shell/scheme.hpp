#pragma once

// The app origin's URI scheme: every page file served from the embedded assets.

#include "shell/context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quelta::shell {

// Registers the app scheme on `web_context`, secure and CORS-enabled, answering from `app`,
// which must outlive the web context.
void register_app_scheme(WebKitWebContext* web_context, const AppContext& app);

} // namespace quelta::shell
