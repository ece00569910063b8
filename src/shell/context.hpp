#pragma once

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quelta::shell {

// The settings of one window that the shell reads when it builds the window.
struct WindowConfig {
  std::string label;
  std::string url; // the app page the window opens
  std::string title;
  double width = 0;
  double height = 0;
  bool create = true;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  // The web view's settings.
  bool javascript = true;
  bool devtools = false;
};

struct SecurityConfig {
  std::string csp;
};

struct Config {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
};

struct Icon {
  std::span<const std::uint8_t> rgba; // in constant data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Everything the shell is started with; built once and read-only afterwards.
struct AppContext {
  Config config;
  WebAssets assets;
  Icon default_window_icon;
  RuntimeAuthority authority;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
    "'self'";

AppContext build_context(WebAssets assets);

} // namespace quelta::shell
