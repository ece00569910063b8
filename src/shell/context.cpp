/*
 * Builds the fixed context: one "main" window loading index.html, 360 by 600, frameless,
 * unresizable and kept off the taskbar, plus the embedded policy, a 32×32 window icon and the
 * runtime authority.
 */
#include "shell/context.hpp"

#include "shell/embedded.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quelta::shell {

AppContext build_context(WebAssets assets) {
  Config config;
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "QueltaVPN";
  main.width = 360.0;
  main.height = 600.0;
  main.create = true;
  // Created at start but not shown, because create_window calls show() only for visible windows.
  main.visible = false;
  main.resizable = false;
  main.maximizable = false;
  main.minimizable = true;
  main.closable = true;
  main.decorations = false;
  main.skip_taskbar = true;
  config.windows.push_back(std::move(main));

  config.security.csp = std::string(kContentSecurityPolicy);

  return AppContext{
      .config = std::move(config),
      .assets = std::move(assets),
      .default_window_icon = Icon{embedded::kWindowIconRgba, 32, 32},
      .authority = build_runtime_authority(),
  };
}

} // namespace quelta::shell
