#pragma once

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelta::shell {

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  // scheme "://" host [":" port] path; none when it does not have that shape.
  static std::optional<Url> parse(std::string_view text);
};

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
  bool shadow = true;
  bool skip_taskbar = false;
  bool center = false;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  // The web view's settings.
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
  bool link_previews = true;
  bool devtools = false;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool allow_csp_changes_for_scripts = true;
  bool allow_csp_changes_for_styles = true;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  bool with_global_api = false;
  bool private_macos_api = false;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugins;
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
  std::optional<Icon> tray_icon;
  RuntimeAuthority authority;
  std::vector<std::string> extra_page_scripts;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
    "'self'";

AppContext build_context(WebAssets assets);

} // namespace quelta::shell
